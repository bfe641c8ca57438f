// Encoding, serialization and assembly of encoded programs.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "program/encoded_program.h"
#include "program/instruction_program.h"
#include "program/labels.h"
#include "program/relocation_tables.h"
#include "velpatch/streams.h"

namespace velpatch {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the sink's written bytes into a vector so that tests can compare output with EXPECT_EQ.
Bytes Contents(const ByteSink& sink) { return Bytes(sink.data(), sink.data() + sink.length()); }

// Assembles straight from the in-memory tables. A failed status is recorded without stopping the
// test, and whatever bytes were written are still returned.
Bytes AssembleOk(const EncodedProgram& program) {
  ByteSink out;
  EXPECT_EQ(Assemble(program, out), PatchStatus::Ok);
  return Contents(out);
}

// Assembles the program as patches are applied: serialized, then read where it lies.
PatchStatus AssembleSerialized(const EncodedProgram& program, ByteSink& out) {
  // Each stage depends on the one before: the streams are written, flattened into one buffer,
  // parsed, and then read back as a program.
  ByteSinkSet sinks;
  ByteSink buffer;
  ByteSourceSet sources;
  SerializedProgram read;
  // Any failure before assembly becomes ProgramReadFailed. Callers can then tell a rejected stream
  // apart from AssemblyFailed, which only Assemble itself reports.
  if (SerializeEncodedProgram(program, sinks) != PatchStatus::Ok || !sinks.SerializeTo(buffer) ||
      !sources.Parse(buffer.data(), buffer.length()) ||
      ReadSerializedProgram(sources, &read) != PatchStatus::Ok)
    return PatchStatus::ProgramReadFailed;
  // `buffer` is declared before `read` and lives until this call returns, so the read program can
  // still point into it while it is assembled.
  return Assemble(read, out, SIZE_MAX);
}

// The raw output pointer is handed to a unique_ptr so that no test leaks it. On failure the
// pointer is null, as UnassignedLabelFails checks.
std::unique_ptr<EncodedProgram> Encode(const InstructionProgram& program) {
  EncodedProgram* encoded = nullptr;
  EXPECT_EQ(EncodeProgram(program, &encoded), PatchStatus::Ok);
  return std::unique_ptr<EncodedProgram>(encoded);
}

// Trace: AA, BB and CC are three single emits that merge into one OpCopy of 3. The lone 01 between
// two origins stays OpCopy1. Then 02 and the two-byte run merge into a second OpCopy of 3.
TEST(EncodeProgram, MergesByteRunsIntoOneCopy) {
  InstructionProgram program(ExecutableKind::ELF_64_X64);
  const uint8_t run[] = {0xBB, 0xCC};
  ASSERT_TRUE(program.EmitByte(0xAA));
  ASSERT_TRUE(program.EmitByte(0xBB));
  ASSERT_TRUE(program.EmitByte(0xCC));
  ASSERT_TRUE(program.EmitOrigin(0x10));
  ASSERT_TRUE(program.EmitByte(0x01));  // alone: OpCopy1
  ASSERT_TRUE(program.EmitOrigin(0x20));
  ASSERT_TRUE(program.EmitByte(0x02));
  ASSERT_TRUE(program.EmitBytes(run, 2));  // joins the single byte before it
  auto encoded = Encode(program);
  EXPECT_EQ(encoded->ops, (std::vector<uint32_t>{OpCopy, OpOrigin, OpCopy1, OpOrigin, OpCopy}));
  // OpCopy1 adds no entry here, so there are two counts for three copy ops.
  EXPECT_EQ(encoded->copy_counts, (std::vector<uint32_t>{3, 3}));
  // The byte of the OpCopy1 still goes into copy_bytes, in op order between the two runs.
  EXPECT_EQ(encoded->copy_bytes, (Bytes{0xAA, 0xBB, 0xCC, 0x01, 0x02, 0xBB, 0xCC}));
  EXPECT_EQ(encoded->origins, (std::vector<uint32_t>{0x10, 0x20}));
}

TEST(EncodeProgram, ReferencesUseLabelIndexesAndTargetTables) {
  InstructionProgram program(ExecutableKind::EXE_ELF_32_X86);
  program.set_image_base(0x1234);
  ASSERT_TRUE(program.EmitRel32(0x3000));
  ASSERT_TRUE(program.EmitAbs32(0x500));
  ASSERT_TRUE(program.EmitRel32(0x1000));
  ASSERT_TRUE(program.EmitElfRelocs());
  ASSERT_TRUE(program.EmitRel32(0x3000));
  // Labels must be resolved and numbered before encoding; without either step, EncodeProgram fails
  // (see UnassignedLabelFails).
  ASSERT_TRUE(program.ResolveLabels());
  AssignLabelIndexes(program);
  auto encoded = Encode(program);
  EXPECT_EQ(encoded->image_base, 0x1234u);
  EXPECT_EQ(encoded->ops,
            (std::vector<uint32_t>{OpRel32, OpAbs32, OpRel32, OpMakeElfRelocs, OpRel32}));
  // Labels are numbered in address order, so 0x1000 is index 0 and 0x3000 is index 1. The three
  // rel32 references to 0x3000, 0x1000 and 0x3000 therefore give 1, 0, 1.
  EXPECT_EQ(encoded->rel32_indexes, (std::vector<uint32_t>{1, 0, 1}));
  EXPECT_EQ(encoded->abs32_indexes, (std::vector<uint32_t>{0}));
  // The target table is indexed by label index, not by reference order.
  EXPECT_EQ(encoded->rel32_rvas, (std::vector<uint32_t>{0x1000, 0x3000}));
  EXPECT_EQ(encoded->abs32_rvas, (std::vector<uint32_t>{0x500}));
}

// Every kind of instruction whose bytes or tables the streams carry, single bytes and runs
// that merge included: written straight from the instructions, the streams are those of the
// encoded program.
TEST(SerializeInstructionProgram, WritesTheEncodedProgramsStreams) {
  const uint8_t run[] = {0xBB, 0xCC, 0xDD};
  InstructionProgram program(ExecutableKind::EXE_ELF_32_X86);
  program.set_image_base(0x8000);
  ASSERT_TRUE(program.EmitByte(0x7F));  // a single byte alone: OpCopy1
  ASSERT_TRUE(program.EmitOrigin(0x1000));
  ASSERT_TRUE(program.EmitByte(0xAA));
  ASSERT_TRUE(program.EmitBytes(run, 3));
  ASSERT_TRUE(program.EmitRel32(0x3000));
  ASSERT_TRUE(program.EmitByte(0x01));
  ASSERT_TRUE(program.EmitAbs32(0x500));
  ASSERT_TRUE(program.EmitElfRelocs());
  ASSERT_TRUE(program.EmitBytes(run + 1, 2));
  ASSERT_TRUE(program.EmitRel32(0x1000));
  ASSERT_TRUE(program.ResolveLabels());
  AssignLabelIndexes(program);

  auto encoded = Encode(program);
  // 0x7F stands alone and is OpCopy1. AA joins the three-byte run to make a copy of 4. The 01
  // between two references is another OpCopy1. The last two-byte run is a copy of 2.
  EXPECT_EQ(encoded->ops, (std::vector<uint32_t>{OpCopy1, OpOrigin, OpCopy, OpRel32, OpCopy1,
                                                 OpAbs32, OpMakeElfRelocs, OpCopy, OpRel32}));
  EXPECT_EQ(encoded->copy_counts, (std::vector<uint32_t>{4, 2}));
  ByteSinkSet via_encoded, direct;
  ASSERT_EQ(SerializeEncodedProgram(*encoded, via_encoded), PatchStatus::Ok);
  ASSERT_EQ(SerializeInstructionProgram(program, direct), PatchStatus::Ok);
  // The leading 8 is the number of copy bytes that follow: the bytes of every copy op and every
  // OpCopy1, in program order.
  EXPECT_EQ(Contents(direct.stream(2)),
            (Bytes{8, 0x7F, 0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0xCC, 0xDD}));
  for (size_t i = 0; i < kMaxStreams; ++i)
    EXPECT_EQ(Contents(direct.stream(i)), Contents(via_encoded.stream(i))) << "stream " << i;

  // This program has labels resolved but never numbered, so its reference has no index to write
  // and serialization must fail.
  InstructionProgram unassigned(ExecutableKind::ELF_64_X64);
  ASSERT_TRUE(unassigned.EmitRel32(0x3000));
  ASSERT_TRUE(unassigned.ResolveLabels());
  ByteSinkSet streams;
  EXPECT_EQ(SerializeInstructionProgram(unassigned, streams), PatchStatus::GeneralError);
}

// A program used up by its serialization gives its instructions' pages back during the walk
// that writes the streams: they are the same streams.
TEST(SerializeInstructionProgram, UsedUpProgramGivesTheSameStreams) {
  // Builds a fresh, identical program on each call, so that one copy can be kept and the other
  // used up.
  auto make = [] {
    auto program = std::make_unique<InstructionProgram>(ExecutableKind::ELF_64_X64);
    for (uint32_t i = 0; i < 400000; ++i) {  // 8.5 MB of instructions
      EXPECT_TRUE(program->EmitByte(static_cast<uint8_t>(i)));
      if (i % 3 == 0) {
        // Targets are 0x1000 + (i % 977) * 16. At most 977 distinct labels are therefore shared by
        // about 133,000 references.
        EXPECT_TRUE(program->EmitRel32(0x1000 + i % 977 * 16));
      }
    }
    EXPECT_TRUE(program->ResolveLabels());
    AssignLabelIndexes(*program);
    return program;
  };
  const auto kept = make();
  ByteSinkSet from_kept, from_used_up;
  ASSERT_EQ(SerializeInstructionProgram(*kept, from_kept), PatchStatus::Ok);
  // The temporary unique_ptr from make() chooses the overload that takes the program over. This
  // call is the one that uses it up.
  ASSERT_EQ(SerializeInstructionProgram(make(), from_used_up), PatchStatus::Ok);
  for (size_t i = 0; i < kMaxStreams; ++i)
    EXPECT_EQ(Contents(from_used_up.stream(i)), Contents(from_kept.stream(i))) << "stream " << i;
}

TEST(EncodeProgram, PeTableOpFollowsTheProgramKind) {
  const struct {
    ExecutableKind kind;
    uint32_t op;
  } cases[] = {{ExecutableKind::WIN_32_X86, OpMakePeRelocs},
               {ExecutableKind::WIN_32_X64, OpMakePe64Relocs}};
  for (const auto& c : cases) {
    InstructionProgram program(c.kind);
    // The same EmitPeRelocs call becomes a different op depending only on the kind the program was
    // built with.
    ASSERT_TRUE(program.EmitPeRelocs());
    EXPECT_EQ(Encode(program)->ops, std::vector<uint32_t>{c.op});
  }
}

// A reference without a label (not resolved) or with a label without an index.
TEST(EncodeProgram, UnassignedLabelFails) {
  // Unresolved, the reference has no label. Resolved but never passed to AssignLabelIndexes, its
  // label has no index.
  for (const bool resolved : {false, true}) {
    InstructionProgram program(ExecutableKind::ELF_64_X64);
    ASSERT_TRUE(program.EmitRel32(0x3000));
    if (resolved) {
      ASSERT_TRUE(program.ResolveLabels());
    }
    // The pointer is set to a non-null value that is never dereferenced. The check below then
    // proves that EncodeProgram writes nullptr on failure and does not leave the output untouched.
    EncodedProgram* encoded = reinterpret_cast<EncodedProgram*>(1);
    EXPECT_EQ(EncodeProgram(program, &encoded), PatchStatus::GeneralError) << resolved;
    EXPECT_EQ(encoded, nullptr);
  }
}

TEST(EncodedProgram, UndefinedTargetsTakeThePreviousEntry) {
  EncodedProgram program;
  // Indexes 0 and 2 are never set, so they are left for FinishTargetTables to fill.
  ASSERT_TRUE(program.SetRel32Target(1, 0x100));
  ASSERT_TRUE(program.SetRel32Target(3, 0x300));
  ASSERT_TRUE(program.SetAbs32Target(2, 0x50));
  // The unassigned index cannot be used as a table slot, so setting it is rejected.
  EXPECT_FALSE(program.SetAbs32Target(kUnassignedLabelIndex, 0x50));
  program.FinishTargetTables();
  // Index 0 has no entry before it and gets 0. Index 2 copies 0x100 from index 1.
  EXPECT_EQ(program.rel32_rvas, (std::vector<uint32_t>{0, 0x100, 0x100, 0x300}));
  EXPECT_EQ(program.abs32_rvas, (std::vector<uint32_t>{0, 0, 0x50}));
}

TEST(Assemble, Rel32IsRelativeToTheEndOfTheDisplacement) {
  EncodedProgram program;
  ASSERT_TRUE(program.AppendOrigin(0x1000));
  // The rel32 sits at RVA 0x1000, set by the origin. Its four bytes end at 0x1004, so the value is
  // 0x2000 - 0x1004 = 0xFFC, written little-endian.
  ASSERT_TRUE(program.AppendRel32(0));
  ASSERT_TRUE(program.SetRel32Target(0, 0x2000));
  EXPECT_EQ(AssembleOk(program), (Bytes{0xFC, 0x0F, 0x00, 0x00}));
}

TEST(Assemble, Abs32AddsTheLowHalfOfTheImageBase) {
  EncodedProgram program;
  // The high 32 bits are set on purpose: only 0x1000'0000 reaches the output. Added to 0x2345 this
  // gives 0x1000'2345, written little-endian.
  program.image_base = 0x1'1000'0000ULL;
  ASSERT_TRUE(program.AppendAbs32(0));
  ASSERT_TRUE(program.SetAbs32Target(0, 0x2345));
  EXPECT_EQ(AssembleOk(program), (Bytes{0x45, 0x23, 0x00, 0x10}));
}

// Thumb branches of class 2 (16-bit B) are written as their full halfword.
TEST(Assemble, ArmBranchesAreWrittenAsTheyLieInMemory) {
  const struct {
    uint16_t op;
    uint32_t at, target;
    Bytes bytes;
  } cases[] = {
      {0x10D0, 0x100, 0xF0, {0xF6, 0xD0}},                    // beq (16-bit)
      {0x201C, 0x100, 0x120, {0x0E, 0xE0}},                   // b (16-bit)
      {0x30EB, 0x1000, 0x2000, {0xFE, 0x03, 0x00, 0xEB}},     // ARM bl
      {0x44F7, 0x8000, 0x8100, {0x00, 0xF0, 0x7E, 0xF8}},     // Thumb bl
      {0x5000, 0x1000, 0x1800, {0x00, 0xF0, 0xFE, 0x83}},     // beq.w
  };
  for (const auto& c : cases) {
    EncodedProgram program;
    ASSERT_TRUE(program.AppendOrigin(c.at));
    // Label index 0 refers to the target set on the next line.
    ASSERT_TRUE(program.AppendRel32Arm(c.op, 0));
    ASSERT_TRUE(program.SetRel32Target(0, c.target));
    EXPECT_EQ(AssembleOk(program), c.bytes) << std::hex << c.op;
  }
}

// Each row breaks one table of an otherwise valid program (origin, copy of 2, rel32, abs32),
// assembled from memory and from its serialized form.
TEST(Assemble, InconsistentTablesFail) {
  // Break is a plain function pointer, which the captureless lambdas below convert to. In the "ARM
  // op of class 6" row, the class is op >> 12.
  const struct {
    const char* what;
    void (*Break)(EncodedProgram&);
  } cases[] = {
      {"copy bytes left over", [](EncodedProgram& p) { p.copy_bytes.push_back(9); }},
      {"copy bytes missing", [](EncodedProgram& p) { p.copy_bytes.pop_back(); }},
      {"copy count left over", [](EncodedProgram& p) { p.copy_counts.push_back(1); }},
      {"copy count missing", [](EncodedProgram& p) { p.copy_counts.clear(); }},
      {"origin missing", [](EncodedProgram& p) { p.origins.clear(); }},
      {"rel32 index left over", [](EncodedProgram& p) { p.rel32_indexes.push_back(0); }},
      {"rel32 index out of range", [](EncodedProgram& p) { p.rel32_indexes[0] = 1; }},
      {"abs32 index left over", [](EncodedProgram& p) { p.abs32_indexes.push_back(0); }},
      {"abs32 index out of range", [](EncodedProgram& p) { p.abs32_indexes[0] = 7; }},
      {"unknown op", [](EncodedProgram& p) { p.ops.push_back(9); }},
      {"ARM op of class 6", [](EncodedProgram& p) { p.ops.push_back(0x6000); }},
      {"two ELF tables", [](EncodedProgram& p) { p.ops.insert(p.ops.end(), 2, OpMakeElfRelocs); }},
      {"two PE tables", [](EncodedProgram& p) { p.ops.insert(p.ops.end(), 2, OpMakePeRelocs); }},
  };
  // Each row builds a fresh program, so a row's break never carries over into the next row.
  for (const auto& c : cases) {
    EncodedProgram program;
    const uint8_t two[] = {1, 2};
    ASSERT_TRUE(program.AppendOrigin(0x100));
    ASSERT_TRUE(program.AppendCopy(2, two));
    ASSERT_TRUE(program.AppendRel32(0));
    ASSERT_TRUE(program.AppendAbs32(0));
    ASSERT_TRUE(program.SetRel32Target(0, 0x200));
    ASSERT_TRUE(program.SetAbs32Target(0, 0x300));
    {
      // The unbroken program is checked first, both ways and for identical bytes, so a failure
      // after Break can only come from that row's change.
      ByteSink out, from_serialized;
      ASSERT_EQ(Assemble(program, out), PatchStatus::Ok) << "unbroken, for " << c.what;
      ASSERT_EQ(AssembleSerialized(program, from_serialized), PatchStatus::Ok) << c.what;
      EXPECT_EQ(Contents(from_serialized), Contents(out)) << c.what;
    }
    c.Break(program);
    ByteSink out, from_serialized;
    EXPECT_EQ(Assemble(program, out), PatchStatus::AssemblyFailed) << c.what;
    // The serialized path must also report AssemblyFailed and not ProgramReadFailed. Reading
    // accepts these tables, and only assembly rejects them.
    EXPECT_EQ(AssembleSerialized(program, from_serialized), PatchStatus::AssemblyFailed)
        << c.what << ", serialized";
  }
}

TEST(Assemble, UnusedOriginsAreAllowed) {
  EncodedProgram program;
  const uint8_t byte = 7;
  ASSERT_TRUE(program.AppendCopy(1, &byte));
  // This origin is pushed with no OpOrigin to use it. Unlike leftover copy counts or bytes, it
  // does not make assembly fail.
  program.origins.push_back(0x4000);
  EXPECT_EQ(AssembleOk(program), Bytes{7});
}

// A serialized program that lies in a buffer of the caller's own may have its pages given back
// as assembly reads them: the executable is the same, and the copy bytes read as zeros after.
// Kept, the buffer is left as it was.
TEST(Assemble, GivesBackReadStreamPagesOnlyWhenAsked) {
  // 8 MiB of data, so the streams span many pages. At the middle offset (4 MiB) the byte is
  // 4194304 * 7 + 1 mod 256 = 1, which is nonzero, so reading 0 there later shows a page was given
  // back.
  Bytes bytes(size_t{8} << 20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  EncodedProgram program;
  // 8192 copies of 1024 bytes, each preceded by an origin, giving an output of exactly the 8 MiB
  // input.
  for (uint32_t at = 0; at < bytes.size(); at += 1024) {  // an origin keeps copies apart
    ASSERT_TRUE(program.AppendOrigin(at));
    ASSERT_TRUE(program.AppendCopy(1024, bytes.data() + at));
  }
  // Each pass serializes into its own new buffer, so giving pages back in the first pass cannot
  // affect the Keep pass.
  for (const StreamPages pages : {StreamPages::GiveBack, StreamPages::Keep}) {
    ByteSinkSet sinks;
    ByteSink buffer;
    ByteSourceSet sources;
    SerializedProgram read;
    ASSERT_EQ(SerializeEncodedProgram(program, sinks), PatchStatus::Ok);
    ASSERT_TRUE(sinks.SerializeTo(buffer));
    // A snapshot taken before assembly, compared after the Keep pass to show the buffer was not
    // touched.
    const Bytes serialized = Contents(buffer);
    ASSERT_TRUE(sources.Parse(buffer.data(), buffer.length()));
    ASSERT_EQ(ReadSerializedProgram(sources, &read), PatchStatus::Ok);
    ByteSink out;
    // Both modes must assemble to the same executable; only what happens to the read buffer
    // differs.
    ASSERT_EQ(Assemble(read, out, SIZE_MAX, pages), PatchStatus::Ok);
    EXPECT_EQ(Contents(out), bytes);
    const size_t middle = bytes.size() / 2;
    if (pages == StreamPages::GiveBack) {
      EXPECT_EQ(read.copy_bytes.current()[middle], 0);
    } else {
      EXPECT_EQ(Contents(buffer), serialized);
    }
  }
}

// A table op, then absolute addresses at `positions` (written in that order), then a tail.
// The table comes out first, where its op stood.
EncodedProgram ProgramWithTable(const std::vector<uint32_t>& positions, uint32_t table_op) {
  EncodedProgram program;
  const uint8_t tail[] = {0xEE, 0xFF};
  // Label 0 targets RVA 0 and the image base is 0, so every abs32 writes four zero bytes and only
  // the table's bytes are of interest.
  EXPECT_TRUE(program.SetAbs32Target(0, 0));
  // The op is pushed directly, ahead of every reference, so the table is written at output offset
  // 0.
  program.ops.push_back(table_op);
  for (uint32_t position : positions) {
    // Origins set the RVA recorded for the next reference, not its place in the output. The output
    // stays contiguous.
    EXPECT_TRUE(program.AppendOrigin(position));
    EXPECT_TRUE(program.AppendAbs32(0));
  }
  EXPECT_TRUE(program.AppendCopy(2, tail));
  return program;
}

TEST(Assemble, PeTableGroupsPagesAndPadsBlocks) {
  // 0x1004 and 0x1008 share page 0x1000, giving a block of 8 header bytes plus 2 two-byte entries,
  // 12 in all. Each entry holds type 3 in its high four bits and the page offset below. Page
  // 0x3000 has one entry, and a zero entry pads the block to 12.
  const Bytes out = AssembleOk(ProgramWithTable({0x1004, 0x1008, 0x3000}, OpMakePeRelocs));
  const Bytes table = {0x00, 0x10, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00,  // page 0x1000, size 12
                       0x04, 0x30, 0x08, 0x30,                          // 3004 3008
                       0x00, 0x30, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00,  // page 0x3000, size 12
                       0x00, 0x30, 0x00, 0x00};                         // 3000, padding
  // 12 is the three four-byte abs32 values; 2 is the tail.
  ASSERT_EQ(out.size(), 12 + table.size() + 2);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + table.size()), table);
  EXPECT_EQ(Bytes(out.end() - 2, out.end()), (Bytes{0xEE, 0xFF}));
}

