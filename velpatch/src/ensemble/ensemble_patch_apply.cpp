// Application of ensemble patches.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "base/nothrow.h"
#include "base/parallel.h"
#include "base/progress_meter.h"
#include "disassemblers/disassembler.h"
#include "ensemble/patcher_x86_32.h"
#include "lzma2/lzmaioout.h"
#include "program/encoded_program.h"
#include "streams/large_buffers.h"
#include "velpatch/binarydiff.h"
#include "velpatch/ensemble_patch.h"
#include "velpatch/executable_kind.h"

namespace velpatch {
namespace {

// The phases of an application that someone watches; all report nowhere otherwise.
struct ApplyPhases {
  MeterPhase decoding;      // the body's bytes as they decode
  MeterPhase transforming;  // the old elements' bytes as they are disassembled and encoded
  MeterPhase assembling;    // the same bytes again as the new elements are assembled
  MeterPhase patching;      // the final diff's application and the new file's checksum
  MeterPhase writing;       // ApplyEnsemblePatchFiles: the new file written (and synced)
};

// Cost of a byte in each phase, relative to a decoded byte of the body (rough shares from a
// 23 MB library); only the shares matter.
constexpr uint64_t kDecodeCost = 4;
constexpr uint64_t kTransformCost = 12;
constexpr uint64_t kAssembleCost = 4;
constexpr uint64_t kPatchCost = 2;
constexpr uint64_t kWriteCost = 1;

struct Header {
  uint32_t source_checksum = 0;
  uint32_t target_checksum = 0;
  uint32_t final_input_size = 0;
};

PatchStatus ReadHeader(ByteSource& patch, Header* header) {
  uint32_t magic = 0, version = 0;
  if (!patch.ReadVarUint32(&magic) || magic != kEnsemblePatchMagic) return PatchStatus::BadMagic;
  if (!patch.ReadVarUint32(&version) || version != kEnsemblePatchVersion)
    return PatchStatus::BadVersion;
  if (!patch.ReadVarUint32(&header->source_checksum) ||
      !patch.ReadVarUint32(&header->target_checksum) ||
      !patch.ReadVarUint32(&header->final_input_size))
    return PatchStatus::BadHeader;
  return PatchStatus::Ok;
}

using Patchers = std::vector<std::unique_ptr<TransformationPatcher>>;

// Stream 0: T, T kinds, then each patcher's own parameters; nothing may follow.
//
// The elements of a patch are distinct executables in the old file (the generator takes them
// from FindExecutableElements), and each is disassembled and encoded: work and memory that grow
// with their number and length. A patch naming one region many times would cost that many
// times over for a few bytes of parameters, so the elements may together cover at most the old
// file's length, and there can be no more of them than executables fit in it.
PatchStatus MakePatchers(ByteSource& parameters, const ByteSource& old, Patchers* patchers) {
  uint32_t count = 0;
  if (!parameters.ReadVarUint32(&count) || count > parameters.Remaining())
    return PatchStatus::BadHeader;  // every kind takes a byte: a larger count cannot be real
  if (count > old.Remaining() / kSmallestExecutable) return PatchStatus::BadTransformParameters;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t kind = 0;
    if (!parameters.ReadVarUint32(&kind) ||
        kind < static_cast<uint32_t>(ExecutableKind::WIN_32_X86) ||
        kind > static_cast<uint32_t>(ExecutableKind::MACHO_X64))
      return PatchStatus::BadHeader;
    std::unique_ptr<TransformationPatcher> patcher(
        new (std::nothrow) PatcherX86_32(old.current(), old.Remaining()));
    if (!patcher || !NoThrowAlloc([&] { patchers->push_back(std::move(patcher)); }))
      return PatchStatus::GeneralError;
  }
  uint64_t covered = 0;  // at most 2^32 elements of at most 2^32 bytes each: cannot overflow
  for (auto& patcher : *patchers) {
    const PatchStatus status = patcher->ReadParameters(parameters);
    if (status != PatchStatus::Ok) return status;
    covered += patcher->element_length();
  }
  if (covered > old.Remaining()) return PatchStatus::BadTransformParameters;
  return parameters.Empty() ? PatchStatus::Ok : PatchStatus::BadHeader;
}

// One stream set per element, in the patch's order.
using ElementSets = std::vector<ByteSinkSet>;

// Applies `diff` to the element sets serialized as one set of nested sets (read in place, not
// copied into one buffer) and parses the result into `to`, which points into `buffer`. The diff
// is a stream of the decoded body, read once: its pages go back as it is applied.
PatchStatus Correct(const ElementSets& from, ByteSource& diff, ByteSink& buffer,
                    ByteSourceSet& to) {
  ByteSink framing;
  std::vector<ByteSource> old_parts;
  if (!ByteSinkSet::SerializeNestedInPieces(from, framing, &old_parts))
    return PatchStatus::StreamError;
  BinaryDiffReader reader;
  reader.ReleaseRunsWhileApplying();
  if (!reader.Read(diff, false) || !reader.Apply(old_parts, buffer))
    return PatchStatus::GeneralError;
  return to.Parse(buffer.data(), buffer.length()) ? PatchStatus::Ok : PatchStatus::StreamError;
}

bool ReserveSets(ElementSets& sets, size_t count) {
  return NoThrowAlloc([&] { sets.reserve(count); });
}

// Predict and correct: the corrected parameter set.
PatchStatus CorrectParameters(Patchers& patchers, ByteSource& diff, ByteSink& buffer,
                              ByteSourceSet& corrected) {
  ElementSets predicted;
  if (!ReserveSets(predicted, patchers.size())) return PatchStatus::GeneralError;
  for (auto& patcher : patchers) {
    ByteSinkSet own;
    const PatchStatus status = patcher->PredictParameters(own);
    if (status != PatchStatus::Ok) return status;
    predicted.push_back(std::move(own));  // cannot throw: reserved
  }
  return Correct(predicted, diff, buffer, corrected);
}

// Transform down: every element in its transformed form.
PatchStatus TransformDown(Patchers& patchers, ByteSourceSet& corrected, ElementSets& transformed,
                          const MeterPhase& progress) {
  if (!ReserveSets(transformed, patchers.size())) return PatchStatus::GeneralError;
  for (auto& patcher : patchers) {
    ByteSourceSet parameters;
    if (!corrected.ReadNestedSet(parameters)) return PatchStatus::StreamError;
    ByteSinkSet own;
    const PatchStatus status = patcher->TransformElement(parameters, own);
    if (status != PatchStatus::Ok) return status;
    if (!parameters.AllConsumed()) return PatchStatus::StreamNotConsumed;
    transformed.push_back(std::move(own));  // cannot throw: reserved
    progress.Add(patcher->element_length());
  }
  return corrected.AllConsumed() ? PatchStatus::Ok : PatchStatus::StreamNotConsumed;
}

// The reservation for the assembled elements comes from a header field (the old file's length
// plus theirs), which is only a hint. Assembly writes at most kMaxAssemblyGrowth bytes per byte
// of the transformed programs, and no more than `limit` in all, so a hint beyond that is not
// believed.
size_t AssemblyReservation(uint32_t hint, size_t old_length, size_t transformed_length,
                           size_t limit) {
  const size_t growth = transformed_length < limit / kMaxAssemblyGrowth
                            ? kMaxAssemblyGrowth * transformed_length
                            : limit;
  const size_t hinted = hint > old_length ? hint - old_length : 0;
  return hinted < growth ? hinted : growth;
}

// Transform up: every element assembled from its transformed new form; appended to the old
// file, they are the old data of the final diff. The new elements are executables of the new
// file, so their assembly is bounded by its length (AssemblyLimit of `new_length`). Their label
// numbers follow the old elements', hence the allowance of the old file's length for label
// tables.
PatchStatus TransformUp(Patchers& patchers, const ByteSource& old, ByteSourceSet& transformed,
                        size_t transformed_length, uint32_t hint, uint32_t new_length,
                        ByteSink& assembled, const MeterPhase& progress) {
  const size_t limit = AssemblyLimit(new_length);
  if (!assembled.Reserve(AssemblyReservation(hint, old.Remaining(), transformed_length, limit)))
    return PatchStatus::StreamError;
  for (auto& patcher : patchers) {
    ByteSourceSet element;
    if (!transformed.ReadNestedSet(element)) return PatchStatus::StreamError;
    const size_t room = limit - assembled.length();
    if (!ProgramFits(element, room, old.Remaining())) return PatchStatus::AssemblyFailed;
    const PatchStatus status = patcher->ReformElement(element, assembled, room);
    if (status != PatchStatus::Ok) return status;
    if (!element.AllConsumed()) return PatchStatus::StreamNotConsumed;
    progress.Add(patcher->element_length());
  }
  return transformed.AllConsumed() ? PatchStatus::Ok : PatchStatus::StreamNotConsumed;
}

// Streams 0 and 1: the elements, their corrected parameters, and the old elements in their
// transformed form.
PatchStatus TransformOldElements(ByteSourceSet& streams, const ByteSource& old, Patchers& patchers,
                                 ElementSets& transformed_old, const ApplyPhases& phases) {
  PatchStatus status = MakePatchers(streams.stream(0), old, &patchers);
  if (status != PatchStatus::Ok) return status;
  ByteSink corrected_buffer;
  ByteSourceSet corrected;
  status = CorrectParameters(patchers, streams.stream(1), corrected_buffer, corrected);
  if (status != PatchStatus::Ok) return status;
  phases.transforming.Enter(old.Remaining());
  status = TransformDown(patchers, corrected, transformed_old, phases.transforming);
  phases.transforming.Complete();
  return status;
}

// A stream set's header (version, count, ten lengths) takes at most this many bytes.
constexpr size_t kLongestStreamSetHeader = 5 * (2 + kMaxStreams);

// The patch body, decoded in two parts: the header and streams 0 to 2 (the elements and the
// diff that corrects their transformed form) first, and the final diff (stream 3, about as long
// as the new file) only once the old elements are transformed and corrected, so that it never
// lies beside their programs and their two transformed forms.
class Body {
 public:
  bool Start(ByteSource& patch, const MeterPhase& progress) {
    return m_Decoder.Start(patch, m_Bytes, progress);
  }
  size_t length() const { return m_Decoder.unpacked_size(); }
  // Decodes the first `length` bytes (fewer when the body is shorter).
  bool DecodeTo(size_t length) { return !m_Finished && m_Decoder.DecodeTo(length); }
  // Decodes the rest; true when the whole body decoded.
  bool Finish() {
    if (!m_Finished) m_Decoded = m_Decoder.Finish();
    m_Finished = true;
    return m_Decoded;
  }
  // The stream set, from the decoded header; false when it does not hold the four streams.
  bool ParseStreams() {
    return m_Streams.Parse(m_Decoder.decoded(), m_Decoder.unpacked_size()) &&
           m_Streams.count() >= 4;
  }
  ByteSource& stream(size_t i) { return m_Streams.stream(i); }
  ByteSourceSet& streams() { return m_Streams; }
  size_t StartOf(const ByteSource& stream) const {
    return static_cast<size_t>(stream.current() - m_Bytes.data());
  }
  size_t EndOf(const ByteSource& stream) const { return StartOf(stream) + stream.Remaining(); }
  // Gives back the pages of everything before `stream`, which is used up.
  void DropBefore(const ByteSource& stream) { DropWholePages(m_Bytes.data(), StartOf(stream)); }
  // A step before the end of the body failed with `status`: the status of doing everything in
  // order, where a body that does not decode is a StreamError whatever the steps came to.
  PatchStatus Failed(PatchStatus status) { return Finish() ? status : PatchStatus::StreamError; }

