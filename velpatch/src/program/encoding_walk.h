// The encoding of an instruction program, op by op: shared by the encoder that builds an encoded
// program's tables and the one that writes its streams without building them.
#ifndef VELPATCH_ENCODING_WALK_H
#define VELPATCH_ENCODING_WALK_H

#include <cstddef>
#include <cstdint>

#include "program/encoded_program.h"
#include "program/instruction_program.h"
#include "streams/large_buffers.h"
#include "vellog/log.h"

namespace velpatch {

// Fills the target tables (rel32_rvas, abs32_rvas) of `encoded` from the program's labels. False
// when memory runs out or a label has no index.
[[nodiscard]] bool DefineTargetTables(const InstructionProgram& program, EncodedProgram& encoded);

// How many instructions WalkEncoding walks between two reports of its progress.
constexpr size_t kInstructionsBetweenReports = 4096;

// Calls, in program order, out.Op(op) for every op and, after it, the entry it takes:
// out.Origin(rva), out.CopyCount(n), out.Rel32Index(i) or out.Abs32Index(i); and out.Bytes(p, n)
// for the bytes of every byte instruction. Byte instructions that follow one another are one
// copy: OpCopy1 for a single one-byte instruction, else OpCopy with their total, as
// EncodedProgram::AppendCopy merges them. False when a reference has no label index, an ARM
// op is out of range, or `out` fails. With `walked`, the instructions walked are reported to it
// now and then (the walk reads each once, and `out` takes what it needs of it at once).
template <class Out>
bool WalkEncoding(const InstructionProgram& program, Out& out, ConsumedPages* walked = nullptr) {
  uint64_t run = 0;   // bytes of the copy being gathered
  size_t pieces = 0;  // byte instructions in it
  auto end_copy = [&](bool single_allowed) {
    if (pieces == 0) return true;
    const bool ok = pieces == 1 && run == 1 && single_allowed
                        ? out.Op(OpCopy1)
                        : out.Op(OpCopy) && out.CopyCount(static_cast<uint32_t>(run));
    run = 0;
    pieces = 0;
    return ok;
  };
  auto add_to_copy = [&](const uint8_t* bytes, uint32_t n) {
    // A copy count is 32 bits: a copy that would pass that starts anew (AppendCopy turns a
    // single byte into a counted copy before it finds that out).
    if (pieces > 0 && run + n > 0xFFFFFFFF && !end_copy(false)) return false;
    run += n;
    ++pieces;
    return out.Bytes(bytes, n);
  };
  auto label_index = [&program](const Instruction& insn, uint32_t* index) {
    const Label* label = program.label(insn);
    if (label == nullptr || label->index == kUnassignedLabelIndex) return false;
    *index = label->index;
    return true;
  };
  size_t steps = 0;
  for (const Instruction& insn : program.instructions()) {
    if (walked && ++steps % kInstructionsBetweenReports == 0)
      walked->ReadUpTo(reinterpret_cast<const uint8_t*>(&insn));
    if (insn.kind == InstructionKind::Byte) {
      if (!add_to_copy(&insn.byte, 1)) return false;
      continue;
    }
    if (insn.kind == InstructionKind::Bytes) {
      if (!add_to_copy(insn.bytes, insn.value)) return false;
      continue;
    }
    if (!end_copy(true)) return false;
    uint32_t index = 0;
    bool ok = true;
    switch (insn.kind) {
      case InstructionKind::Origin: ok = out.Op(OpOrigin) && out.Origin(insn.value); break;
      case InstructionKind::PeRelocs:
        ok = out.Op(program.kind() == ExecutableKind::WIN_32_X86 ? OpMakePeRelocs
                                                                 : OpMakePe64Relocs);
        break;
      case InstructionKind::ElfRelocs: ok = out.Op(OpMakeElfRelocs); break;
      case InstructionKind::ElfArmRelocs: ok = out.Op(OpMakeElfArmRelocs); break;
      case InstructionKind::Rel32:
        ok = label_index(insn, &index) && out.Op(OpRel32) && out.Rel32Index(index);
        break;
      case InstructionKind::Abs32:
        ok = label_index(insn, &index) && out.Op(OpAbs32) && out.Abs32Index(index);
        break;
      case InstructionKind::Rel32Arm:
        ok = label_index(insn, &index) && insn.arm_op >= OpRel32ArmFirst &&
             insn.arm_op <= OpRel32ArmLast && out.Op(insn.arm_op) && out.Rel32Index(index);
        break;
      default: Log("REACHED UNREACHABLE Unknown Insn OP kind", LOG_ERROR); break;
    }
    if (!ok) return false;
  }
  return end_copy(true);
}

// What each table of an encoding takes: an `Out` for WalkEncoding that counts.
struct EncodingCounts {
  size_t ops = 0, origins = 0, copy_counts = 0, rel32_indexes = 0, abs32_indexes = 0;
  size_t copy_bytes = 0;
  bool Op(uint32_t) { return Count(ops); }
  bool Origin(uint32_t) { return Count(origins); }
  bool CopyCount(uint32_t) { return Count(copy_counts); }
  bool Rel32Index(uint32_t) { return Count(rel32_indexes); }
  bool Abs32Index(uint32_t) { return Count(abs32_indexes); }
  bool Bytes(const uint8_t*, size_t n) {
    copy_bytes += n;
    return true;
  }

 private:
  static bool Count(size_t& entries) {
    ++entries;
    return true;
  }
};

}  // namespace velpatch

#endif  // VELPATCH_ENCODING_WALK_H