TEST(Assemble, Pe64TableUsesType10) {
  const Bytes out = AssembleOk(ProgramWithTable({0x2010}, OpMakePe64Relocs));
  // Header for page 0x2000 with size 12, then 0xA010: type 10 in the high four bits and offset
  // 0x10, then a zero padding entry.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 12),
            (Bytes{0x00, 0x20, 0, 0, 0x0C, 0, 0, 0, 0x10, 0xA0, 0, 0}));
}

TEST(Assemble, ElfTableSortsAllButTheLastPosition) {
  // Positions are written as 0x2000, 0x1000, 0x3000, 0x1800. The first three come out sorted and
  // 0x1800 stays last. Each 8-byte entry is the position followed by type 8.
  const Bytes out = AssembleOk(ProgramWithTable({0x2000, 0x1000, 0x3000, 0x1800}, OpMakeElfRelocs));
  const Bytes entries = {0x00, 0x10, 0, 0, 8, 0, 0, 0,   0x00, 0x20, 0, 0, 8, 0, 0, 0,
                         0x00, 0x30, 0, 0, 8, 0, 0, 0,   0x00, 0x18, 0, 0, 8, 0, 0, 0};
  EXPECT_EQ(Bytes(out.begin(), out.begin() + entries.size()), entries);
}

