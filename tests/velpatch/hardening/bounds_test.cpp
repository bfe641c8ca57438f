// Bounds on the work that a patch or a container can ask for: the elements of an ensemble patch
// against the old file, and assembled programs against the file they belong to.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capturelog.h"
#include "hardening_support.h"
#include "program/encoded_program.h"
#include "program/relocation_tables.h"
#include "velpatch/ensemble_patch.h"
#include "velpatch/lzma2_container.h"

namespace velpatch {
namespace {

PatchStatus Apply(const Bytes& old_file, const Bytes& patch) {
  ByteSource old(old_file.data(), old_file.size()), source(patch.data(), patch.size());
  ByteSink out;
  const PatchStatus status = ApplyEnsemblePatchStreams(old, source, out);
  EXPECT_TRUE(status == PatchStatus::Ok || out.length() == 0);
  return status;
}

// Regression: a patch naming the same region thousands of times made the applier disassemble
// it thousands of times (3.2 GB for a 138-byte patch). The elements together may cover the old
// file at most once, and be no more than the executables (32 bytes at least) it could hold;
// patches within that get past the parameters and fail (or not) later.
TEST(EnsembleElements, MayCoverTheOldFileOnlyOnce) {
  const Bytes old_file = ExecutableFixture("elf32_arm.so");
  const uint32_t n = static_cast<uint32_t>(old_file.size());
  const uint32_t kArm = 3;
  using Regions = std::vector<std::pair<uint32_t, uint32_t>>;
  const struct {
    const char* why;
    Regions regions;
    PatchStatus expected;
  } cases[] = {
      // Disassembled; the (empty) element correction then does not apply.
      {"the whole file once", {{0, n}}, PatchStatus::GeneralError},
      {"the whole file twice", {{0, n}, {0, n}}, PatchStatus::BadTransformParameters},
      {"one byte more than the file", {{0, n}, {n - 1, 1}}, PatchStatus::BadTransformParameters},
      // Exactly the file: the first part is no longer an executable of its own.
      {"the file in two parts", {{0, n - 1}, {n - 1, 1}}, PatchStatus::NotRecognized},
      {"as many elements as 32-byte executables fit", Regions(n / 32, {0, 0}),
       PatchStatus::NotRecognized},
      {"one element more", Regions(n / 32 + 1, {0, 0}), PatchStatus::BadTransformParameters},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Bytes patch = EnsemblePatch(old_file, Parameters(c.regions, kArm),
                                      static_cast<uint32_t>(c.regions.size()), {}, {});
    EXPECT_EQ(Apply(old_file, patch), c.expected);
  }
}

// ops: [relocation table op], a 3-byte copy, an absolute address (label 0 at 0x10).
EncodedProgram SmallProgram(bool with_table) {
  EncodedProgram program;
  if (with_table) {
    EXPECT_TRUE(program.AppendElfRelocsOp());
  }
  EXPECT_TRUE(program.AppendCopy(3, reinterpret_cast<const uint8_t*>("abc")));
  EXPECT_TRUE(program.SetAbs32Target(0, 0x10));
  EXPECT_TRUE(program.AppendAbs32(0));
  return program;
}

TEST(Assembly, LimitCountsEveryByteTheProgramAppends) {
  const struct {
    const char* why;
    bool with_table;
    size_t limit;
    PatchStatus expected;
  } cases[] = {
      {"7 bytes of code within 7", false, 7, PatchStatus::Ok},
      {"7 bytes of code beyond 6", false, 6, PatchStatus::AssemblyFailed},
      // The code (7 bytes, held back until the table is written) and one 8-byte entry.
      {"code and relocation table within 15", true, 15, PatchStatus::Ok},
      {"relocation table beyond 14", true, 14, PatchStatus::AssemblyFailed},
      {"nothing allowed", true, 0, PatchStatus::AssemblyFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const EncodedProgram program = SmallProgram(c.with_table);
    ByteSink out;
    ASSERT_TRUE(out.Write("before", 6));  // only what the program appends counts
    EXPECT_EQ(Assemble(program, out, c.limit), c.expected);
    if (c.expected == PatchStatus::Ok) {
      ByteSink unlimited;
      ASSERT_EQ(Assemble(program, unlimited), PatchStatus::Ok);
      EXPECT_EQ(out.length(), 6 + unlimited.length());
    }
  }
}

TEST(Assembly, PeTableLengthIsWhatIsWritten) {
  const std::vector<std::vector<uint32_t>> position_sets = {
      {},
      {0x1004},
      {0x1004, 0x1008, 0x3000},
      // The last one out of order, as assembly leaves it.
      {0x1004, 0x1008, 0x100C, 0x2000, 0x2004, 0x1010},
      {0x5000, 0x5002, 0x5004, 0x5006},
  };
  for (const auto& positions : position_sets) {
    ByteSink table;
    ASSERT_TRUE(WritePeRelocationTable(positions, kPeRelocHighLow, table));
    EXPECT_EQ(PeRelocationTableLength(positions), table.length()) << positions.size();
  }
}

TEST(Assembly, LimitIsTwiceTheFilePlusSlack) {
  EXPECT_EQ(AssemblyLimit(0), size_t{1} << 20);
  EXPECT_EQ(AssemblyLimit(1000), 2000 + (size_t{1} << 20));
  EXPECT_EQ(AssemblyLimit(std::numeric_limits<uint64_t>::max()),
            std::numeric_limits<size_t>::max());
}

// A program's serialized stream set, parsed as a reader sees it.
struct SerializedProgram {
  explicit SerializedProgram(const EncodedProgram& program) {
    ByteSinkSet streams;
    EXPECT_EQ(SerializeEncodedProgram(program, streams), PatchStatus::Ok);
    EXPECT_TRUE(streams.SerializeTo(bytes));
    EXPECT_TRUE(set.Parse(bytes.data(), bytes.length()));
    for (size_t i = 0; i < kMaxStreams; ++i) streams_length += set.stream(i).Remaining();
  }
  ByteSink bytes;
  ByteSourceSet set;
  size_t streams_length = 0;  // the set without its header
};

TEST(Assembly, ProgramFitsByItsCountsAndItsSize) {
  // 5 copy bytes, two absolute and three relative references: at least 5 + 8 + 6 bytes.
  EncodedProgram references;
  ASSERT_TRUE(references.AppendCopy(5, reinterpret_cast<const uint8_t*>("hello")));
  ASSERT_TRUE(references.SetAbs32Target(0, 1) && references.SetRel32Target(0, 2));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(references.AppendAbs32(0));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(references.AppendRel32(0));
  // Origins assemble to nothing: only the size rule (four serialized bytes per byte) holds
  // them back.
  EncodedProgram origins;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(origins.AppendOrigin(0));
  const size_t origins_size = SerializedProgram(origins).streams_length;

  const struct {
    const char* why;
    const EncodedProgram& program;
    size_t limit;
    size_t label_allowance;
    bool fits;
  } cases[] = {
      {"references within their least length", references, 19, 0, true},
      {"references one byte short", references, 18, 0, false},
      {"origins within a quarter of their size", origins, (origins_size + 3) / 4, 0, true},
      {"origins beyond it", origins, (origins_size + 3) / 4 - 1, 0, false},
      {"origins within the label allowance", origins, 0, origins_size, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SerializedProgram serialized(c.program);
    EXPECT_EQ(ProgramFits(serialized.set, c.limit, c.label_allowance), c.fits);
    EXPECT_EQ(serialized.set.stream(1).Consumed(), 0u);  // left unread
  }
}

// The reform buffer of a patch is sized by kMaxAssemblyGrowth: no program may assemble to more
// bytes per serialized byte, and the costliest one (absolute addresses with ELF relocation
// entries) comes within one byte of it.
TEST(Assembly, GrowthPerSerializedByteIsBounded) {
  constexpr uint32_t kCount = 1000;
  EncodedProgram elf;  // absolute addresses, 8-byte relocation entries
  ASSERT_TRUE(elf.AppendElfRelocsOp() && elf.SetAbs32Target(0, 0));
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_TRUE(elf.AppendAbs32(0));
  EncodedProgram pe_pages;  // one absolute address per page: a block header each
  ASSERT_TRUE(pe_pages.AppendPeRelocsOp(ExecutableKind::WIN_32_X86) &&
              pe_pages.SetAbs32Target(0, 0));
  for (uint32_t i = 0; i < kCount; ++i)
    ASSERT_TRUE(pe_pages.AppendOrigin(i << 12) && pe_pages.AppendAbs32(0));
  EncodedProgram relative;
  ASSERT_TRUE(relative.SetRel32Target(0, 0));
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_TRUE(relative.AppendRel32(0));
  EncodedProgram copies;
  for (uint32_t i = 0; i < kCount; ++i)
    ASSERT_TRUE(copies.AppendCopy(1, reinterpret_cast<const uint8_t*>("x")));

  const struct {
    const char* why;
    const EncodedProgram& program;
    bool worst;
  } cases[] = {
      {"ELF absolute addresses", elf, true},
      {"PE absolute addresses on pages of their own", pe_pages, false},
      {"relative addresses", relative, false},
      {"copied bytes", copies, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SerializedProgram serialized(c.program);
    ByteSink assembled;
    ASSERT_EQ(Assemble(c.program, assembled), PatchStatus::Ok);
    const size_t serialized_length = serialized.bytes.length();
    EXPECT_LE(assembled.length(), kMaxAssemblyGrowth * serialized_length);
    if (c.worst) {
      EXPECT_GT(assembled.length(), (kMaxAssemblyGrowth - 1) * serialized_length);
    }
  }
}

// A container of one program of `copy_bytes` zero bytes (with `addresses` absolute addresses
// after a relocation table op, when given) whose diff makes `result` from nothing.
Bytes Container(size_t copy_bytes, size_t addresses, const Bytes& result) {
  EncodedProgram program;
  if (addresses > 0) {
    EXPECT_TRUE(program.AppendElfRelocsOp() && program.SetAbs32Target(0, 0));
    for (size_t i = 0; i < addresses; ++i) EXPECT_TRUE(program.AppendAbs32(0));
  }
  const Bytes zeros(copy_bytes, 0);
  if (copy_bytes > 0) {
    EXPECT_TRUE(program.AppendCopy(copy_bytes, zeros.data()));
  }
  ByteSinkSet program_streams;
  EXPECT_EQ(SerializeEncodedProgram(program, program_streams), PatchStatus::Ok);
  ByteSink program_bytes;
  EXPECT_TRUE(program_streams.SerializeTo(program_bytes));
  // The diff takes nothing from the assembly: all of `result` is extra bytes.
  Bytes diff = {0};
  Append(diff, Varint(static_cast<uint32_t>(result.size())));
  Bytes control = Varint(0);
  Append(control, Varint(2 * static_cast<uint32_t>(result.size())));
  Append(control, Varint(0));
  if (result.empty()) control.clear();
  Append(diff, Varint(static_cast<uint32_t>(control.size())));
  Append(diff, Varint(0));
  Append(diff, Varint(static_cast<uint32_t>(result.size())));
  Append(diff, control);
  Append(diff, result);
  const Bytes payload = StreamSet({ToBytes(program_bytes), diff});
  ByteSink out;
  EXPECT_TRUE(out.WriteVarUint32(kContainerMagic) &&
              out.WriteVarUint32(Checksum32(result.data(), result.size())) &&
              out.WriteVarUint32(static_cast<uint32_t>(PreprocessDirective::DisassembleAndDiff)) &&
              WriteLzma2Block(payload.data(), payload.size(), out));
  return ToBytes(out);
}

// Regression: a 14 KB container of one relocation table op and millions of absolute-address ops
// made the reader assemble 2.5 GB, for an empty result. The programs of a container are parts of
// the packed file: they may assemble to twice its length plus 1 MiB, no more.
TEST(ContainerPrograms, AssembleWithinWhatThePackedFileJustifies) {
  const size_t kSlack = size_t{1} << 20;
  const struct {
    const char* why;
    size_t copy_bytes;
    size_t addresses;
    size_t result_length;
    const char* refusal;  // nullptr: unpacks
  } cases[] = {
      {"an empty file's limit, reached", kSlack, 0, 0, nullptr},
      {"an empty file's limit, passed by a byte", kSlack + 1, 0, 0,
       "encoded program too large for the packed file"},
      {"a one-byte file's limit", kSlack + 2, 0, 1, nullptr},
      // 4 bytes per address fit, their 8-byte relocation entries do not.
      {"relocation entries beyond the limit", 0, kSlack / 8, 0, "could not assemble program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Bytes result(c.result_length, 'r');
    const Bytes container = Container(c.copy_bytes, c.addresses, result);
    CaptureLog log;
    ByteSink out;
    const bool ok = DecompressLzma2Container(container.data(), container.size(), out);
    if (c.refusal) {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(log.Has(LOG_ERROR, c.refusal)) << log.Dump();
    } else {
      EXPECT_TRUE(ok) << log.Dump();
      EXPECT_EQ(ToBytes(out), result);
    }
  }
}

TEST(BinaryDiffReader, GivesTheNewSizeBeforeTheOldDataExists) {
  const Bytes old_data = {'o', 'l', 'd', ' ', 'd', 'a', 't', 'a'};
  const Bytes new_data = {'n', 'e', 'w', ' ', 'd', 'a', 't', 'a', '!'};
  Bytes diff = Diff(old_data, new_data);
  diff.push_back(0x55);  // what follows the diff is left alone
  ByteSource diff_source(diff.data(), diff.size());
  BinaryDiffReader reader;
  ASSERT_TRUE(reader.Read(diff_source, false));
  EXPECT_EQ(reader.new_size(), new_data.size());
  EXPECT_EQ(diff_source.Remaining(), 1u);
  ByteSource old(old_data.data(), old_data.size());
  ByteSink out;
  ASSERT_TRUE(reader.Apply(old, out));
  EXPECT_EQ(ToBytes(out), new_data);
  EXPECT_FALSE(reader.Apply(old, out));  // the runs are used up
  EXPECT_EQ(ToBytes(out), new_data);
}

}  // namespace
}  // namespace velpatch
