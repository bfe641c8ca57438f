// Ensemble patch application: every status the applier returns, on patches put together field by
// field, and the file-level entry's promise to leave the new file alone on failure.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "disassemblers/element_program.h"
#include "lzma2/lzmaioout.h"
#include "program/encoded_program.h"
#include "test_files.h"
#include "velpatch/binarydiff.h"
#include "velpatch/ensemble_patch.h"

namespace velpatch {
namespace {

Bytes Serialize(ByteSinkSet& set) {
  ByteSink out;
  EXPECT_TRUE(set.SerializeTo(out));
  return ToBytes(out);
}

// A raw-method binary diff that turns `from` into `to`, in the form the patch streams carry; a
// failed diff is recorded as a non-fatal test failure.
Bytes Diff(const Bytes& from, const Bytes& to) {
  ByteSource old(from.data(), from.size()), updated(to.data(), to.size());
  ByteSink out;
  EXPECT_TRUE(GenerateBinaryDiff(old, updated, out, false, DIFF_METHOD_RAW));
  return ToBytes(out);
}

// `count` nested sets written one after the other into a fresh set, serialized.
Bytes SerializeNested(std::vector<ByteSinkSet>& nested) {
  // Each nested set is written in turn, so the applier reads them back in this order, element 0
  // first.
  ByteSinkSet outer;
  for (ByteSinkSet& set : nested) EXPECT_TRUE(outer.WriteNestedSet(set));
  return Serialize(outer);
}

// PatchParts diffs from and to EmptyNested(0) when a stream's byte fields are left empty, so
// stream 1 or 2 then turns an empty set into itself, which is what T = 0 asks for.
Bytes EmptyNested(size_t count) {
  std::vector<ByteSinkSet> sets(count);
  return SerializeNested(sets);
}

// The transformed form of an element, as the applier computes it.
void TransformedElement(const Bytes& file, ByteSinkSet& streams) {
  // Disassembling and then encoding gives the same streams the applier derives from the old
  // element; a failed ASSERT only leaves this helper, and the caller goes on with whatever
  // `streams` holds.
  std::unique_ptr<InstructionProgram> program;
  ASSERT_EQ(DisassembleElement(file.data(), file.size(), &program), PatchStatus::Ok);
  ASSERT_EQ(EncodeElement(*program, streams), PatchStatus::Ok);
}

// A patch put together from its fields. The defaults give a valid patch from `old_file` to
// `new_file` without transformations.
struct PatchParts {
  // Only the two files are set here; every other field keeps the default that Build turns into a
  // valid plain patch.
  PatchParts(const Bytes& old_data, const Bytes& new_data)
      : old_file(old_data), new_file(new_data) {}

  Bytes old_file, new_file;
  uint32_t magic = kEnsemblePatchMagic;
  uint32_t version = kEnsemblePatchVersion;
  int64_t source_checksum = -1;  // -1: computed
  int64_t target_checksum = -1;
  // Written into the header as a reservation hint for the final output; 0 asks for nothing.
  uint32_t final_input_size = 0;
  // Build then stops after magic and version, so the reader meets the end of the patch where the
  // checksums belong.
  bool header_ends_after_version = false;
  Bytes parameters = {0};                  // stream 0
  Bytes predicted, corrected;              // stream 1 is the diff between them; empty: T = 0 sets
  Bytes transformed_old, transformed_new;  // stream 2 likewise
  Bytes reformed;                          // old data of stream 3; empty: the old file
  // Only the first min(stream_count, 4) streams get bytes: with 3 the final diff is left out, and
  // with more than 4 the extra streams stay empty.
  size_t stream_count = 4;
  Bytes body_override;  // replaces the body when not empty
  // Drops the last three bytes of the finished patch, which lie inside the compressed body, so the
  // header still reads whole.
  bool truncate_body = false;
  bool corrupt_final_diff = false;  // stream 3 names compression method 3

