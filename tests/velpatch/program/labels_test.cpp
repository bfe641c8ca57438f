// Label index assignment, trimming and completion.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "program/encoded_program.h"
#include "program/instruction_program.h"
#include "program/label_matching.h"
#include "program/labels.h"

namespace velpatch {
namespace {

std::map<uint32_t, uint32_t> Indexes(const LabelTable& labels) {
  std::map<uint32_t, uint32_t> result;
  for (const Label& label : labels)
    result[label.rva] = label.index;
  return result;
}

// Every reference points at the label of its own target, in the table of its class.
void ExpectReferencesResolved(InstructionProgram& program) {
  for (const Instruction& insn : program.instructions()) {
    if (insn.kind != InstructionKind::Rel32 && insn.kind != InstructionKind::Abs32 &&
        insn.kind != InstructionKind::Rel32Arm)
      continue;
    LabelTable& table =
        insn.kind == InstructionKind::Abs32 ? program.abs32_labels() : program.rel32_labels();
    const Label* label = program.label(insn);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label, table.Find(program.target(insn)));
    EXPECT_EQ(label->rva, program.target(insn));
  }
}

TEST(ResolveLabels, OneLabelPerTargetCountingItsReferences) {
  InstructionProgram program(ExecutableKind::EXE_ELF_32_X86);
  for (uint32_t rva : {0x3000u, 0x1000u, 0x2000u, 0x1000u})
    ASSERT_TRUE(program.EmitRel32(rva));
  ASSERT_TRUE(program.EmitAbs32(0x9000));
  ASSERT_TRUE(program.EmitAbs32(0x1000));  // the same RVA as a rel32 target: its own table
  EXPECT_TRUE(program.rel32_labels().empty());
  ASSERT_TRUE(program.ResolveLabels());
  std::vector<std::pair<uint32_t, int32_t>> rel32, abs32;
  for (const Label& label : program.rel32_labels()) rel32.push_back({label.rva, label.count});
  for (const Label& label : program.abs32_labels()) abs32.push_back({label.rva, label.count});
  EXPECT_EQ(rel32, (std::vector<std::pair<uint32_t, int32_t>>{{0x1000, 2}, {0x2000, 1}, {0x3000, 1}}));
  EXPECT_EQ(abs32, (std::vector<std::pair<uint32_t, int32_t>>{{0x1000, 1}, {0x9000, 1}}));
  EXPECT_EQ(program.rel32_labels().Find(0x1800), nullptr);
  ExpectReferencesResolved(program);

  // A reference emitted into a resolved program turns its class back into target RVAs (the
  // other class stays resolved); resolving again makes the tables anew.
  ASSERT_TRUE(program.EmitRel32(0x1800));
  EXPECT_TRUE(program.rel32_labels().empty());
  std::vector<uint32_t> targets;
  for (const Instruction& insn : program.instructions()) {
    if (insn.kind == InstructionKind::Rel32) {
      EXPECT_EQ(program.label(insn), nullptr);
    } else {
      EXPECT_NE(program.label(insn), nullptr);
    }
    targets.push_back(program.target(insn));
  }
  EXPECT_EQ(targets, (std::vector<uint32_t>{0x3000, 0x1000, 0x2000, 0x1000, 0x9000, 0x1000, 0x1800}));
  ASSERT_TRUE(program.ResolveLabels());
  EXPECT_EQ(program.rel32_labels().size(), 4u);
  EXPECT_EQ(program.rel32_labels().Find(0x1000)->count, 2);
  ExpectReferencesResolved(program);
}

TEST(AssignLabelIndexes, NumbersEachTableInAddressOrder) {
  InstructionProgram program(ExecutableKind::EXE_ELF_32_X86);
  for (uint32_t rva : {0x3000u, 0x1000u, 0x2000u, 0x1000u})
    ASSERT_TRUE(program.EmitRel32(rva));
  ASSERT_TRUE(program.EmitAbs32(0x9000));
  ASSERT_TRUE(program.EmitAbs32(0x8000));
  ASSERT_TRUE(program.ResolveLabels());
  AssignLabelIndexes(program);
  EXPECT_EQ(Indexes(program.rel32_labels()),
            (std::map<uint32_t, uint32_t>{{0x1000, 0}, {0x2000, 1}, {0x3000, 2}}));
  EXPECT_EQ(Indexes(program.abs32_labels()), (std::map<uint32_t, uint32_t>{{0x8000, 0}, {0x9000, 1}}));

  UnassignLabelIndexes(program);
  for (const Label& label : program.rel32_labels())
    EXPECT_EQ(label.index, kUnassignedLabelIndex);
  for (const Label& label : program.abs32_labels())
    EXPECT_EQ(label.index, kUnassignedLabelIndex);
}

TEST(TrimLabels, LeavesNonArmProgramsAlone) {
  InstructionProgram program(ExecutableKind::ELF_64_X64);
  ASSERT_TRUE(program.EmitRel32(0x1000));
  ASSERT_TRUE(program.ResolveLabels());
  EXPECT_TRUE(TrimLabels(program));
  EXPECT_EQ(program.rel32_labels().size(), 1u);
  EXPECT_EQ(program.instructions()[0].kind, InstructionKind::Rel32);
}

// A label with exactly five references goes, one with six stays; every label left keeps its
// index (encoded programs have a gap where a label went).
TEST(TrimLabels, ArmLabelsWithFewReferencesBecomeBytes) {
  InstructionProgram program(ExecutableKind::ELF_32_ARM);
  const uint8_t branch[4] = {0x00, 0xF0, 0x7E, 0xF8};
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(program.EmitRel32Arm(0x44F7, branch, 4, 0x5000));
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(program.EmitRel32Arm(0x44F7, branch, 4, 0x6000));
  ASSERT_TRUE(program.EmitAbs32(0x7000));
  ASSERT_TRUE(program.ResolveLabels());
  AssignLabelIndexes(program);
  ASSERT_TRUE(TrimLabels(program));

  EXPECT_EQ(program.rel32_labels().Find(0x5000), nullptr);
  ASSERT_NE(program.rel32_labels().Find(0x6000), nullptr);
  EXPECT_EQ(program.rel32_labels().Find(0x6000)->count, 6);
  EXPECT_EQ(Indexes(program.rel32_labels()), (std::map<uint32_t, uint32_t>{{0x6000, 1}}));
  EXPECT_EQ(Indexes(program.abs32_labels()), (std::map<uint32_t, uint32_t>{{0x7000, 0}}));
  for (size_t i = 0; i < 5; ++i) {
    const Instruction& insn = program.instructions()[i];
    EXPECT_EQ(insn.kind, InstructionKind::Bytes);
    EXPECT_EQ(insn.bytes, branch);
    EXPECT_EQ(insn.value, 4u);
    EXPECT_EQ(program.label(insn), nullptr);
  }
  EXPECT_EQ(program.instructions()[5].kind, InstructionKind::Rel32Arm);
  ExpectReferencesResolved(program);
}

TEST(TrimLabels, BranchWithoutSizeFails) {
  InstructionProgram program(ExecutableKind::ELF_32_ARM);
  const uint8_t branch[2] = {0xF6, 0xD0};
  ASSERT_TRUE(program.EmitRel32Arm(0x10D0, branch, 0, 0x5000));
  ASSERT_TRUE(program.ResolveLabels());
  EXPECT_FALSE(TrimLabels(program));
}

// Rows: label RVAs in order with their pre-assigned index (or unassigned), and the expected
// indexes afterwards, worked out by hand from the three passes.
TEST(AssignRemainingLabelIndexes, CompletesAroundPreassignedIndexes) {
  const uint32_t U = kUnassignedLabelIndex;
  const struct {
    const char* what;
    std::vector<uint32_t> before;
    std::vector<uint32_t> after;
  } cases[] = {
      // A < B < C, B = 0: forward gives C 1 (A's 0 is taken), backward skips A, infill A = 2.
      {"middle label pre-assigned 0", {U, 0, U}, {2, 0, 1}},
      {"nothing pre-assigned", {U, U, U}, {0, 1, 2}},
      {"everything pre-assigned", {2, 0, 1}, {2, 0, 1}},
      // Forward: L2 = 4 after L1 = 3. Backward: L3 skipped (L4 is 0), L0 = 2. Infill: L3 = 1.
      {"two pre-assigned", {U, 3, U, U, 0}, {2, 3, 4, 1, 0}},
      // Pre-assigned beyond the label count grows the pool to 8: forward L0 = 0, L2's 8 is
      // past the pool; backward L3's 7 is taken; infill L2 = 1, L3 = 2.
      {"index beyond the count", {U, 7, U, U}, {0, 7, 1, 2}},
  };
  for (const auto& c : cases) {
    InstructionProgram program(ExecutableKind::ELF_64_X64);
    for (size_t i = 0; i < c.before.size(); ++i) {
      ASSERT_TRUE(program.EmitRel32(0x1000 * uint32_t(i + 1)));
    }
    ASSERT_TRUE(program.ResolveLabels());
    for (size_t i = 0; i < c.before.size(); ++i)
      program.rel32_labels().Find(0x1000 * uint32_t(i + 1))->index = c.before[i];
    ASSERT_TRUE(AssignRemainingLabelIndexes(program));
    std::vector<uint32_t> after;
    for (const Label& label : program.rel32_labels())
      after.push_back(label.index);
    EXPECT_EQ(after, c.after) << c.what;
  }
}

// Indexes that no new label has take the old table's address steps, so that the delta-coded
// tables of the two programs stay alike; entries of used indexes never change. Rows: the old
// table, the new labels' (index, RVA), and the new table expected, worked out by hand.
TEST(FollowOldTargetSteps, UnusedEntriesTakeTheOldSteps) {
  const struct {
    const char* what;
    std::vector<uint32_t> old_table;
    std::vector<std::pair<uint32_t, uint32_t>> labels;  // (index, RVA)
    std::vector<uint32_t> expected;
  } cases[] = {
      {"hole in the middle: 0x1100 + (0x180 - 0x100)",
       {0x100, 0x180, 0x200, 0x300},
       {{0, 0x1100}, {2, 0x1200}, {3, 0x1300}},
       {0x1100, 0x1180, 0x1200, 0x1300}},
      {"hole at index 0 takes the old first entry", {0x100, 0x180}, {{1, 0x1180}}, {0x100, 0x1180}},
      {"run of holes steps on from the last entry",
       {0x100, 0x110, 0x130, 0x200},
       {{0, 0x500}, {3, 0x900}},
       {0x500, 0x510, 0x530, 0x900}},
      {"hole past the old table repeats the entry before it",
       {0x100, 0x180},
       {{0, 0x1100}, {1, 0x1180}, {3, 0x1400}},
       {0x1100, 0x1180, 0x1180, 0x1400}},
      {"a step that goes down (an address past 2^31) wraps as the old one does",
       {0x90000000, 0x10},
       {{0, 0x20}, {2, 0x40}},
       {0x20, 0x70000030, 0x40}},
      {"no holes: unchanged", {0x100, 0x180}, {{0, 0x300}, {1, 0x200}}, {0x300, 0x200}},
  };
  for (const auto& c : cases) {
    for (const bool abs32 : {false, true}) {
      InstructionProgram program(ExecutableKind::WIN_32_X86);
      for (const auto& label : c.labels)
        ASSERT_TRUE(abs32 ? program.EmitAbs32(label.second) : program.EmitRel32(label.second));
      ASSERT_TRUE(program.ResolveLabels());
      LabelTable& labels = abs32 ? program.abs32_labels() : program.rel32_labels();
      for (const auto& label : c.labels) labels.Find(label.second)->index = label.first;
      EncodedProgram old_targets;
      (abs32 ? old_targets.abs32_rvas : old_targets.rel32_rvas) = c.old_table;
      EncodedProgram* raw = nullptr;
      ASSERT_EQ(EncodeProgram(program, &raw), PatchStatus::Ok) << c.what;
      std::unique_ptr<EncodedProgram> encoded(raw);
      ASSERT_TRUE(FollowOldTargetSteps(old_targets, program, *encoded)) << c.what;
      EXPECT_EQ(abs32 ? encoded->abs32_rvas : encoded->rel32_rvas, c.expected)
          << c.what << (abs32 ? " (abs32)" : " (rel32)");
      EXPECT_TRUE((abs32 ? encoded->rel32_rvas : encoded->abs32_rvas).empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace velpatch