TEST(Assemble, ElfArmTableUsesType23) {
  const Bytes out = AssembleOk(ProgramWithTable({0x40}, OpMakeElfArmRelocs));
  // One 8-byte entry: position 0x40, then type 23 where the ELF table above used 8.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), (Bytes{0x40, 0, 0, 0, 23, 0, 0, 0}));
}

// A page holds at most 4096 entries, the padding entry included; more must not overrun.
TEST(RelocationTables, PeBlockLimit) {
  const struct {
    size_t count;
    bool ok;
  } cases[] = {{4095, true}, {4096, true}, {4097, false}};
  for (const auto& c : cases) {
    std::vector<uint32_t> positions(c.count, 0x5000);
    ByteSink out;
    EXPECT_EQ(WritePeRelocationTable(positions, kPeRelocHighLow, out), c.ok) << c.count;
    // A rejected table writes nothing at all, not a partial block.
    EXPECT_EQ(out.length(), c.ok ? 8 + 2 * 4096 : 0u) << c.count;
  }
}

std::unique_ptr<EncodedProgram> SampleProgram() {
  std::unique_ptr<EncodedProgram> program(new EncodedProgram);
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  // The high bits are set so that the round trip can show they are dropped.
  program->image_base = 0xABCD'0000'1000ULL;
  EXPECT_TRUE(program->AppendOrigin(0x1000));
  EXPECT_TRUE(program->AppendCopy(5, bytes));
  // Rel32 index 1 here and the ARM branch's index 0 give both table entries a reference.
  EXPECT_TRUE(program->AppendRel32(1));
  EXPECT_TRUE(program->AppendAbs32(0));
  EXPECT_TRUE(program->AppendRel32Arm(0x44F7, 0));
  EXPECT_TRUE(program->AppendPeRelocsOp(ExecutableKind::WIN_32_X86));
  EXPECT_TRUE(program->AppendCopy(1, bytes));
  EXPECT_TRUE(program->SetRel32Target(0, 0x3000));
  // 0x2000 - 0x3000 wraps to 0xFFFFF000 in the delta-coded table.
  EXPECT_TRUE(program->SetRel32Target(1, 0x2000));  // a negative delta
  EXPECT_TRUE(program->SetAbs32Target(0, 0x10));
  return program;
}