  // The header is five varuints (magic, version, source checksum, target checksum, size hint)
  // unless cut after the version; the body is a serialized stream set, compressed as one LZMA2
  // block after it.
  Bytes Build() const {
    ByteSink out;
    EXPECT_TRUE(out.WriteVarUint32(magic) && out.WriteVarUint32(version));
    if (header_ends_after_version) return ToBytes(out);
    // A negative field means the checksum of the file; any other value is cast as it stands, so
    // source_checksum = 1 names an old file whose checksum is 1, and the applier reports
    // ChecksumMismatch.
    const uint32_t source = source_checksum >= 0 ? static_cast<uint32_t>(source_checksum)
                                                 : Checksum32(old_file.data(), old_file.size());
    const uint32_t target = target_checksum >= 0 ? static_cast<uint32_t>(target_checksum)
                                                 : Checksum32(new_file.data(), new_file.size());
    EXPECT_TRUE(out.WriteVarUint32(source) && out.WriteVarUint32(target) &&
                out.WriteVarUint32(final_input_size));
    // With an override the stream fields are ignored and the override is compressed as the whole
    // body.
    Bytes body = body_override;
    if (body.empty()) {
      const Bytes empty = EmptyNested(0);
      ByteSinkSet set;
      set.set_count(stream_count);
      // If only `corrected` is empty, the diff maps `predicted` onto itself, so the correction
      // leaves the predicted set unchanged; if both are empty it maps an empty set onto itself.
      const Bytes s1 =
          Diff(predicted.empty() ? empty : predicted,
               corrected.empty() ? (predicted.empty() ? empty : predicted) : corrected);
      const Bytes s2 =
          Diff(transformed_old.empty() ? empty : transformed_old,
               transformed_new.empty() ? (transformed_old.empty() ? empty : transformed_old)
                                       : transformed_new);
      // Bytes{3} takes the place of a real diff, so every stream before it still reads and the
      // failure is met only at the final diff.
      const Bytes s3 =
          corrupt_final_diff ? Bytes{3} : Diff(reformed.empty() ? old_file : reformed, new_file);
      // This order fixes the stream numbers: 0 parameters, 1 the correction of the predicted set,
      // 2 the element correction, 3 the final diff.
      const Bytes* streams[] = {&parameters, &s1, &s2, &s3};
      for (size_t i = 0; i < stream_count && i < 4; ++i)
        EXPECT_TRUE(set.stream(i).Write(streams[i]->data(), streams[i]->size()));
      body = Serialize(set);
    }
    EXPECT_TRUE(WriteLzma2Block(body.data(), body.size(), out));
    Bytes patch = ToBytes(out);
    // Cutting from the end rather than from the header makes the failure come from decoding the
    // body.
    if (truncate_body) patch.resize(patch.size() - 3);
    return patch;
  }
};

// On any failure the output sink must still be empty, the applier's promise not to hand out a
// partial new file.
PatchStatus Apply(const Bytes& old_file, const Bytes& patch, Bytes* result = nullptr) {
  ByteSource old(old_file.data(), old_file.size()), source(patch.data(), patch.size());
  ByteSink out;
  const PatchStatus status = ApplyEnsemblePatchStreams(old, source, out);
  if (status != PatchStatus::Ok) {
    EXPECT_EQ(out.length(), 0u);
  }
  // Filled even on failure, when it is empty.
  if (result) *result = ToBytes(out);
  return status;
}

// Builds 300 lines of the seed followed by i * 31 % 97; for example, i = 1 gives "old 31". Two
// seeds give files of the same layout whose every line differs.
Bytes Text(const char* seed) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += std::string(seed) + std::to_string(i * 31 % 97) + "\n";
  return Bytes(text.begin(), text.end());
}

TEST(EnsembleApply, PlainPatchAppliesToTheOldFileAlone) {
  const Bytes old_file = Text("old "), new_file = Text("new ");
  PatchParts parts(old_file, new_file);
  Bytes patch = parts.Build();
  // The LZMA2 block carries its own end, so the extra byte is never read.
  patch.push_back(0x77);  // bytes after the body are ignored
  Bytes result;
  ASSERT_EQ(Apply(old_file, patch, &result), PatchStatus::Ok);
  EXPECT_EQ(result, new_file);
}

TEST(EnsembleApply, MissingMagicIsBadMagic) {
  // An empty patch and a two-byte one both fail at the first header field.
  EXPECT_EQ(Apply(Text("old "), {}), PatchStatus::BadMagic);
  EXPECT_EQ(Apply(Text("old "), {0xC3, 0xDE}), PatchStatus::BadMagic);
}

// A reservation hint that no patch could need is not believed, and the patch still applies.
TEST(EnsembleApply, HugeFinalSizeHintIsHarmless) {
  const Bytes old_file = Text("old "), new_file = Text("new ");
  PatchParts parts(old_file, new_file);
  // The largest value a uint32 can hold.
  parts.final_input_size = 0xFFFFFFFF;
  Bytes result;
  ASSERT_EQ(Apply(old_file, parts.Build(), &result), PatchStatus::Ok);
  EXPECT_EQ(result, new_file);
}

// A change made to default parts, and the status that applying the built patch must return.
struct StatusCase {
  const char* why;
  std::function<void(PatchParts&)> change;
  PatchStatus expected;
};

// Patches over an x86 ELF element: `parts` holds a valid one-transformation patch to change.
void OneElement(PatchParts& p) {
  // Kind 2 is the kind this ELF fixture is given; the same layout with kind 0 or 8 gives BadHeader
  // below.
  p.parameters = {1, 2, 0};  // T = 1, kind 2, base offset 0, base length: appended below
  ByteSink length;
  // The length is a varuint, so a length above 127 takes several bytes; parameters[2] stays the
  // base offset and the length follows it.
  EXPECT_TRUE(length.WriteVarUint32(static_cast<uint32_t>(p.old_file.size())));
  p.parameters.insert(p.parameters.end(), length.data(), length.data() + length.length());
  // One empty nested set, one per transformation, as the predicted set for T = 1.
  p.predicted = EmptyNested(1);
  std::vector<ByteSinkSet> element(1);
  // transformed_new stays empty, so stream 2 corrects the transformed old element into itself.
  TransformedElement(p.old_file, element[0]);
  p.transformed_old = SerializeNested(element);
  // The element is the whole file and assembles back to it exactly.
  p.reformed = p.old_file;
  // The final diff's old data is the old file followed by the element's assembly, which here is
  // the old file again.
  p.reformed.insert(p.reformed.end(), p.old_file.begin(), p.old_file.end());
}

// The corrected form of one element whose program copies a byte it does not have.
Bytes BrokenElement() {
  // AppendCopy records a one-byte copy from "x"; clearing copy_bytes afterwards leaves the copy
  // referring to a byte the program no longer holds, yet serializing still succeeds and only
  // assembly fails.
  EncodedProgram broken;
  EXPECT_TRUE(broken.AppendCopy(1, reinterpret_cast<const uint8_t*>("x")));
  broken.copy_bytes.clear();
  std::vector<ByteSinkSet> element(1);
  EXPECT_EQ(SerializeEncodedProgram(broken, element[0]), PatchStatus::Ok);
  return SerializeNested(element);
}

TEST(EnsembleApply, EveryStatus) {
  // 32-bit x86 ELF fixture; each case below is applied to it and to a zero-padded copy.
  const Bytes elf = Fixture("old_elf32_x86.so");
  const StatusCase cases[] = {
      {"valid, one element", [](PatchParts& p) { OneElement(p); }, PatchStatus::Ok},
      {"wrong magic", [](PatchParts& p) { p.magic = 7696194; }, PatchStatus::BadMagic},
      {"version 20110215", [](PatchParts& p) { p.version = 20110215; }, PatchStatus::BadVersion},
      {"header ends after the version", [](PatchParts& p) { p.header_ends_after_version = true; },
       PatchStatus::BadHeader},
      {"made for another old file", [](PatchParts& p) { p.source_checksum = 1; },
       PatchStatus::ChecksumMismatch},
      {"result differs from the target checksum", [](PatchParts& p) { p.target_checksum = 1; },
       PatchStatus::ChecksumMismatch},
      {"body cut short", [](PatchParts& p) { p.truncate_body = true; }, PatchStatus::StreamError},
      {"body not a stream set",
       [](PatchParts& p) {
         // Three bytes that do not parse as a serialized stream set.
         p.body_override = {1, 2, 3};
       },
       PatchStatus::BadHeader},
      {"three streams", [](PatchParts& p) { p.stream_count = 3; }, PatchStatus::BadHeader},
      {"no T", [](PatchParts& p) { p.parameters = {}; }, PatchStatus::BadHeader},
      {"kind 0",
       [](PatchParts& p) {
         p.parameters = {1, 0, 0, 0};
       },
       PatchStatus::BadHeader},
      {"kind 8",
       [](PatchParts& p) {
         p.parameters = {1, 8, 0, 0};
       },
       PatchStatus::BadHeader},
      {"kinds missing",
       [](PatchParts& p) {
         // T = 2, but the parameters end after the first kind.
         p.parameters = {2, 5};
       },
       PatchStatus::BadHeader},
      {"extra byte after T = 0",
       [](PatchParts& p) {
         // T = 0 followed by a byte that no transformation can claim.
         p.parameters = {0, 0};
       },
       PatchStatus::BadHeader},
      {"extra byte after the parameters",
       [](PatchParts& p) {
         OneElement(p);
         p.parameters.push_back(0);
       },
       PatchStatus::BadHeader},
      {"base length missing",
       [](PatchParts& p) {
         // Kind 5 passes the kind check, so a stream ending after the base offset is reported as a
         // transformation parameter problem rather than a header one.
         p.parameters = {1, 5, 0};
       },
       PatchStatus::BadTransformParameters},
      {"base region one byte beyond the old file",
       [](PatchParts& p) {
         OneElement(p);
         // parameters[2] is the base offset byte; with the length equal to the file size, the
         // region ends one byte past the file.
         p.parameters[2] = 1;  // base offset 1 (the length is the whole file)
       },
       PatchStatus::BadTransformParameters},
      {"base offset beyond the old file",
       [](PatchParts& p) { p.parameters = {1, 2, 0xFF, 0xFF, 0xFF, 0x0F, 0}; },
       PatchStatus::BadTransformParameters},
      {"parameter correction does not apply",
       [](PatchParts& p) {
         OneElement(p);
         // Stream 1 is then a diff from nine empty sets, not from the one set the applier predicts
         // for T = 1.
         p.predicted = EmptyNested(9);
       },
       PatchStatus::GeneralError},
      {"corrected parameters not empty",
       [](PatchParts& p) {
         OneElement(p);
         std::vector<ByteSinkSet> own(1);
         EXPECT_TRUE(own[0].stream(0).Write("p", 1));
         // One entry holding a byte where the correction has to leave the entry empty.
         p.corrected = SerializeNested(own);
       },
       PatchStatus::GeneralError},
      {"corrected set without the patcher's entry",
       [](PatchParts& p) {
         OneElement(p);
         // No entry where T = 1 needs one.
         p.corrected = EmptyNested(0);
       },
       PatchStatus::StreamError},
      {"corrected set with an entry too many",
       [](PatchParts& p) {
         OneElement(p);
         // Two entries where T = 1 reads only one, so one is left unread.
         p.corrected = EmptyNested(2);
       },
       PatchStatus::StreamNotConsumed},
      {"region not an executable",
       [](PatchParts& p) {
         OneElement(p);
         // A base region of only the first 16 bytes, which the disassembler does not recognise.
         p.parameters = {1, 2, 0, 16};
       },
       PatchStatus::NotRecognized},
      {"element correction does not apply",
       [](PatchParts& p) {
         OneElement(p);
         // Made for a longer old form: its copy runs past the real one.
         for (int i = 0; i < 4096; ++i) p.transformed_old.push_back(static_cast<uint8_t>(i * 7));
       },
       PatchStatus::GeneralError},
      {"corrected elements not a stream set",
       [](PatchParts& p) {
         OneElement(p);
         // Three bytes that do not parse as a nested set.
         p.transformed_new = {1, 2, 3};
       },
       PatchStatus::StreamError},
      {"corrected elements without the element",
       [](PatchParts& p) {
         OneElement(p);
         // The corrected set has no entry where T = 1 needs one.
         p.transformed_new = EmptyNested(0);
       },
       PatchStatus::StreamError},
      {"element not an encoded program",
       [](PatchParts& p) {
         OneElement(p);
         std::vector<ByteSinkSet> garbage(1);
         // A set whose only data is "zz" in stream 1, which does not read as an encoded program.
         EXPECT_TRUE(garbage[0].stream(1).Write("zz", 2));
         p.transformed_new = SerializeNested(garbage);
       },
       PatchStatus::ProgramReadFailed},
      {"element does not assemble",
       [](PatchParts& p) {
         OneElement(p);
         p.transformed_new = BrokenElement();
       },
       PatchStatus::AssemblyFailed},
      {"bytes left in the element's streams",
       [](PatchParts& p) {
         OneElement(p);
         std::vector<ByteSinkSet> element(1);
         TransformedElement(p.old_file, element[0]);
         // Stream 9 is never read by the program reader, so its byte stays behind.
         EXPECT_TRUE(element[0].stream(9).Write("!", 1));
         p.transformed_new = SerializeNested(element);
       },
       PatchStatus::StreamNotConsumed},
      {"bytes left after the last element",
       [](PatchParts& p) {
         OneElement(p);
         // The second nested set is empty and beyond T = 1, so it is never read.
         std::vector<ByteSinkSet> element(2);
         TransformedElement(p.old_file, element[0]);
         p.transformed_new = SerializeNested(element);
       },
       PatchStatus::StreamNotConsumed},
      {"final diff does not apply", [](PatchParts& p) { p.corrupt_final_diff = true; },
       PatchStatus::GeneralError},
      // The final diff is decoded after the elements are corrected, beside their assembly; the
      // status is still that of doing each step in order.
      {"body cut short in the final diff, element correction does not apply",
       [](PatchParts& p) {
         OneElement(p);
         for (int i = 0; i < 4096; ++i) p.transformed_old.push_back(static_cast<uint8_t>(i * 7));
         // The element fails before the body's end is reached, but the expected status is
         // StreamError: the body is read through to its end before the element's correction is
         // judged.
         p.truncate_body = true;
       },
       PatchStatus::StreamError},
      {"body cut short in the final diff, element does not assemble",
       [](PatchParts& p) {
         OneElement(p);
         p.transformed_new = BrokenElement();
         p.truncate_body = true;
       },
       PatchStatus::StreamError},
      {"final diff does not read, element does not assemble",
       [](PatchParts& p) {
         OneElement(p);
         p.transformed_new = BrokenElement();
         p.corrupt_final_diff = true;
       },
       PatchStatus::GeneralError},
  };
  // From 1 MiB on, the old file is transformed beside the decoding, and the final diff decoded
  // beside the assembly, on two threads.
  Bytes large = elf;
  // (5 << 20) / 4 bytes is 1.25 MiB (1310720), above the 1 MiB threshold, so every case also runs
  // on the two-thread path.
  large.resize((size_t{5} << 20) / 4, 0);
  for (const Bytes& old_file : {elf, large}) {
    for (const StatusCase& c : cases) {
      SCOPED_TRACE(std::string(c.why) + (old_file.size() > elf.size() ? ", 1.25 MiB" : ""));
      // The new ELF fixture is the target for both old files.
      PatchParts parts(old_file, Fixture("new_elf32_x86.so"));
      c.change(parts);
      Bytes result;
      // The result bytes are compared only for cases expected to succeed.
      EXPECT_EQ(Apply(old_file, parts.Build(), &result), c.expected);
      if (c.expected == PatchStatus::Ok) {
        EXPECT_EQ(result, parts.new_file);
      }
    }
  }
}

// ScratchDirTest's Put, Get and Path work on files in a scratch directory.
class EnsembleApplyFiles : public ScratchDirTest {};

TEST_F(EnsembleApplyFiles, WritesTheNewFileOnlyOnSuccess) {
  const Bytes old_file = Text("old "), new_file = Text("new ");
  Put("old", old_file);
  // Every failing case below must leave these four bytes in place.
  Put("new", {'k', 'e', 'e', 'p'});
  Put("empty", {});
  PatchParts good(old_file, new_file);
  PatchParts bad_magic(old_file, new_file);
  bad_magic.magic = 1;
  PatchParts bad_target(old_file, new_file);
  bad_target.target_checksum = 7;
  Put("good", good.Build());
  Put("bad_magic", bad_magic.Build());
  Put("bad_target", bad_target.Build());

  // An empty patch is reported like a missing one, and an empty old file like a missing one.
  const struct {
    const char* old_name;
    const char* patch_name;
    PatchStatus expected;
  } cases[] = {
      {"old", "missing", PatchStatus::PatchOpenFailed},
      {"old", "empty", PatchStatus::PatchOpenFailed},
      {"old", "bad_magic", PatchStatus::BadMagic},
      {"missing", "good", PatchStatus::OldOpenOrWriteFailed},
      {"empty", "good", PatchStatus::OldOpenOrWriteFailed},
      {"old", "bad_target", PatchStatus::ChecksumMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.old_name) + " + " + c.patch_name);
    // The file entry returns the status as an int.
    EXPECT_EQ(ApplyEnsemblePatchFiles(Path(c.old_name).c_str(), Path(c.patch_name).c_str(),
                                      Path("new").c_str()),
              static_cast<int>(c.expected));
    EXPECT_EQ(Get("new"), Bytes({'k', 'e', 'e', 'p'}));
  }
  // Only the valid patch on the valid old file replaces "new".
  EXPECT_EQ(ApplyEnsemblePatchFiles(Path("old").c_str(), Path("good").c_str(), Path("new").c_str()),
            static_cast<int>(PatchStatus::Ok));
  EXPECT_EQ(Get("new"), new_file);
  // A new file in a directory that does not exist is reported with the same status as an
  // unreadable old file.
  EXPECT_EQ(ApplyEnsemblePatchFiles(Path("old").c_str(), Path("good").c_str(),
                                    Path("no_dir/new").c_str()),
            static_cast<int>(PatchStatus::OldOpenOrWriteFailed));
}

}  // namespace
}  // namespace velpatch
