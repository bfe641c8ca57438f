// Generation of ensemble patches.
//
// The executables of the old and new file are found as the container writer finds them and
// paired by kind in file order. For each pair the patch carries the old element's region; the
// applier turns it into the old encoded program (transformed old) exactly as done here. The new
// element's program gets label indexes matched to the old program's (label_matching.h), so that
// the diff between the two encoded programs stays small; its assembly, appended to the old file,
// is the old data of the final diff to the new file. A patch without transformations (T = 0, a
// plain diff from the old to the new file) is drafted as well, and the smaller one is returned.
// Compressing a body takes most of the time, so a draft is compressed in full only when a quick
// compression does not show it far larger than the other.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/nothrow.h"
#include "base/parallel.h"
#include "base/progress_meter.h"
#include "diff/binarydiff_generate.h"
#include "disassemblers/element_program.h"
#include "disassemblers/executable_elements.h"
#include "lzma2/patch_body_block.h"
#include "program/byte_alignment.h"
#include "program/encoding_walk.h"
#include "program/label_matching.h"
#include "vellog/log.h"
#include "velpatch/binarydiff.h"
#include "velpatch/ensemble_patch.h"

namespace velpatch {
namespace {

constexpr size_t kMaxInput = 0x7FFFFFFF;  // the binary diff's limit

struct Input {
  const uint8_t* data;
  size_t length;
};

struct ElementPair {
  ExecutableElement old_element;
  ByteSinkSet old_streams;  // the old encoded program, as the applier computes it
  ByteSinkSet new_streams;  // the new encoded program, indexes matched to the old one
  ByteSink assembled;       // the new encoded program assembled
};

using Pairs = std::vector<std::unique_ptr<ElementPair>>;

// The phases of a generation that someone watches; all report nowhere otherwise.
struct GenPhases {
  MeterPhase sorting;          // the suffix sort of the old file
  MeterPhase diffing;          // the new file's bytes as the plain diff scans them
  MeterPhase disassembling;    // the element pairs' bytes as they are prepared
  MeterPhase sorting_encoded;  // the diff of the encoded programs, and the sort of the old side
  MeterPhase diffing_encoded;  //   of the final diff (the old file and the assembled elements)
  MeterPhase estimating;       // the quick coding of both bodies
  MeterPhase compressing;      // the bytes of the bodies coded in full
  MeterPhase verifying;        // the chosen patch applied
};

// Cost of a byte in each step, in half the time the diff takes to scan a byte (measured on a
// 23 MB library; coding a body slows down as its changes grow dense); only the shares matter.
constexpr uint64_t kSortCost = 14;
constexpr uint64_t kScanCost = 2;
constexpr uint64_t kDisassembleCost = 6;
constexpr uint64_t kEstimateCost = 2;
constexpr uint64_t kCompressCost = 50;
constexpr uint64_t kVerifyCost = 1;

uint64_t ElementBytes(const uint8_t* data, size_t length) {
  std::vector<ExecutableElement> elements;
  uint64_t bytes = 0;
  if (FindExecutableElements(data, length, &elements) == PatchStatus::Ok)
    for (const ExecutableElement& element : elements) bytes += element.length;
  return bytes;
}

// The plan: the executables found in both files (a quick look at their headers) size the steps
// of the transformed draft, which are passed over without any.
GenPhases PlanGen(ProgressMeter& meter, const uint8_t* old_data, size_t old_length,
                  const uint8_t* new_data, size_t new_length) {
  GenPhases phases;
  if (!meter.on()) return phases;
  const uint64_t old_elements = ElementBytes(old_data, old_length);
  const uint64_t new_elements = old_elements ? ElementBytes(new_data, new_length) : 0;
  const bool transformed = old_elements > 0 && new_elements > 0;
  const uint64_t body = new_length + (transformed ? new_elements : 0);
  phases.sorting = meter.Plan("sorting", kSortCost * old_length);
  phases.diffing = meter.Plan("diffing", kScanCost * new_length);
  phases.disassembling = meter.Plan(
      "disassembling", transformed ? kDisassembleCost * (old_elements + new_elements) : 0);
  phases.sorting_encoded =
      meter.Plan("sorting encoded", transformed ? kSortCost * (old_elements + new_elements) : 0);
  phases.diffing_encoded = meter.Plan("diffing encoded", transformed ? kScanCost * new_length : 0);
  phases.estimating =
      meter.Plan("estimating", transformed ? kEstimateCost * (new_length + body) : 0);
  phases.compressing = meter.Plan("compressing", kCompressCost * body);
  phases.verifying = meter.Plan("verifying", kVerifyCost * (old_length + new_length));
  meter.Start();
  return phases;
}

// Everything the applier will do to the old element, and the new element's side. False when
// either side cannot be transformed: the pair is then left out. `alignment` is the copy regions
// between the two elements when the caller has them.
bool PreparePair(const Input& old_file, const ExecutableElement& old_element, const Input& new_file,
                 const ExecutableElement& new_element, const std::vector<CopyRegion>* alignment,
                 ElementPair* pair) {
  const uint8_t* old_bytes = old_file.data + old_element.offset;
  const uint8_t* new_bytes = new_file.data + new_element.offset;
  std::unique_ptr<InstructionProgram> old_program, new_program;
  if (DisassembleElement(old_bytes, old_element.length, &old_program) != PatchStatus::Ok ||
      EncodeElement(*old_program, pair->old_streams) != PatchStatus::Ok ||
      DisassembleElement(new_bytes, new_element.length, &new_program) != PatchStatus::Ok)
    return false;
  if (!MatchLabelIndexes(*old_program, old_bytes, old_element.length, *new_program, new_bytes,
                         new_element.length, alignment))
    Log("could not match labels; using the default order", LOG_WARNING);
  EncodedProgram old_targets;
  const bool have_old_targets = DefineTargetTables(*old_program, old_targets);
  old_program.reset();
  EncodedProgram* raw = nullptr;
  const PatchStatus encoded_status = EncodeProgram(*new_program, &raw);
  std::unique_ptr<EncodedProgram> encoded(raw);
  if (encoded_status != PatchStatus::Ok) return false;
  // Unused target entries cost nothing in assembly; their values are the generator's to choose.
  if (have_old_targets && !FollowOldTargetSteps(old_targets, *new_program, *encoded))
    Log("could not align unused label targets", LOG_WARNING);
  old_targets = EncodedProgram();
  new_program.reset();
  if (SerializeEncodedProgram(*encoded, pair->new_streams) != PatchStatus::Ok ||
      Assemble(*encoded, pair->assembled) != PatchStatus::Ok)
    return false;
  pair->old_element = old_element;
  return true;
}

// Pairs elements of the same kind in file order: each old element takes the next new element
// of its kind after the previous pair's. `whole_file_alignment`, when given, is the copy regions
// between the whole files; a pair of elements that are the whole files uses it instead of
// aligning their bytes again.
PatchStatus MakePairs(const Input& old_file, const Input& new_file,
                      const std::vector<CopyRegion>* whole_file_alignment, Pairs* pairs,
                      const MeterPhase& progress) {
  std::vector<ExecutableElement> old_elements, new_elements;
  PatchStatus status = FindExecutableElements(old_file.data, old_file.length, &old_elements);
  if (status == PatchStatus::Ok)
    status = FindExecutableElements(new_file.data, new_file.length, &new_elements);
  if (status != PatchStatus::Ok) return status;
  progress.Enter(old_file.length + new_file.length);
  size_t next_new = 0;
  for (const ExecutableElement& old_element : old_elements) {
    size_t k = next_new;
    while (k < new_elements.size() && new_elements[k].kind != old_element.kind) ++k;
    if (k == new_elements.size()) continue;
    next_new = k + 1;
    Log(std::string("pairing ") + ExecutableKindName(old_element.kind) + " at " +
            std::to_string(old_element.offset) + " with " + std::to_string(new_elements[k].offset),
        LOG_DEBUG);
    std::unique_ptr<ElementPair> pair(new (std::nothrow) ElementPair);
    if (!pair) return PatchStatus::GeneralError;
    const bool whole_files = old_element.offset == 0 && old_element.length == old_file.length &&
                             new_elements[k].offset == 0 &&
                             new_elements[k].length == new_file.length;
    const bool prepared = PreparePair(old_file, old_element, new_file, new_elements[k],
                                      whole_files ? whole_file_alignment : nullptr, pair.get());
    progress.Add(old_element.length + new_elements[k].length);
    if (!prepared) {
      Log(std::string("leaving out a ") + ExecutableKindName(old_element.kind) +
              " element that could not be transformed",
          LOG_WARNING);
      continue;
    }
    if (!NoThrowAlloc([&] { pairs->push_back(std::move(pair)); })) return PatchStatus::GeneralError;
  }
  return PatchStatus::Ok;
}

bool Diff(const uint8_t* old_data, size_t old_length, const uint8_t* new_data, size_t new_length,
          ByteSink& out, size_t searchable_from = 0, const MeterPhase& sorting = {},
          const MeterPhase& scanning = {}) {
  ByteSource old(old_data, old_length), updated(new_data, new_length);
  return GenerateRawDiffSearchingFrom(old, searchable_from, updated, out, sorting, scanning);
}

// Where the final diff starts looking for matches. When the elements make up the whole old file,
// their assemblies hold everything of it that is worth finding: the new executables' bytes in
// the new layout. Only the bytes around elements must stay searchable.
size_t FinalSearchStart(const Input& old_file, const Pairs& pairs) {
  size_t covered = 0;
  for (const auto& pair : pairs) covered += pair->old_element.length;
  return !pairs.empty() && covered == old_file.length ? old_file.length : 0;
}

// Serializes `set` and diffs `from` (already serialized) to it into `out`.
PatchStatus DiffSets(const ByteSink& from, ByteSinkSet& set, ByteSink& out) {
  ByteSink to;
  if (!set.SerializeTo(to)) return PatchStatus::StreamError;
  return Diff(from.data(), from.length(), to.data(), to.length(), out) ? PatchStatus::Ok
                                                                       : PatchStatus::GeneralError;
}

// Streams 0 ... 2 of the body: the parameters, the (empty) parameter correction and the
// correction of the transformed elements. Consumes the pairs' streams.
PatchStatus WriteTransformations(Pairs& pairs, ByteSinkSet& body) {
  ByteSink& parameters = body.stream(0);
  bool ok = parameters.WriteVarSize(pairs.size());
  for (const auto& pair : pairs)
    ok = ok && parameters.WriteVarUint32(static_cast<uint32_t>(pair->old_element.kind));
  for (const auto& pair : pairs) {
    ok = ok && parameters.WriteVarSize(pair->old_element.offset) &&
         parameters.WriteVarSize(pair->old_element.length);
  }
  if (!ok) return PatchStatus::StreamError;

  // Every patcher predicts its (empty) parameters exactly: the correction is the identity.
  ByteSinkSet predicted, corrected;
  for (size_t i = 0; i < pairs.size(); ++i) {
    ByteSinkSet none_predicted, none_corrected;
    if (!predicted.WriteNestedSet(none_predicted) || !corrected.WriteNestedSet(none_corrected))
      return PatchStatus::StreamError;
  }
  ByteSink predicted_bytes;
  if (!predicted.SerializeTo(predicted_bytes)) return PatchStatus::StreamError;
  PatchStatus status = DiffSets(predicted_bytes, corrected, body.stream(1));
  if (status != PatchStatus::Ok) return status;

  ByteSinkSet transformed_old, transformed_new;
  for (const auto& pair : pairs) {
    if (!transformed_old.WriteNestedSet(pair->old_streams) ||
        !transformed_new.WriteNestedSet(pair->new_streams))
      return PatchStatus::StreamError;
  }
  ByteSink old_bytes;
  if (!transformed_old.SerializeTo(old_bytes)) return PatchStatus::StreamError;
  return DiffSets(old_bytes, transformed_new, body.stream(2));
}

// A patch whose body is not compressed yet.
struct Draft {
  ByteSink body;               // the serialized streams
  size_t reformed_length = 0;  // the old file and the assembled elements: the final diff's old side
};

// The final diff's suffix sort is the phase `sorting`, which the transformations' own diffs
// (their programs, when there are pairs) start.
PatchStatus DraftPatch(const Input& old_file, const Input& new_file, Pairs& pairs, Draft* draft,
                       const MeterPhase& sorting = {}, const MeterPhase& diffing = {}) {
  ByteSinkSet body;
  body.set_count(4);
  if (!pairs.empty()) sorting.Enter(0);
  PatchStatus status = WriteTransformations(pairs, body);
  if (status != PatchStatus::Ok) return status;

  ByteSink reformed;
  if (!reformed.Write(old_file.data, old_file.length)) return PatchStatus::StreamError;
  for (auto& pair : pairs) {
    if (!reformed.Append(pair->assembled)) return PatchStatus::StreamError;
  }
  if (reformed.length() > 0xFFFFFFFF)
    return PatchStatus::GeneralError;  // the final input size field has 32 bits
  if (!Diff(reformed.data(), reformed.length(), new_file.data, new_file.length, body.stream(3),
            FinalSearchStart(old_file, pairs), sorting, diffing))
    return PatchStatus::GeneralError;
  draft->reformed_length = reformed.length();
  reformed.Release();
  return body.SerializeTo(draft->body) ? PatchStatus::Ok : PatchStatus::StreamError;
}

PatchStatus FinishPatch(const Input& old_file, const Input& new_file, const Draft& draft,
                        ByteSink& out, const MeterPhase& progress = {}) {
  const bool ok = out.WriteVarUint32(kEnsemblePatchMagic) &&
                  out.WriteVarUint32(kEnsemblePatchVersion) &&
                  out.WriteVarUint32(Checksum32(old_file.data, old_file.length)) &&
                  out.WriteVarUint32(Checksum32(new_file.data, new_file.length)) &&
                  out.WriteVarSize(draft.reformed_length) &&
                  WritePatchBodyBlock(draft.body.data(), draft.body.length(), out, progress);
  return ok ? PatchStatus::Ok : PatchStatus::StreamError;
}

// The patch does what it is for.
bool Verify(const Input& old_file, const Input& new_file, const ByteSink& patch) {
  ByteSource old(old_file.data, old_file.length), patch_source(patch.data(), patch.length());
  ByteSink result;
  return ApplyEnsemblePatchStreams(old, patch_source, result) == PatchStatus::Ok &&
         result.length() == new_file.length &&
         (new_file.length == 0 ||
          std::equal(result.data(), result.data() + result.length(), new_file.data));
}

// Quick estimates of two compressed bodies are good to a few percent: when one is larger than
// the other by more than this share, coding it in full could not make it the smaller one.
bool FarLarger(size_t estimate, size_t other) { return estimate > other + other / 8; }

// Which drafts are worth coding in full. Coding a body takes most of the generation's time, so
// a draft whose quick estimate is far larger than the other's is left out.
void ChooseDrafts(const Draft& plain, const Draft* transformed, const EnsemblePatchOptions& options,
                  bool* code_plain, bool* code_transformed) {
  *code_plain = true;
  *code_transformed = transformed != nullptr;
  if (!transformed) return;
  if (options.prefer_transformed) {
    *code_plain = false;
    return;
  }
  size_t plain_estimate = 0, transformed_estimate = 0;
  RunInParallel(2, [&](size_t which) {
    const Draft& draft = which == 0 ? plain : *transformed;
    (which == 0 ? plain_estimate : transformed_estimate) =
        EstimatePatchBodyBlock(draft.body.data(), draft.body.length());
  });
  if (plain_estimate == 0 || transformed_estimate == 0) return;  // no estimate: code both
  *code_plain = !FarLarger(plain_estimate, transformed_estimate);
  *code_transformed = !FarLarger(transformed_estimate, plain_estimate);
}

PatchStatus Generate(const Input& old_file, const Input& new_file, ByteSink& out,
                     EnsemblePatchInfo* info, const EnsemblePatchOptions& options,
                     const GenPhases& phases) {
  Pairs none;
  Draft plain;
  PatchStatus status = DraftPatch(old_file, new_file, none, &plain, phases.sorting, phases.diffing);
  if (status != PatchStatus::Ok) return status;

  Pairs pairs;
  // The plain draft's final diff is the diff between the whole files: it aligns elements that
  // are the whole files as well.
  std::vector<CopyRegion> whole_file_alignment;
  ByteSourceSet plain_streams;
  const bool aligned =
      plain_streams.Parse(plain.body.data(), plain.body.length()) &&
      CopyRegionsOfDiff(plain_streams.stream(3), old_file.length, &whole_file_alignment);
  status = MakePairs(old_file, new_file, aligned ? &whole_file_alignment : nullptr, &pairs,
                     phases.disassembling);
  phases.disassembling.Complete();
  whole_file_alignment = std::vector<CopyRegion>();
  if (status != PatchStatus::Ok) return status;
  const size_t transformations = pairs.size();
  Draft transformed;
  bool have_transformed = false;
  if (transformations > 0) {
    status = DraftPatch(old_file, new_file, pairs, &transformed, phases.sorting_encoded,
                        phases.diffing_encoded);
    pairs.clear();
    have_transformed = status == PatchStatus::Ok;
    if (!have_transformed) {
      Log("could not write the transformed patch (status " +
              std::to_string(static_cast<int>(status)) + "); using the plain one",
          LOG_WARNING);
    }
  }

  phases.sorting_encoded.Complete();
  phases.diffing_encoded.Complete();
  bool code_plain = true, code_transformed = false;
  phases.estimating.Enter(0);
  ChooseDrafts(plain, have_transformed ? &transformed : nullptr, options, &code_plain,
               &code_transformed);
  phases.estimating.Complete();
  phases.compressing.Enter((code_plain ? plain.body.length() : 0) +
                           (code_transformed ? transformed.body.length() : 0));
  ByteSink transformed_patch, plain_patch;
  if (code_transformed) {
    status = FinishPatch(old_file, new_file, transformed, transformed_patch, phases.compressing);
    if (status == PatchStatus::Ok) {
      info->transformed_size = transformed_patch.length();
    } else {
      Log("could not code the transformed patch; using the plain one", LOG_WARNING);
      code_transformed = false;
      code_plain = true;
    }
  }
  transformed.body.Release();
  if (code_plain) {
    status = FinishPatch(old_file, new_file, plain, plain_patch, phases.compressing);
    if (status != PatchStatus::Ok) return status;
    info->plain_size = plain_patch.length();
  }

  phases.compressing.Complete();
  phases.verifying.Enter(0);
  if (code_transformed && (!code_plain || transformed_patch.length() < plain_patch.length() ||
                           options.prefer_transformed)) {
    if (Verify(old_file, new_file, transformed_patch)) {
      info->transformations = transformations;
      out = std::move(transformed_patch);
      return PatchStatus::Ok;
    }
    Log("the transformed patch does not reproduce the new file; using the plain one", LOG_ERROR);
    if (!code_plain) {
      status = FinishPatch(old_file, new_file, plain, plain_patch);
      if (status != PatchStatus::Ok) return status;
      info->plain_size = plain_patch.length();
    }
  }
  if (!Verify(old_file, new_file, plain_patch)) {
    Log("the patch does not reproduce the new file", LOG_ERROR);
    return PatchStatus::GeneralError;
  }
  out = std::move(plain_patch);
  return PatchStatus::Ok;
}

}  // namespace

PatchStatus GenerateEnsemblePatch(const uint8_t* old_data, size_t old_length,
                                  const uint8_t* new_data, size_t new_length, ByteSink& out,
                                  EnsemblePatchInfo* info, const EnsemblePatchOptions& options) {
  out.Release();
  EnsemblePatchInfo local;
  if (!info) info = &local;
  *info = EnsemblePatchInfo();
  if (old_length > kMaxInput || new_length > kMaxInput) {
    Log("input too large for a patch", LOG_ERROR);
    return PatchStatus::GeneralError;
  }
  ProgressMeter meter(&options.progress);
  const GenPhases phases = PlanGen(meter, old_data, old_length, new_data, new_length);
  const PatchStatus status = Generate(Input{old_data, old_length}, Input{new_data, new_length}, out,
                                      info, options, phases);
  if (status != PatchStatus::Ok) {
    out.Release();
    return status;
  }
  meter.Finish();
  return status;
}

}  // namespace velpatch