TEST(SerializeEncodedProgram, StreamLayout) {
  auto program = SampleProgram();
  ByteSinkSet sinks;
  ASSERT_EQ(SerializeEncodedProgram(*program, sinks), PatchStatus::Ok);
  // image base 0x1000 (low half), one origin 0x1000
  EXPECT_EQ(Contents(sinks.stream(0)), (Bytes{0x80, 0x20, 0x01, 0x80, 0x20}));
  // 6 copy bytes in all: the five bytes of the first copy and the single byte of the second.
  EXPECT_EQ(Contents(sinks.stream(2)), (Bytes{6, 1, 2, 3, 4, 5, 1}));
  // rel32 RVAs 0x3000, 0x2000 as deltas: 0x3000, 0xFFFFF000
  EXPECT_EQ(Contents(sinks.stream(6)), (Bytes{2, 0x80, 0x60, 0x80, 0xE0, 0xFF, 0xFF, 0x0F}));
  EXPECT_EQ(Contents(sinks.stream(7)), (Bytes{1, 5}));
  EXPECT_EQ(sinks.stream(8).length(), 0u);
  EXPECT_EQ(sinks.stream(9).length(), 0u);
}

TEST(SerializeEncodedProgram, RoundTripKeepsEveryTable) {
  auto program = SampleProgram();
  ByteSinkSet sinks;
  ByteSink buffer;
  ASSERT_EQ(SerializeEncodedProgram(*program, sinks), PatchStatus::Ok);
  ASSERT_TRUE(sinks.SerializeTo(buffer));
  ByteSourceSet sources;
  ASSERT_TRUE(sources.Parse(buffer.data(), buffer.length()));
  EncodedProgram* raw = nullptr;
  ASSERT_EQ(DeserializeEncodedProgram(sources, &raw), PatchStatus::Ok);
  std::unique_ptr<EncodedProgram> read(raw);
  // 0xABCD'0000'1000 keeps only its low 32 bits, 0x1000.
  EXPECT_EQ(read->image_base, 0x1000u);  // only the low half travels
  EXPECT_EQ(read->ops, program->ops);
  EXPECT_EQ(read->origins, program->origins);
  EXPECT_EQ(read->copy_counts, program->copy_counts);
  EXPECT_EQ(read->copy_bytes, program->copy_bytes);
  EXPECT_EQ(read->rel32_indexes, program->rel32_indexes);
  EXPECT_EQ(read->abs32_indexes, program->abs32_indexes);
  EXPECT_EQ(read->rel32_rvas, program->rel32_rvas);
  EXPECT_EQ(read->abs32_rvas, program->abs32_rvas);
}

