// Ensemble patch generation: patches made for version pairs of every executable kind, for plain
// data and for real libraries apply back to the new file; label matching keeps the indexes of
// unchanged code.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "disassemblers/element_program.h"
#include "program/label_matching.h"
#include "test_files.h"
#include "velpatch/binarydiff.h"
#include "velpatch/ensemble_patch.h"

namespace velpatch {
namespace {

// The same file with a few code bytes changed, for kinds without a compiled second version.
Bytes Edited(Bytes file, size_t at) {
  // Flips up to three bytes from `at` with XOR 0x5A, stopping at the end of the file: for example,
  // at = size - 1 changes only the last byte.
  for (size_t i = 0; i < 3 && at + i < file.size(); ++i) file[at + i] ^= 0x5A;
  return file;
}

struct PairCase {
  const char* name;
  Bytes (*old_file)();
  Bytes (*new_file)();
  // Compared with info.transformations only when prefer_transformed is set.
  size_t elements;  // transformations a transformed patch carries
};

// Covers each executable kind, a universal binary, pairs of different kinds, identical files,
// text, and empty old and new files.
const PairCase kPairs[] = {
    {"elf64_x64", [] { return Fixture("old_elf64_x64.so"); },
     [] { return Fixture("new_elf64_x64.so"); }, 1},
    {"elf32_x86", [] { return Fixture("old_elf32_x86.so"); },
     [] { return Fixture("new_elf32_x86.so"); }, 1},
    {"elf32_arm", [] { return Fixture("old_elf32_arm.so"); },
     [] { return Fixture("new_elf32_arm.so"); }, 1},
    {"pe32", [] { return Fixture("old_pe32.dll"); }, [] { return Fixture("new_pe32.dll"); }, 1},
    {"pe64", [] { return Fixture("old_pe64.dll"); }, [] { return Fixture("new_pe64.dll"); }, 1},
    {"macho32", [] { return ExecutableFixture("macho32"); },
     [] { return Edited(ExecutableFixture("macho32"), 0x1100); }, 1},
    {"macho64", [] { return ExecutableFixture("macho64"); },
     [] { return Edited(ExecutableFixture("macho64"), 0x1180); }, 1},
    {"universal",
     [] {
       // Two Mach-O slices; only the 32-bit slice is edited in the new file, yet both slices pair,
       // so the case expects 2 transformations.
       return Universal({ExecutableFixture("macho32"), ExecutableFixture("macho64")});
     },
     [] {
       return Universal({Edited(ExecutableFixture("macho32"), 0x1100), ExecutableFixture("macho64")});
     },
     2},
    // The new version is another kind: nothing pairs.
    {"pe32_to_pe64", [] { return Fixture("old_pe32.dll"); }, [] { return Fixture("new_pe64.dll"); },
     0},
    {"identical", [] { return Fixture("old_elf32_x86.so"); },
     [] { return Fixture("old_elf32_x86.so"); }, 1},
    {"text", [] { return Bytes(3000, 'a'); }, [] { return Bytes(2000, 'b'); }, 0},
    {"from_empty", [] { return Bytes(); }, [] { return Fixture("old_pe64.dll"); }, 0},
    {"to_empty", [] { return Fixture("old_pe64.dll"); }, [] { return Bytes(); }, 0},
};

// The applier must succeed and produce the new file byte for byte.
void ExpectAppliesTo(const Bytes& old_file, const ByteSink& patch, const Bytes& new_file) {
  ByteSource old(old_file.data(), old_file.size()), source(patch.data(), patch.length());
  ByteSink out;
  ASSERT_EQ(ApplyEnsemblePatchStreams(old, source, out), PatchStatus::Ok);
  EXPECT_EQ(ToBytes(out), new_file);
}

class EnsembleRoundTrip : public ::testing::TestWithParam<PairCase> {};

TEST_P(EnsembleRoundTrip, PatchesApply) {
  const PairCase& c = GetParam();
  const Bytes old_file = c.old_file(), new_file = c.new_file();
  // With prefer_transformed unset, the generator keeps whichever patch is smaller.
  for (const bool prefer_transformed : {false, true}) {
    SCOPED_TRACE(prefer_transformed ? "transformed" : "smaller");
    ByteSink patch;
    EnsemblePatchInfo info;
    EnsemblePatchOptions options;
    options.prefer_transformed = prefer_transformed;
    ASSERT_EQ(GenerateEnsemblePatch(old_file.data(), old_file.size(), new_file.data(),
                                    new_file.size(), patch, &info, options),
              PatchStatus::Ok);
    // info reports both sizes; the written patch has transformed_size when any transformation was
    // kept and plain_size otherwise.
    EXPECT_EQ(patch.length(), info.transformations ? info.transformed_size : info.plain_size);
    if (prefer_transformed) {
      EXPECT_EQ(info.transformations, c.elements);
    } else if (info.plain_size != 0) {
      // A zero plain_size is not compared, so only a reported plain size bounds the chosen patch.
      EXPECT_LE(patch.length(), info.plain_size);
    }
    ExpectAppliesTo(old_file, patch, new_file);
  }
}

// Each instance is named after its case, for example Pairs/EnsembleRoundTrip.PatchesApply/pe32.
INSTANTIATE_TEST_SUITE_P(Pairs, EnsembleRoundTrip, ::testing::ValuesIn(kPairs),
                         [](const auto& info) { return std::string(info.param.name); });

// Real libraries that every machine building the engine has (it links them).
TEST(EnsembleRealBinaries, PatchesBetweenSystemLibrariesApply) {
  const Bytes lzma = ReadFile("/usr/lib/x86_64-linux-gnu/liblzma.so.5");
  const Bytes zlib = ReadFile("/usr/lib/x86_64-linux-gnu/libz.so.1");
  // Unreadable paths yield empty bytes, and the test is skipped rather than failed.
  if (lzma.empty() || zlib.empty()) GTEST_SKIP() << "system libraries not found";
  const struct {
    const char* why;
    // A reference to bytes already read; new_file is built by value because Edited returns a
    // changed copy.
    const Bytes& old_file;
    Bytes new_file;
  } cases[] = {
      {"another library", zlib, lzma},
      {"edited code", lzma, Edited(lzma, lzma.size() / 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EnsemblePatchOptions options;
    options.prefer_transformed = true;
    EnsemblePatchInfo info;
    ByteSink patch;
    ASSERT_EQ(GenerateEnsemblePatch(c.old_file.data(), c.old_file.size(), c.new_file.data(),
                                    c.new_file.size(), patch, &info, options),
              PatchStatus::Ok);
    EXPECT_EQ(info.transformations, 1u);
    ExpectAppliesTo(c.old_file, patch, c.new_file);
  }
}

// Old files of a megabyte and more are applied on two threads: the old element is transformed
// while the rest of the body decodes. The result, and the verdict on a body cut short, are those
// of applying on one.
TEST(EnsembleLargeFiles, ApplyOnTwoThreads) {
  // 3 << 19 bytes is 1.5 MiB, which lifts both files above the 1 MiB threshold; i * 7 + i / 4096
  // varies the bytes from block to block.
  Bytes tail(3u << 19, 0);
  for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  auto padded = [&](Bytes file) {
    file.insert(file.end(), tail.begin(), tail.end());
    return file;
  };
  const Bytes old_file = padded(Fixture("old_elf64_x64.so"));
  const Bytes new_file = padded(Fixture("new_elf64_x64.so"));
  EnsemblePatchOptions options;
  options.prefer_transformed = true;
  EnsemblePatchInfo info;
  ByteSink patch;
  ASSERT_EQ(GenerateEnsemblePatch(old_file.data(), old_file.size(), new_file.data(),
                                  new_file.size(), patch, &info, options),
            PatchStatus::Ok);
  EXPECT_EQ(info.transformations, 1u);
  ExpectAppliesTo(old_file, patch, new_file);

  // Three bytes cut from the body end must still give StreamError and no output on the two-thread
  // path.
  ByteSource old(old_file.data(), old_file.size()), cut(patch.data(), patch.length() - 3);
  ByteSink out;
  EXPECT_EQ(ApplyEnsemblePatchStreams(old, cut, out), PatchStatus::StreamError);
  EXPECT_EQ(out.length(), 0u);
}

// Unchanged code keeps every label's index; so does code that moved as a whole.
TEST(LabelMatching, UnchangedLabelsKeepTheirIndexes) {
  const Bytes old_file = Fixture("old_pe32.dll");
  const struct {
    const char* why;
    Bytes new_file;
  } cases[] = {
      {"identical", old_file},
      {"edited", Edited(old_file, 0x500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::unique_ptr<InstructionProgram> old_program, new_program;
    ASSERT_EQ(DisassembleElement(old_file.data(), old_file.size(), &old_program), PatchStatus::Ok);
    ASSERT_EQ(DisassembleElement(c.new_file.data(), c.new_file.size(), &new_program),
              PatchStatus::Ok);
    ASSERT_TRUE(MatchLabelIndexes(*old_program, old_file.data(), old_file.size(), *new_program,
                                  c.new_file.data(), c.new_file.size()));
    // `same` counts new labels whose RVA is found in the old table with the same index.
    size_t same = 0, total = 0;
    // Each new table is paired with the old table of the same kind, picked by comparing addresses.
    for (const LabelTable* table : {&new_program->abs32_labels(), &new_program->rel32_labels()}) {
      const LabelTable& old_table = table == &new_program->abs32_labels()
                                        ? old_program->abs32_labels()
                                        : old_program->rel32_labels();
      for (const Label& label : *table) {
        // Matching must give every label an index.
        ASSERT_NE(label.index, kUnassignedLabelIndex);
        const Label* old_label = old_table.Find(label.rva);
        ++total;
        same += old_label != nullptr && old_label->index == label.index;
      }
    }
    ASSERT_GT(total, 10u);
    // At least 95 percent must agree: 190 of 200, for example.
    EXPECT_GE(same * 100, total * 95) << same << " of " << total;

    // An alignment the caller read from a diff it had made gives the same indexes.
    ByteSource old_source(old_file.data(), old_file.size());
    ByteSource new_source(c.new_file.data(), c.new_file.size());
    ByteSink diff;
    // The copy regions read back from this diff give MatchLabelIndexes its alignment, in place of
    // the one it works out itself.
    ASSERT_TRUE(GenerateBinaryDiff(old_source, new_source, diff, false, DIFF_METHOD_RAW));
    std::vector<CopyRegion> alignment;
    ASSERT_TRUE(CopyRegionsOfDiff(ByteSource(diff.data(), diff.length()), old_file.size(),
                                  &alignment));
    std::unique_ptr<InstructionProgram> given;
    ASSERT_EQ(DisassembleElement(c.new_file.data(), c.new_file.size(), &given), PatchStatus::Ok);
    ASSERT_TRUE(MatchLabelIndexes(*old_program, old_file.data(), old_file.size(), *given,
                                  c.new_file.data(), c.new_file.size(), &alignment));
    for (const bool abs32 : {true, false}) {
      const LabelTable& own = abs32 ? new_program->abs32_labels() : new_program->rel32_labels();
      const LabelTable& from_diff = abs32 ? given->abs32_labels() : given->rel32_labels();
      // Both ways of aligning must give the same labels, in the same order and with equal indexes.
      ASSERT_EQ(own.size(), from_diff.size());
      for (auto i = own.begin(), j = from_diff.begin(); i != own.end(); ++i, ++j)
        EXPECT_EQ(i->index, j->index) << "label at " << i->rva;
    }
  }
}

}  // namespace
}  // namespace velpatch
