/*
 * Finds the 32-bit ARM references for the ELF walk. Relocation entries whose r_info equals the ARM
 * relative constant become absolute references, emitted as a relocation table after the leading
 * entries. Code sections are scanned a halfword at a time for ARM and Thumb branch encodings,
 * which arm_branch.h compresses into a Rel32Ref.
 */
#include "disassemblers/disassembler_elf32_arm.h"

#include "disassemblers/byte_reader.h"
#include "program/arm_branch.h"
#include "program/relocation_tables.h"

namespace velpatch {
namespace {

// The branch type of the instruction at p, or -1. `aligned` tells whether p may start a 4-byte
// ARM instruction.
int ArmBranchType(const uint8_t* p, uint64_t remaining, bool aligned, uint32_t* value) {
  // The 16-bit patterns are tried first, so a halfword matching them is never read as the top of a
  // 32-bit form; types 0 and 1 come only from here.
  if (remaining >= 3) {
    const uint32_t h1 = LoadU16(p);
    if ((h1 & 0xF000) == 0xD000 || (h1 & 0xF800) == 0xE000) {
      *value = h1;
      return (h1 & 0xF000) == 0xD000 ? 0 : 1;
    }
  }
  if (remaining >= 5) {
    const uint32_t thumb32 = (uint32_t(LoadU16(p)) << 16) | LoadU16(p + 2);
    if ((thumb32 & 0xF8008000) == 0xF0008000) {
      *value = thumb32;
      return (thumb32 & 0x5000) == 0 ? 4 : 3;
    }
    const uint32_t arm = LoadU32(p);
    // Only the 4-byte ARM form depends on `aligned`; the Thumb 32-bit forms are tried at any
    // halfword.
    if (aligned && (arm & 0x0E000000) == 0x0A000000) {
      *value = arm;
      return 2;
    }
  }
  return -1;
}

}  // namespace

bool DisassemblerElf32ARM::RelToRva(uint64_t r_offset, uint64_t r_info, uint32_t* rva) const {
  // r_info is compared whole, so an entry whose symbol bits are set does not match.
  if (r_info != kElfRelocRelativeArm) return false;
  *rva = static_cast<uint32_t>(r_offset);
  return true;
}

bool DisassemblerElf32ARM::EmitRelocationSection(const Section& section,
                                                 InstructionProgram& program) {
  return EmitRelocationsAsTable(section, program, kElfRelocRelativeArm, true);
}

bool DisassemblerElf32ARM::FindRel32InSection(const Section& section) {
  const uint8_t* bytes = SectionBytes(section);
  const uint64_t size = section.size;
  bool aligned = true;
  uint64_t p = 0;
  while (p < size) {
    uint32_t value = 0;
    const int type = ArmBranchType(bytes + p, size - p, aligned, &value);
    bool kept = false;
    if (type >= 0) {
      Rel32Ref ref;
      ref.rva = static_cast<uint32_t>(section.addr + p);
      ref.file_offset = section.offset + p;
      ref.op_size = static_cast<uint8_t>(ArmTypeSize(static_cast<uint32_t>(type)));
      if (!CompressArmBranch(static_cast<uint32_t>(type), value, ref.rva, &ref.arm_op,
                             &ref.relative_target))
        return false;
      if (!AddRel32(ref, &kept)) return false;
    }
    // A kept reference consumes its whole encoding and the next position counts as aligned.
    // Anything else, rejected matches included, advances one halfword and flips `aligned`, so ARM
    // starts are tried at every other halfword.
    if (kept) {
      p += ArmTypeSize(static_cast<uint32_t>(type));
      aligned = true;
    } else {
      p += 2;
      aligned = !aligned;
    }
  }
  return true;
}

}  // namespace velpatch