// Serialized sample program, then one stream damaged per row.
TEST(DeserializeEncodedProgram, RejectsDamagedStreams) {
  const struct {
    const char* what;
    size_t stream;
    Bytes replacement;  // the stream's new contents
  } cases[] = {
      {"ops stream empty", 1, {}},
      {"ops count beyond the data", 1, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0}},
      {"copy bytes shorter than their length", 2, {6, 1, 2}},
      {"copy bytes longer than their length", 2, {1, 1, 2}},
      {"unconsumed byte in stream 8", 8, {0}},
      {"truncated varint in stream 7", 7, {1, 0x80}},
      {"rel32 RVA count too large", 6, {3, 1, 1}},
  };
  for (const auto& c : cases) {
    auto program = SampleProgram();
    ByteSinkSet sinks;
    ASSERT_EQ(SerializeEncodedProgram(*program, sinks), PatchStatus::Ok);
    // Release empties the stream, so the Write that follows replaces its contents rather than
    // appending to them.
    sinks.stream(c.stream).Release();
    ASSERT_TRUE(sinks.stream(c.stream).Write(c.replacement.data(), c.replacement.size()));
    ByteSink buffer;
    ASSERT_TRUE(sinks.SerializeTo(buffer));
    ByteSourceSet sources;
    ASSERT_TRUE(sources.Parse(buffer.data(), buffer.length()));
    // A non-null value that is never dereferenced. The check below then proves the output is reset
    // to nullptr on rejection.
    EncodedProgram* read = reinterpret_cast<EncodedProgram*>(1);
    EXPECT_EQ(DeserializeEncodedProgram(sources, &read), PatchStatus::ProgramReadFailed) << c.what;
    EXPECT_EQ(read, nullptr) << c.what;
  }
}

TEST(DeserializeEncodedProgram, NeedsNineStreams) {
  auto program = SampleProgram();
  ByteSinkSet sinks;
  ASSERT_EQ(SerializeEncodedProgram(*program, sinks), PatchStatus::Ok);
  // Only the first eight streams are written. Stream 8, the ninth, is missing from the parsed set.
  sinks.set_count(8);
  ByteSink buffer;
  ASSERT_TRUE(sinks.SerializeTo(buffer));
  ByteSourceSet sources;
  ASSERT_TRUE(sources.Parse(buffer.data(), buffer.length()));
  EncodedProgram* read = nullptr;
  EXPECT_EQ(DeserializeEncodedProgram(sources, &read), PatchStatus::ProgramReadFailed);
}

}  // namespace
}  // namespace velpatch
