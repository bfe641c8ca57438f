// The instruction program: an executable's bytes in file order, where every recognised address
// reference has been replaced by a reference to a label. Disassemblers produce it; encoding
// (encoded_program.h) turns it into flat tables.
#ifndef VELPATCH_INSTRUCTION_PROGRAM_H
#define VELPATCH_INSTRUCTION_PROGRAM_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "velpatch/executable_kind.h"

namespace velpatch {

constexpr uint32_t kUnassignedLabelIndex = 0xFFFFFFFF;

// A target address. `count` is the number of instructions that refer to it.
struct Label {
  uint32_t rva = 0;
  uint32_t index = kUnassignedLabelIndex;
  int32_t count = 0;
};

// The labels of one class (absolute or relative targets) in RVA order. A program makes them in
// one step from its references (InstructionProgram::ResolveLabels), after which the table does
// not change size, so instructions can hold Label pointers.
class LabelTable {
 public:
  using iterator = std::vector<Label>::iterator;
  using const_iterator = std::vector<Label>::const_iterator;

  size_t size() const { return m_Labels.size(); }
  bool empty() const { return m_Labels.empty(); }
  iterator begin() { return m_Labels.begin(); }
  iterator end() { return m_Labels.end(); }
  const_iterator begin() const { return m_Labels.begin(); }
  const_iterator end() const { return m_Labels.end(); }
  std::vector<Label>::reverse_iterator rbegin() { return m_Labels.rbegin(); }
  std::vector<Label>::reverse_iterator rend() { return m_Labels.rend(); }

  // The label of `rva`, or null.
  Label* Find(uint32_t rva);
  const Label* Find(uint32_t rva) const;

 private:
  friend class InstructionProgram;
  std::vector<Label> m_Labels;
};

enum class InstructionKind : uint8_t {
  Origin = 0,        // the following bytes are placed at `value` (an RVA)
  PeRelocs = 1,      // the PE base relocation table stands here
  ElfRelocs = 2,     // the ELF relocation table stands here
  Byte = 3,          // one byte, `byte`
  Rel32 = 4,         // 32-bit relative reference to a target (see `value`)
  Abs32 = 5,         // 32-bit absolute address of a target
  Rel32Arm = 6,      // ARM branch to a target, compressed as `arm_op`, `byte` bytes at `bytes`
  ElfArmRelocs = 7,  // the ELF ARM relocation table stands here
  Bytes = 8,         // `value` bytes at `bytes` (pointing into the executable)
};

// One instruction: a plain 16-byte value, so a byte run costs no allocation of its own and a
// program of a large library fits in a third less memory than with a label pointer beside.
// A reference's `value` is its target RVA until the program's labels are resolved, and the
// position of its label in the table of its class from then on; InstructionProgram::target()
// and label() read it either way.
struct Instruction {
  InstructionKind kind = InstructionKind::Byte;
  uint8_t byte = 0;
  uint16_t arm_op = 0;
  uint32_t value = 0;
  const uint8_t* bytes = nullptr;
};
static_assert(sizeof(Instruction) == 16, "instructions are the bulk of a program");

// Owned by the caller of the disassembler. The byte instructions point into the executable's
// bytes, which must outlive the program. Emitters return false only when memory runs out.
class InstructionProgram {
 public:
  explicit InstructionProgram(ExecutableKind kind) : m_Kind(kind) {}
  InstructionProgram(const InstructionProgram&) = delete;
  InstructionProgram& operator=(const InstructionProgram&) = delete;

  ExecutableKind kind() const { return m_Kind; }
  uint64_t image_base() const { return m_ImageBase; }
  void set_image_base(uint64_t base) { m_ImageBase = base; }

  std::vector<Instruction>& instructions() { return m_Instructions; }
  const std::vector<Instruction>& instructions() const { return m_Instructions; }
  // Empty until ResolveLabels.
  LabelTable& abs32_labels() { return m_Abs32Labels; }
  const LabelTable& abs32_labels() const { return m_Abs32Labels; }
  LabelTable& rel32_labels() { return m_Rel32Labels; }
  const LabelTable& rel32_labels() const { return m_Rel32Labels; }

  // The label a reference of this program points at; null for other instructions and before
  // the labels are resolved. Inline: every encoding walk asks it of every reference.
  Label* label(const Instruction& insn) { return const_cast<Label*>(FindLabel(insn)); }
  const Label* label(const Instruction& insn) const { return FindLabel(insn); }
  // The target RVA of a reference of this program, resolved or not.
  uint32_t target(const Instruction& insn) const;

  // Room for n more instructions (an estimate the disassembler can make up front).
  [[nodiscard]] bool Reserve(size_t n);

  [[nodiscard]] bool EmitOrigin(uint32_t rva);
  [[nodiscard]] bool EmitPeRelocs();
  [[nodiscard]] bool EmitElfRelocs();
  [[nodiscard]] bool EmitElfArmRelocs();
  [[nodiscard]] bool EmitByte(uint8_t byte);
  // A run of bytes; extends the previous Bytes instruction when the run continues it in memory.
  [[nodiscard]] bool EmitBytes(const uint8_t* bytes, size_t length);
  [[nodiscard]] bool EmitRel32(uint32_t target_rva);
  [[nodiscard]] bool EmitAbs32(uint32_t target_rva);
  [[nodiscard]] bool EmitRel32Arm(uint16_t arm_op, const uint8_t* instruction, uint8_t op_size,
                                  uint32_t target_rva);

  // Makes both label tables from the references emitted so far (one label per target, counting
  // its references, indexes unassigned) and points every reference at its label. Done once the
  // program is complete: making each label as its first reference comes costs a tree node per
  // label and a search per reference. Again after references were dropped or added, it makes
  // the tables anew (a reference emitted into a resolved program first turns the references of
  // its class back into target RVAs and empties their table). False only when memory runs out.
  [[nodiscard]] bool ResolveLabels();
  // The same for the rel32 table alone, after rel32 references were dropped.
  [[nodiscard]] bool ResolveRel32Labels();

 private:
  enum LabelClass { kRel32Class = 0, kAbs32Class = 1 };
  static bool InClass(InstructionKind kind, LabelClass label_class) {
    return label_class == kAbs32Class
               ? kind == InstructionKind::Abs32
               : kind == InstructionKind::Rel32 || kind == InstructionKind::Rel32Arm;
  }
  static LabelClass ClassOf(InstructionKind kind) {
    return kind == InstructionKind::Abs32 ? kAbs32Class : kRel32Class;
  }
  LabelTable& Table(LabelClass label_class) {
    return label_class == kAbs32Class ? m_Abs32Labels : m_Rel32Labels;
  }
  const LabelTable& Table(LabelClass label_class) const {
    return label_class == kAbs32Class ? m_Abs32Labels : m_Rel32Labels;
  }
  const Label* FindLabel(const Instruction& insn) const {
    const LabelClass label_class = ClassOf(insn.kind);
    return InClass(insn.kind, label_class) && m_Resolved[label_class]
               ? &Table(label_class).m_Labels[insn.value]
               : nullptr;
  }

  bool Append(const Instruction& instruction);
  bool AppendReference(const Instruction& reference);
  bool MakeLabels(LabelClass label_class);
  void Unresolve(LabelClass label_class);

  ExecutableKind m_Kind;
  uint64_t m_ImageBase = 0;
  std::vector<Instruction> m_Instructions;
  LabelTable m_Abs32Labels;
  LabelTable m_Rel32Labels;
  bool m_Resolved[2] = {false, false};  // by LabelClass
};

}  // namespace velpatch

#endif  // VELPATCH_INSTRUCTION_PROGRAM_H
