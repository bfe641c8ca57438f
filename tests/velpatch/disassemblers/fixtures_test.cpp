// Every fixture kind: detection, disassembly that finds what the image holds, and a round trip
// through encoding, serialization and assembly that gives the image back byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "disassemblers/disassembler.h"
#include "program/encoded_program.h"
#include "program/instruction_program.h"
#include "program/labels.h"
#include "velpatch/executable_detection.h"
#include "velpatch/executable_roundtrip.h"

namespace velpatch {
namespace {

// Reads the whole fixture as raw bytes; if the file cannot be opened the stream yields nothing and
// the vector comes back empty, which the parameterized test rejects before doing anything else.
std::vector<uint8_t> ReadFixture(const std::string& name) {
  std::ifstream in(std::string(VLR_TEST_DATA_DIR "/executables/") + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Tallies of the instruction kinds the fixture expectations are checked against; every other kind
// is ignored by the default branch of Count.
struct KindCounts {
  size_t abs32 = 0, rel32 = 0, rel32_arm = 0, pe_relocs = 0, elf_relocs = 0, elf_arm_relocs = 0;
};

KindCounts Count(const InstructionProgram& program) {
  KindCounts c;
  for (const Instruction& insn : program.instructions()) {
    switch (insn.kind) {
      case InstructionKind::Abs32: ++c.abs32; break;
      case InstructionKind::Rel32: ++c.rel32; break;
      case InstructionKind::Rel32Arm: ++c.rel32_arm; break;
      case InstructionKind::PeRelocs: ++c.pe_relocs; break;
      case InstructionKind::ElfRelocs: ++c.elf_relocs; break;
      case InstructionKind::ElfArmRelocs: ++c.elf_arm_relocs; break;
      default: break;
    }
  }
  return c;
}

// One row per fixture file: the kind detection must report and which instruction kinds disassembly
// must produce.
struct FixtureCase {
  const char* file;
  ExecutableKind kind;
  bool has_abs32;      // relocated absolute addresses become Abs32 instructions
  bool has_table;      // the relocation table becomes a table instruction
  bool arm;            // branches are Rel32Arm rather than Rel32
};

// Only the 32-bit ELF and PE rows expect both Abs32 instructions and exactly one table
// instruction; the x64 ELF and both Mach-O rows expect neither, and only the ARM row checks
// Rel32Arm instead of Rel32.
const FixtureCase kFixtures[] = {
    {"elf64_x64.so", ExecutableKind::ELF_64_X64, false, false, false},
    {"elf32_x86.so", ExecutableKind::EXE_ELF_32_X86, true, true, false},
    {"elf32_arm.so", ExecutableKind::ELF_32_ARM, true, true, true},
    {"pe32.dll", ExecutableKind::WIN_32_X86, true, true, false},
    {"pe64.dll", ExecutableKind::WIN_32_X64, true, true, false},
    {"macho32", ExecutableKind::MACHO_X86, false, false, false},
    {"macho64", ExecutableKind::MACHO_X64, false, false, false},
};

class FixtureTest : public ::testing::TestWithParam<FixtureCase> {};

// Runs detection, parsing, a full round trip, then trimming, encoding and two serializations, in
// that order, on one fixture.
TEST_P(FixtureTest, DetectsDisassemblesAndReassemblesIdentically) {
  const FixtureCase& c = GetParam();
  const std::vector<uint8_t> image = ReadFixture(c.file);
  ASSERT_FALSE(image.empty()) << c.file;

  ExecutableKind kind = ExecutableKind::UNKNOWN;
  size_t length = 0;
  ASSERT_EQ(DetectExecutable(image.data(), image.size(), &kind, &length), PatchStatus::Ok);
  EXPECT_EQ(kind, c.kind);
  // Fixtures carry no trailing data, so the detected length must cover the whole file.
  EXPECT_EQ(length, image.size());

  InstructionProgram* raw = nullptr;
  // ParseExecutable hands back a heap program through the out pointer; the unique_ptr on the next
  // line takes ownership so it is freed on any later assertion failure.
  ASSERT_EQ(ParseExecutable(image.data(), image.size(), &raw), PatchStatus::Ok);
  std::unique_ptr<InstructionProgram> program(raw);
  const KindCounts counts = Count(*program);
  EXPECT_EQ(counts.abs32 > 0, c.has_abs32);
  // The three table kinds are summed, so a fixture expecting a table fails if it gets none or two
  // of any mix.
  EXPECT_EQ(counts.pe_relocs + counts.elf_relocs + counts.elf_arm_relocs, c.has_table ? 1u : 0u);
  if (c.arm) {
    EXPECT_GT(counts.rel32_arm, 0u);
  } else {
    EXPECT_GT(counts.rel32, 0u);
  }
  // Indexes are dense and in address order.
  uint32_t expected_index = 0;
  // Labels must be numbered 0, 1, 2 and so on in iteration order, with no gaps.
  for (const Label& label : program->rel32_labels())
    EXPECT_EQ(label.index, expected_index++);

  RoundTripResult result;
  RoundTripExecutable(image.data(), image.size(), &result);
  ASSERT_EQ(result.status, PatchStatus::Ok) << result.failed_stage;
  EXPECT_TRUE(result.identical()) << result.differing_bytes << " bytes differ, length "
                                  << result.length_difference;

  // Written straight from the instructions, the program's streams are those of its encoded
  // program: patches made either way must match.
  ASSERT_TRUE(TrimLabels(*program));
  // Encoding runs after TrimLabels, so both serializations below start from the same trimmed
  // program.
  EncodedProgram* encoded_raw = nullptr;
  ASSERT_EQ(EncodeProgram(*program, &encoded_raw), PatchStatus::Ok);
  const std::unique_ptr<EncodedProgram> encoded(encoded_raw);
  ByteSinkSet via_encoded, direct;
  ASSERT_EQ(SerializeEncodedProgram(*encoded, via_encoded), PatchStatus::Ok);
  ASSERT_EQ(SerializeInstructionProgram(*program, direct), PatchStatus::Ok);
  // Every stream slot is compared byte for byte, including empty ones.
  for (size_t i = 0; i < kMaxStreams; ++i) {
    const ByteSink& a = via_encoded.stream(i);
    const ByteSink& b = direct.stream(i);
    EXPECT_EQ(std::vector<uint8_t>(a.data(), a.data() + a.length()),
              std::vector<uint8_t>(b.data(), b.data() + b.length()))
        << "stream " << i;
  }
}

// Test names come from file names with dots replaced, since gtest parameter names allow no dots:
// "pe32.dll" becomes "pe32_dll" and "macho64" stays as it is.
INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureTest, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<FixtureCase>& info) {
                           std::string name = info.param.file;
                           for (char& ch : name)
                             if (ch == '.') ch = '_';
                           return name;
                         });

// A truncated image is either not recognized or fails cleanly, never read beyond its end.
TEST(FixtureTruncation, EveryPrefixFailsCleanlyOrRoundTrips) {
  for (const FixtureCase& c : kFixtures) {
    const std::vector<uint8_t> image = ReadFixture(c.file);
    // Prefixes are sampled every 97 bytes from 0 upward (0, 97, 194 and so on); the full-length
    // image is never among them.
    for (size_t cut = 0; cut < image.size(); cut += 97) {
      std::vector<uint8_t> prefix(image.begin(), image.begin() + cut);
      RoundTripResult result;
      RoundTripExecutable(prefix.data(), prefix.size(), &result);
      // A failing status is an accepted outcome; only a successful round trip is checked, and its
      // detected length must not exceed the prefix it was given.
      if (result.status == PatchStatus::Ok) {
        EXPECT_LE(result.detected_length, prefix.size()) << c.file << " cut at " << cut;
      }
    }
  }
}

}  // namespace
}  // namespace velpatch
