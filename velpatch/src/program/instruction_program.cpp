/*
 * Records an executable as a list of instructions and replaces the targets of its references with
 * positions in label tables. Emit methods append instructions, and a reference holds its target
 * RVA until MakeLabels resolves its class. MakeLabels radix-sorts the class's references by
 * target, builds the class's label table in RVA order with a use count per label, and rewrites
 * each reference's value as its label's position. Appending another reference to a resolved class
 * first calls Unresolve, which puts the RVAs back, so m_Resolved tells how every value in that
 * class is to be read. Find searches the RVA-ordered table.
 */
#include "program/instruction_program.h"

#include <algorithm>
#include <limits>

#include "base/nothrow.h"

namespace velpatch {
namespace {

// A reference instruction (its position in the program) and its target.
struct Reference {
  uint32_t target;
  uint32_t instruction;
};

// Sorts by target in linear time, a byte at a time from the lowest (each pass is stable); a
// byte that is the same in every target takes no pass. `scratch` has the size of `references`.
void SortByTarget(std::vector<Reference>& references, std::vector<Reference>& scratch) {
  // Four passes, from the low byte to the high byte. Each pass is stable, so after all four the
  // order is by the full 32-bit target.
  for (unsigned shift = 0; shift < 32; shift += 8) {
    size_t starts[256] = {};
    for (const Reference& reference : references) ++starts[(reference.target >> shift) & 0xFF];
    // Needs at least one reference, which MakeLabels ensures. Example: when every target is below
    // 0x01000000, the pass over the top byte is skipped.
    if (starts[(references[0].target >> shift) & 0xFF] == references.size()) continue;
    size_t position = 0;
    // Turns the counts into each bucket's first slot. Example: counts {2, 0, 3} become starts {0,
    // 2, 2}.
    for (size_t& start : starts) {
      const size_t count = start;
      start = position;
      position += count;
    }
    for (const Reference& reference : references)
      scratch[starts[(reference.target >> shift) & 0xFF]++] = reference;
    // After the swap the sorted pass is back in references, and scratch still has the same size
    // for the next pass.
    references.swap(scratch);
  }
}

}  // namespace

Label* LabelTable::Find(uint32_t rva) {
  return const_cast<Label*>(static_cast<const LabelTable&>(*this).Find(rva));
}

const Label* LabelTable::Find(uint32_t rva) const {
  // The binary search depends on m_Labels being in ascending RVA order, which MakeLabels builds.
  const auto it =
      std::lower_bound(m_Labels.begin(), m_Labels.end(), rva,
                       [](const Label& label, uint32_t key) { return label.rva < key; });
  return it != m_Labels.end() && it->rva == rva ? &*it : nullptr;
}

uint32_t InstructionProgram::target(const Instruction& insn) const {
  const Label* resolved = label(insn);
  // With no label, the instruction's value is taken as the target RVA itself.
  return resolved ? resolved->rva : insn.value;
}

bool InstructionProgram::Append(const Instruction& instruction) {
  // When capacity is already reserved, push_back cannot reallocate, so the NoThrowAlloc wrapper is
  // skipped.
  if (m_Instructions.size() < m_Instructions.capacity()) {  // the usual case: reserved
    m_Instructions.push_back(instruction);
    return true;
  }
  return NoThrowAlloc([&] { m_Instructions.push_back(instruction); });
}

bool InstructionProgram::AppendReference(const Instruction& reference) {
  // The new reference holds an RVA: the others of its class must too.
  const LabelClass label_class = ClassOf(reference.kind);
  if (m_Resolved[label_class]) Unresolve(label_class);
  return Append(reference);
}

void InstructionProgram::Unresolve(LabelClass label_class) {
  const std::vector<Label>& labels = Table(label_class).m_Labels;
  // In a resolved class each value is a position in the label table, so this restores the RVA from
  // that table.
  for (Instruction& insn : m_Instructions)
    if (InClass(insn.kind, label_class)) insn.value = labels[insn.value].rva;
  // Assigning an empty vector frees the table's memory; clear would keep its capacity.
  Table(label_class).m_Labels = std::vector<Label>();
  m_Resolved[label_class] = false;
}

bool InstructionProgram::Reserve(size_t n) {
  return NoThrowAlloc([&] { m_Instructions.reserve(m_Instructions.size() + n); });
}

bool InstructionProgram::EmitOrigin(uint32_t rva) {
  Instruction insn;
  insn.kind = InstructionKind::Origin;
  insn.value = rva;
  return Append(insn);
}

bool InstructionProgram::EmitPeRelocs() {
  Instruction insn;
  insn.kind = InstructionKind::PeRelocs;
  return Append(insn);
}

bool InstructionProgram::EmitElfRelocs() {
  Instruction insn;
  insn.kind = InstructionKind::ElfRelocs;
  return Append(insn);
}

bool InstructionProgram::EmitElfArmRelocs() {
  Instruction insn;
  insn.kind = InstructionKind::ElfArmRelocs;
  return Append(insn);
}

bool InstructionProgram::EmitByte(uint8_t byte) {
  Instruction insn;
  insn.kind = InstructionKind::Byte;
  insn.byte = byte;
  return Append(insn);
}

bool InstructionProgram::EmitBytes(const uint8_t* bytes, size_t length) {
  while (length > 0) {
    // A run longer than 4 GiB is split; it cannot occur in a region the headers accepted.
    const uint32_t limit = std::numeric_limits<uint32_t>::max();
    if (!m_Instructions.empty()) {
      Instruction& last = m_Instructions.back();
      // Bytes that continue the last Bytes instruction in memory lengthen it. Example:
      // EmitBytes(p, 10) then EmitBytes(p + 10, 5) leave a single instruction of 15 bytes.
      if (last.kind == InstructionKind::Bytes && last.bytes + last.value == bytes &&
          last.value < limit) {
        // Takes only as much as keeps the length within 32 bits. The rest goes on through the loop
        // into a new instruction.
        const size_t take = length < size_t(limit - last.value) ? length : limit - last.value;
        last.value += static_cast<uint32_t>(take);
        bytes += take;
        length -= take;
        continue;
      }
    }
    Instruction insn;
    insn.kind = InstructionKind::Bytes;
    insn.bytes = bytes;
    insn.value = static_cast<uint32_t>(length < limit ? length : limit);
    if (!Append(insn)) return false;
    bytes += insn.value;
    length -= insn.value;
  }
  return true;
}

bool InstructionProgram::EmitRel32(uint32_t target_rva) {
  Instruction insn;
  insn.kind = InstructionKind::Rel32;
  insn.value = target_rva;
  return AppendReference(insn);
}

bool InstructionProgram::EmitAbs32(uint32_t target_rva) {
  Instruction insn;
  insn.kind = InstructionKind::Abs32;
  insn.value = target_rva;
  return AppendReference(insn);
}

bool InstructionProgram::EmitRel32Arm(uint16_t arm_op, const uint8_t* instruction, uint8_t op_size,
                                      uint32_t target_rva) {
  Instruction insn;
  insn.kind = InstructionKind::Rel32Arm;
  insn.arm_op = arm_op;
  insn.bytes = instruction;
  // The byte field holds op_size for this kind of instruction.
  insn.byte = op_size;
  insn.value = target_rva;
  return AppendReference(insn);
}

bool InstructionProgram::ResolveLabels() {
  // Instructions are counted in 32 bits below; an element has fewer than it has bytes.
  if (m_Instructions.size() > std::numeric_limits<uint32_t>::max()) return false;
  return MakeLabels(kRel32Class) && MakeLabels(kAbs32Class);
}

bool InstructionProgram::ResolveRel32Labels() {
  if (m_Instructions.size() > std::numeric_limits<uint32_t>::max()) return false;
  return MakeLabels(kRel32Class);
}

// The references of one class sorted by target give the labels in RVA order, with their counts,
// and the instructions to point at each.
bool InstructionProgram::MakeLabels(LabelClass label_class) {
  // Resolving again restores the RVAs first, because the sort needs targets and not positions.
  if (m_Resolved[label_class]) Unresolve(label_class);
  std::vector<Label>& labels = Table(label_class).m_Labels;
  labels.clear();
  size_t count = 0;
  for (const Instruction& insn : m_Instructions) count += InClass(insn.kind, label_class);
  // A class with no references gets an empty table, but it is still marked resolved.
  if (count == 0) {
    m_Resolved[label_class] = true;
    return true;
  }
  std::vector<Reference> references;
  std::vector<Reference> scratch;
  if (!NoThrowAlloc([&] {
        references.reserve(count);
        // scratch is sized, and not just reserved, because SortByTarget writes into it by index.
        scratch.resize(count);
      }))
    return false;
  for (size_t i = 0; i < m_Instructions.size(); ++i) {
    if (InClass(m_Instructions[i].kind, label_class))
      references.push_back({m_Instructions[i].value, static_cast<uint32_t>(i)});
  }
  SortByTarget(references, scratch);
  // scratch is freed before the labels are reserved, which lowers peak memory.
  scratch = std::vector<Reference>();
  // Starts at 1 because references is not empty at this point.
  size_t distinct = 1;
  for (size_t i = 1; i < references.size(); ++i)
    distinct += references[i].target != references[i - 1].target;
  if (!NoThrowAlloc([&] { labels.reserve(distinct); })) return false;
  for (const Reference& reference : references) {
    // Example: sorted targets 0x100, 0x100, 0x240 give label 0x100 with count 2 at position 0 and
    // label 0x240 with count 1 at position 1, and the instructions get the values 0, 0 and 1.
    if (labels.empty() || labels.back().rva != reference.target) {
      Label label;
      label.rva = reference.target;
      labels.push_back(label);  // cannot throw: reserved
    }
    ++labels.back().count;
    m_Instructions[reference.instruction].value = static_cast<uint32_t>(labels.size() - 1);
  }
  m_Resolved[label_class] = true;
  return true;
}

}  // namespace velpatch