 private:
  Lzma2BlockDecoder m_Decoder;
  ByteSink m_Bytes;
  ByteSourceSet m_Streams;
  bool m_Finished = false;
  bool m_Decoded = false;
};

// Below this old file length the whole application takes milliseconds, and running two steps at
// once would only keep their buffers alive together (a patch of a 0.6 MB library applied in
// 16 MB instead of 11).
constexpr size_t kSmallestOldFileForTwoThreads = size_t{1} << 20;

// Decodes the body up to the final diff and transforms the old elements. Streams 0 and 1, which
// name the elements, come first and are small: once they are decoded, the old elements
// (disassembled and encoded, as long as decoding the body) are transformed on a second thread
// while stream 2 decodes.
PatchStatus DecodeCorrectionTransformingOld(Body& body, const ByteSource& old, bool two_threads,
                                            Patchers& patchers, ElementSets& transformed_old,
                                            const ApplyPhases& phases) {
  if (!body.DecodeTo(kLongestStreamSetHeader)) return PatchStatus::StreamError;
  if (!body.ParseStreams()) return PatchStatus::BadHeader;
  const size_t final_diff_start = body.StartOf(body.stream(3));
  if (two_threads && body.DecodeTo(body.EndOf(body.stream(1)))) {
    bool decoded = false;
    PatchStatus transformed = PatchStatus::Ok;
    RunInParallel(2, [&](size_t task) {
      if (task == 0)
        decoded = body.DecodeTo(final_diff_start);
      else
        transformed = TransformOldElements(body.streams(), old, patchers, transformed_old, phases);
    });
    return decoded ? transformed : PatchStatus::StreamError;
  }
  if (!body.DecodeTo(final_diff_start)) return PatchStatus::StreamError;
  return TransformOldElements(body.streams(), old, patchers, transformed_old, phases);
}

// Corrects the old elements' transformed form into the new elements' and assembles them, and
// reads the final diff into `final_diff`. The final diff decodes after the correction, beside
// the assembly on a second thread for large files: beside the correction as well it would cost
// as much memory as it saves time, since its first byte takes a whole huge page of the body while
// the old and the new elements' forms are both held (libc's patch applied in 13.2 MB instead of
// 11.2, libcrypto's 5 % faster). The new elements are executables of the new file, so their
// assembly is bounded by its length: the final diff gives it, and its first bytes vouch for it
// when its runs lie in it; otherwise the assembly waits for the whole diff. The status is that of
// doing each step in order.
PatchStatus CorrectAndAssembleDecodingFinalDiff(Body& body, const ByteSource& old, bool two_threads,
                                                Patchers& patchers, ElementSets& transformed_old,
                                                uint32_t hint, BinaryDiffReader& final_diff,
                                                ByteSink& assembled, const ApplyPhases& phases) {
  ByteSink transformed_buffer;
  ByteSourceSet transformed_new;
  const PatchStatus corrected =
      Correct(transformed_old, body.stream(2), transformed_buffer, transformed_new);
  transformed_old = ElementSets();
  if (corrected != PatchStatus::Ok) return body.Failed(corrected);
  ByteSource& final_bytes = body.stream(3);
  // Streams 0 to 2 are used up; on a large file they are about half of the body (LLVM's
  // library: 211 of 411 MB).
  body.DropBefore(final_bytes);

  auto assemble = [&](uint32_t new_length) {
    phases.assembling.Enter(old.Remaining());
    const PatchStatus status =
        TransformUp(patchers, old, transformed_new, transformed_buffer.length(), hint, new_length,
                    assembled, phases.assembling);
    phases.assembling.Complete();
    return status;
  };
  uint32_t new_length = 0;
  const bool beside = two_threads &&
                      body.DecodeTo(body.StartOf(final_bytes) + BinaryDiffReader::kLongestPrefix) &&
                      BinaryDiffReader::PeekNewSize(final_bytes, false, &new_length);
  if (!beside) {
    if (!body.Finish()) return PatchStatus::StreamError;
    if (!final_diff.Read(final_bytes, false)) return PatchStatus::GeneralError;
    return assemble(final_diff.new_size());
  }
  bool decoded = false;
  PatchStatus reformed = PatchStatus::Ok;
  RunInParallel(2, [&](size_t task) {
    if (task == 0)
      decoded = body.Finish();
    else
      reformed = assemble(new_length);
  });
  if (!decoded) return PatchStatus::StreamError;
  // In order, the final diff is read before the elements are assembled: its faults come first.
  return final_diff.Read(final_bytes, false) ? reformed : PatchStatus::GeneralError;
}

// Plans the phases of an application on `meter` once the body's length is known: the header's
// hint (the old file and the new elements' assembly) tells whether there are elements at all.
ApplyPhases PlanApply(ProgressMeter& meter, const ByteSource& old, const Header& header,
                      size_t body_length, bool writing) {
  ApplyPhases phases;
  if (!meter.on()) return phases;
  const uint64_t old_length = old.Remaining();
  const uint64_t elements = header.final_input_size > old_length ? old_length : 0;
  const uint64_t new_estimate = std::max<uint64_t>(body_length / 2, old_length);
  phases.decoding = meter.Plan("decoding", kDecodeCost * body_length);
  phases.transforming = meter.Plan("transforming", kTransformCost * elements);
  phases.assembling = meter.Plan("assembling", kAssembleCost * elements);
  phases.patching = meter.Plan("patching", kPatchCost * new_estimate);
  if (writing) phases.writing = meter.Plan("writing", kWriteCost * new_estimate);
  meter.Start();
  return phases;
}

// `writing`, when given, receives a phase planned for writing the result.
PatchStatus Apply(ByteSource old, ByteSource patch, ByteSink& out, ProgressMeter& meter,
                  MeterPhase* writing) {
  Header header;
  PatchStatus status = ReadHeader(patch, &header);
  if (status != PatchStatus::Ok) return status;
  if (Checksum32(old.current(), old.Remaining()) != header.source_checksum)
    return PatchStatus::ChecksumMismatch;

  const bool two_threads = old.Remaining() >= kSmallestOldFileForTwoThreads;
  Body body;
  ApplyPhases phases;
  if (meter.on()) {
    // The body's length is the unpacked size in its block's header (after the property byte).
    ByteSource peek = patch;
    uint8_t property = 0;
    uint32_t body_length = 0;
    if (peek.ReadByte(&property) && peek.ReadVarUint32(&body_length)) {
      phases = PlanApply(meter, old, header, body_length, writing != nullptr);
      if (writing) *writing = phases.writing;
    }
  }
  if (!body.Start(patch, phases.decoding)) return PatchStatus::StreamError;
  phases.decoding.Enter(body.length());
  Patchers patchers;
  ElementSets transformed_old;
  status =
      DecodeCorrectionTransformingOld(body, old, two_threads, patchers, transformed_old, phases);
  if (status != PatchStatus::Ok) return body.Failed(status);
  BinaryDiffReader final_diff;
  final_diff.ReleaseRunsWhileApplying();
  ByteSink assembled;
  status =
      CorrectAndAssembleDecodingFinalDiff(body, old, two_threads, patchers, transformed_old,
                                          header.final_input_size, final_diff, assembled, phases);
  if (status != PatchStatus::Ok) return status;
  phases.decoding.Complete();

  phases.patching.Enter(0);
  if (!final_diff.Apply(old, ByteSource(assembled.data(), assembled.length()), out))
    return PatchStatus::GeneralError;
  if (Checksum32(out.data(), out.length()) != header.target_checksum)
    return PatchStatus::ChecksumMismatch;
  phases.patching.Complete();
  return PatchStatus::Ok;
}

PatchStatus ApplyStreams(ByteSource& old, ByteSource& patch, ByteSink& out, ProgressMeter& meter,
                         MeterPhase* writing) {
  out.Release();
  const PatchStatus status = Apply(old, patch, out, meter, writing);
  if (status != PatchStatus::Ok) out.Release();
  return status;
}

int ApplyFiles(const oschar* old_path, const oschar* patch_path, const oschar* new_path,
               FileDurability durability, ProgressMeter& meter) {
  ByteSink out;
  MeterPhase writing;
  {
    MappedFile patch_file;
    if (!patch_file.Open(patch_path, MappedFile::Hint::NORMAL))
      return static_cast<int>(PatchStatus::PatchOpenFailed);
    ByteSource header_source(patch_file.data(), patch_file.length());
    Header header;
    const PatchStatus header_status = ReadHeader(header_source, &header);
    if (header_status != PatchStatus::Ok) return static_cast<int>(header_status);
    MappedFile old_file;
    if (!old_file.Open(old_path, MappedFile::Hint::NORMAL))
      return static_cast<int>(PatchStatus::OldOpenOrWriteFailed);
    ByteSource old(old_file.data(), old_file.length());
    ByteSource patch(patch_file.data(), patch_file.length());
    const PatchStatus status = ApplyStreams(old, patch, out, meter, &writing);
    if (status != PatchStatus::Ok) return static_cast<int>(status);
  }
  writing.Enter(out.length());
  if (WriteWholeFile(new_path, out.data(), out.length(), durability) != out.length())
    return static_cast<int>(PatchStatus::OldOpenOrWriteFailed);
  meter.Finish();
  return static_cast<int>(PatchStatus::Ok);
}

}  // namespace

PatchStatus ApplyEnsemblePatchStreams(ByteSource& old, ByteSource& patch, ByteSink& out) {
  ProgressMeter off(nullptr);
  return ApplyStreams(old, patch, out, off, nullptr);
}

PatchStatus ApplyEnsemblePatchStreams(ByteSource& old, ByteSource& patch, ByteSink& out,
                                      const ProgressCallback& progress) {
  ProgressMeter meter(&progress);
  const PatchStatus status = ApplyStreams(old, patch, out, meter, nullptr);
  if (status == PatchStatus::Ok) meter.Finish();
  return status;
}

int ApplyEnsemblePatchFiles(const oschar* old_path, const oschar* patch_path,
                            const oschar* new_path, FileDurability durability) {
  ProgressMeter off(nullptr);
  return ApplyFiles(old_path, patch_path, new_path, durability, off);
}

int ApplyEnsemblePatchFiles(const oschar* old_path, const oschar* patch_path,
                            const oschar* new_path, FileDurability durability,
                            const ProgressCallback& progress) {
  ProgressMeter meter(&progress);
  return ApplyFiles(old_path, patch_path, new_path, durability, meter);
}

}  // namespace velpatch
