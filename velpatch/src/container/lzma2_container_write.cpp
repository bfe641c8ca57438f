// Writing LZMA2 containers.
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/progress_meter.h"
#include "diff/binarydiff_generate.h"
#include "disassemblers/element_program.h"
#include "disassemblers/executable_elements.h"
#include "lzma2/lzmaioout.h"
#include "vellog/log.h"
#include "velpatch/binarydiff.h"
#include "velpatch/lzma2_container.h"

namespace velpatch {
namespace {

bool Fail(const char* message) {
  Log(message, LOG_ERROR);
  return false;
}

// The phases of a packing that someone watches; all report nowhere otherwise.
struct PackPhases {
  MeterPhase disassembling;  // the executables' bytes as they are disassembled and encoded
  MeterPhase sorting;        // the suffix sort of their assembly
  MeterPhase diffing;        // the file's bytes as the diff from the assembly is made
  MeterPhase compressing;    // the bytes coded: the payload, then the plain file
  MeterPhase writing;        // the container written (and synced)
};

// Cost of a byte in each phase, in the time the diff takes to scan a byte (measured on a 23 MB
// library); only the shares matter.
constexpr uint64_t kDisassembleCost = 3;
constexpr uint64_t kSortCost = 10;
constexpr uint64_t kDiffCost = 1;
constexpr uint64_t kCompressCost = 100;
constexpr uint64_t kWriteCost = 1;

// `elements` is the executables' total length, 0 when the file is packed plain.
PackPhases PlanPack(ProgressMeter& meter, size_t length, uint64_t elements) {
  PackPhases phases;
  if (!meter.on()) return phases;
  phases.disassembling = meter.Plan("disassembling", kDisassembleCost * elements);
  phases.sorting = meter.Plan("sorting", kSortCost * elements);
  phases.diffing = meter.Plan("diffing", elements ? kDiffCost * length : 0);
  // The disassembled payload is about the file's length again; the plain form is coded too.
  phases.compressing =
      meter.Plan("compressing", kCompressCost * (elements ? 2 * uint64_t{length} : length));
  phases.writing = meter.Plan("writing", kWriteCost * length / 4);
  meter.Start();
  return phases;
}

bool WriteHeader(uint32_t checksum, PreprocessDirective directive, ByteSink& out) {
  if (!out.WriteVarUint32(kContainerMagic)) return Fail("could not write magic");
  if (!out.WriteVarUint32(checksum)) return Fail("could not write crc");
  if (!out.WriteVarUint32(static_cast<uint32_t>(directive)))
    return Fail("could not write preprocess directive");
  return true;
}

// One encoded program per element into streams 0 ... N-1 of `set`, their assembly into
// `assembly`. The reader bounds programs by the file's length; one that would not pass there
// fails here, so that the writer falls back to the plain form instead.
bool EncodeElements(const uint8_t* data, size_t length,
                    const std::vector<ExecutableElement>& elements, ByteSinkSet& set,
                    ByteSink& assembly, const MeterPhase& progress) {
  const size_t limit = AssemblyLimit(length);
  for (size_t i = 0; i < elements.size(); ++i) {
    std::unique_ptr<InstructionProgram> program;
    const PatchStatus parsed =
        DisassembleElement(data + elements[i].offset, elements[i].length, &program);
    if (parsed == PatchStatus::TrimFailed) return Fail("could not trim labels");
    if (parsed != PatchStatus::Ok) {
      Log("could not parse file", LOG_WARNING);
      return false;
    }
    ByteSinkSet program_streams;
    std::unique_ptr<EncodedProgram> encoded;
    const PatchStatus written = EncodeElement(std::move(program), program_streams, &encoded);
    if (written == PatchStatus::GeneralError) return Fail("could not encode program");
    if (written != PatchStatus::Ok) return Fail("could not write encode program");
    if (!program_streams.SerializeTo(set.stream(i))) return Fail("could not combine streams");
    ByteSourceSet written_streams;
    const size_t room = limit - assembly.length();
    if (!written_streams.Parse(set.stream(i).data(), set.stream(i).length()) ||
        !ProgramFits(written_streams, room) ||
        Assemble(*encoded, assembly, room) != PatchStatus::Ok)
      return Fail("could not assemble program");
    progress.Add(elements[i].length);
  }
  return true;
}

bool WriteDisassembled(const uint8_t* data, size_t length, uint32_t checksum,
                       const std::vector<ExecutableElement>& elements, ByteSink& out,
                       const PackPhases& phases) {
  if (!WriteHeader(checksum, PreprocessDirective::DisassembleAndDiff, out)) return false;
  ByteSinkSet set;
  set.set_count(elements.size() + 1);
  ByteSink assembly;
  phases.disassembling.Enter(0);
  if (!EncodeElements(data, length, elements, set, assembly, phases.disassembling)) return false;
  phases.disassembling.Complete();
  ByteSource old(assembly.data(), assembly.length());
  ByteSource file(data, length);
  // The method-0 diff without header, as GenerateBinaryDiff writes it, searching all of the
  // assembly.
  if (!GenerateRawDiffSearchingFrom(old, 0, file, set.stream(elements.size()), phases.sorting,
                                    phases.diffing))
    return Fail("could not generate diff");
  assembly.Release();
  ByteSink payload;
  if (!set.SerializeTo(payload)) return Fail("could not combine dis and dif");
  // The plain form is coded after this one (KeepSmaller).
  phases.compressing.Enter(payload.length() + length);
  if (!WriteLzma2BlockTuned(payload.data(), payload.length(), Lzma2Tuning(), 1, out,
                            phases.compressing))
    return Fail("could not compress file");
  return true;
}

bool WritePlain(const uint8_t* data, size_t length, uint32_t checksum, ByteSink& out,
                const MeterPhase& progress) {
  progress.Enter(length);
  return WriteHeader(checksum, PreprocessDirective::Plain, out) &&
         (WriteLzma2BlockTuned(data, length, Lzma2Tuning(), 1, out, progress) ||
          Fail("could not compress file"));
}

// Small modules often pack better plain: their programs and diff cost more than the
// disassembly saves. `out` holds the disassembled form; it is replaced by the plain one unless
// that is larger.
bool KeepSmaller(const uint8_t* data, size_t length, uint32_t checksum, ByteSink& out,
                 const MeterPhase& progress) {
  ByteSink plain;
  if (!WritePlain(data, length, checksum, plain, progress)) return false;
  if (plain.length() > out.length()) return true;
  Log("plain form is not larger, keeping it", LOG_DEBUG);
  out = std::move(plain);
  return true;
}

// Plans the phases on `meter` (when on) once it is known whether the file is disassembled, and
// hands the phases to the caller through `planned`.
bool Encode(const uint8_t* data, size_t length, bool preprocess, ByteSink& out,
            ProgressMeter& meter, PackPhases* planned) {
  const uint32_t checksum = Checksum32(data, length);
  if (preprocess) {
    std::vector<ExecutableElement> elements;
    const PatchStatus found = FindExecutableElements(data, length, &elements);
    if (found != PatchStatus::Ok) {
      Log("error detecting file type " + std::to_string(static_cast<int>(found)), LOG_ERROR);
      return false;
    }
    for (const ExecutableElement& element : elements)
      Log(std::string("detected ") + ExecutableKindName(element.kind), LOG_DEBUG);
    // Only kMaxStreams - 1 programs fit beside the diff.
    if (!elements.empty() && elements.size() < kMaxStreams) {
      uint64_t covered = 0;
      for (const ExecutableElement& element : elements) covered += element.length;
      *planned = PlanPack(meter, length, covered);
      if (WriteDisassembled(data, length, checksum, elements, out, *planned))
        return KeepSmaller(data, length, checksum, out, planned->compressing);
      Log("falling back to default compression", LOG_WARNING);
      out.Release();
    }
  }
  if (!meter.on() || !planned->compressing) *planned = PlanPack(meter, length, 0);
  return WritePlain(data, length, checksum, out, planned->compressing);
}

bool EncodeInto(const uint8_t* data, size_t length, bool preprocess, ByteSink& out,
                ProgressMeter& meter, PackPhases* planned) {
  out.Release();
  if (Encode(data, length, preprocess, out, meter, planned)) return true;
  out.Release();
  return false;
}

bool CompressFile(const oschar* input_path, const oschar* output_path, bool preprocess,
                  FileDurability durability, ProgressMeter& meter) {
  ByteSink output;
  PackPhases phases;
  {
    MappedFile input;
    if (!input.Open(input_path, MappedFile::Hint::NORMAL)) return Fail("could not open file");
    if (!EncodeInto(input.data(), input.length(), preprocess, output, meter, &phases)) return false;
  }
  phases.writing.Enter(output.length());
  if (WriteWholeFile(output_path, output.data(), output.length(), durability) != output.length()) {
    const int error = errno;  // why, for the caller; logging may change it
    Fail("could not write output file");
    errno = error;
    return false;
  }
  meter.Finish();
  return true;
}

}  // namespace

bool CompressLzma2Container(const uint8_t* data, size_t length, bool preprocess, ByteSink& out) {
  ProgressMeter off(nullptr);
  PackPhases none;
  return EncodeInto(data, length, preprocess, out, off, &none);
}

bool CompressLzma2File(const oschar* input_path, const oschar* output_path, bool preprocess,
                       FileDurability durability) {
  ProgressMeter off(nullptr);
  return CompressFile(input_path, output_path, preprocess, durability, off);
}

bool CompressLzma2File(const oschar* input_path, const oschar* output_path, bool preprocess,
                       FileDurability durability, const ProgressCallback& progress) {
  ProgressMeter meter(&progress);
  return CompressFile(input_path, output_path, preprocess, durability, meter);
}

}  // namespace velpatch
