/*
 * Checks a 32- or 64-bit ELF executable or shared library and turns it into an instruction
 * program. CheckHeader validates the header, reads the section and program header tables through
 * ParseTables, and trims the region to the furthest file byte any table, section or segment uses.
 * EmitProgram needs a passed header check. It gathers absolute references from REL entries and
 * rel32 references from program-bits sections, maps them to file offsets and sorts them.
 * WalkSections then emits sections in table order, consuming both sorted lists through the shared
 * cursors m_NextAbs32 and m_NextRel32.
 */
#include "disassemblers/disassembler_elf.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/nothrow.h"
#include "disassemblers/byte_reader.h"
#include "disassemblers/x86_rel32.h"
#include "program/instruction_program.h"
#include "program/relocation_tables.h"
#include "vellog/log.h"

namespace velpatch {
namespace {

// Where the two ELF classes keep the header fields the disassembler needs.
struct ElfLayout {
  // header_size is the whole file header; each *_at is the byte offset of that field inside it;
  // section_size and segment_size are the table entry strides.
  size_t header_size;
  size_t phoff_at, shoff_at, phnum_at, shentsize_at, shnum_at, shstrndx_at;
  bool wide_offsets;  // e_phoff / e_shoff are 64-bit
  size_t section_size, segment_size;
};

// ELF64 layout: 64-byte header, e_phoff at 32, e_shoff at 40, 64-byte section and 56-byte program
// headers; ELF32 uses a 52-byte header with 40- and 32-byte entries.
const ElfLayout kElf64 = {64, 32, 40, 56, 58, 60, 62, true, 64, 56};
const ElfLayout kElf32 = {52, 28, 32, 44, 46, 48, 50, false, 40, 32};

constexpr uint16_t ET_EXEC = 2;
constexpr uint16_t ET_DYN = 3;
constexpr uint32_t PT_LOAD = 1;

}  // namespace

DisassemblerElf::DisassemblerElf(ElfClass elf_class, const uint8_t* start, size_t length)
    : Disassembler(start, length), m_Class(elf_class) {}

bool DisassemblerElf::CheckHeader() {
  const ElfLayout& layout = m_Class == ElfClass::Elf64 ? kElf64 : kElf32;
  const uint8_t* h = start();
  // Checked first so every fixed-offset header load below stays inside the region.
  if (length() < layout.header_size) return Bad("Too small");
  if (h[0] != 0x7F || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') return Bad("No Magic Number");
  const uint16_t type = LoadU16(h + 16);
  if (type != ET_EXEC && type != ET_DYN) return Bad("Not an executable file or shared library");
  if (LoadU16(h + 18) != elf_machine()) return Bad("Not a supported architecture");
  if (LoadU32(h + 20) != 1) return Bad("Unknown file version");
  // The parser strides the table by layout.section_size, so a file declaring another entry size is
  // refused rather than misread.
  if (LoadU16(h + layout.shentsize_at) != layout.section_size)
    return Bad("Unexpected section header size");

  auto offset_at = [&](size_t at) {
    return layout.wide_offsets ? LoadU64(h + at) : LoadU32(h + at);
  };
  const uint64_t shoff = offset_at(layout.shoff_at);
  const uint64_t shnum = LoadU16(h + layout.shnum_at);
  // shnum is at most 65535 and the stride at most 64, so the product cannot overflow before
  // InRange checks it; an offset equal to the length is refused even with zero entries.
  if (shoff >= length()) return Bad("Out of bounds section header table offset");
  if (!InRange(shoff, shnum * layout.section_size, length()))
    return Bad("Out of bounds section header table");
  const uint64_t phoff = offset_at(layout.phoff_at);
  const uint64_t phnum = LoadU16(h + layout.phnum_at);
  if (phoff >= length()) return Bad("Out of bounds program header table offset");
  if (!InRange(phoff, phnum * layout.segment_size, length()))
    return Bad("Out of bounds program header table");
  // With zero sections this always fails, so a file without a section header table is not taken.
  if (LoadU16(h + layout.shstrndx_at) >= shnum)
    return Bad("Out of bounds section name table index");

  if (!ParseTables(shoff, shnum, phoff, phnum)) return false;  // reason recorded

  // Every value here was bounds-checked against length(), so image_end never exceeds it and the
  // cast cannot truncate; e.g. a 10000-byte region whose last table or section ends at 8000
  // shrinks to 8000.
  uint64_t image_end =
      std::max(shoff + shnum * layout.section_size, phoff + phnum * layout.segment_size);
  for (const Section& section : m_Sections) {
    if (section.type != SHT_NOBITS) image_end = std::max(image_end, section.offset + section.size);
  }
  for (const Segment& segment : m_Segments)
    image_end = std::max(image_end, segment.offset + segment.filesz);
  ReduceLength(static_cast<size_t>(image_end));
  return Good();
}

// Reads the section and program header tables (whose bounds CheckHeader has checked) and
// rejects any section or segment whose file bytes lie outside the region: those bytes are read
// later.
bool DisassemblerElf::ParseTables(uint64_t shoff, size_t shnum, uint64_t phoff, size_t phnum) {
  const ElfLayout& layout = m_Class == ElfClass::Elf64 ? kElf64 : kElf32;
  const bool wide = m_Class == ElfClass::Elf64;
  const uint8_t* h = start();
  // The resizes go through NoThrowAlloc so a failed allocation becomes an "Out of memory" reason
  // instead of an exception.
  if (!NoThrowAlloc([&] {
        m_Sections.resize(shnum);
        m_Segments.resize(phnum);
      }))
    return Bad("Out of memory");

  for (size_t i = 0; i < shnum; ++i) {
    const uint8_t* p = h + shoff + i * layout.section_size;
    Section& s = m_Sections[i];
    s.name = LoadU32(p);
    s.type = LoadU32(p + 4);
    if (wide) {
      s.flags = LoadU64(p + 8);
      s.addr = LoadU64(p + 16);
      s.offset = LoadU64(p + 24);
      s.size = LoadU64(p + 32);
      // sh_entsize sits at offset 56 in a 64-bit entry and 36 in a 32-bit one; RelocationCount
      // relies on it.
      s.entsize = LoadU64(p + 56);
    } else {
      s.flags = LoadU32(p + 8);
      s.addr = LoadU32(p + 12);
      s.offset = LoadU32(p + 16);
      s.size = LoadU32(p + 20);
      s.entsize = LoadU32(p + 36);
    }
    // NOBITS sections have no file bytes, so their offset and size are not held to the region.
    if (s.type != SHT_NOBITS && !InRange(s.offset, s.size, length()))
      return Bad("Out of bounds section");
  }
  for (size_t i = 0; i < phnum; ++i) {
    const uint8_t* p = h + phoff + i * layout.segment_size;
    Segment& g = m_Segments[i];
    g.type = LoadU32(p);
    if (wide) {
      g.offset = LoadU64(p + 8);
      g.vaddr = LoadU64(p + 16);
      g.filesz = LoadU64(p + 32);
      g.memsz = LoadU64(p + 40);
    } else {
      g.offset = LoadU32(p + 4);
      g.vaddr = LoadU32(p + 8);
      g.filesz = LoadU32(p + 16);
      g.memsz = LoadU32(p + 20);
    }
    if (!InRange(g.offset, g.filesz, length())) return Bad("Out of bounds segment");
  }
  return true;
}

// Takes the first segment of any type whose file-backed part holds rva; e.g. vaddr 0x1000, offset
// 0x400, filesz 0x200 maps rva 0x1010 to 0x410, while addresses past filesz (memory-only tail) do
// not map.
bool DisassemblerElf::RvaToFileOffset(uint32_t rva, uint64_t* offset) const {
  for (const Segment& segment : m_Segments) {
    if (rva >= segment.vaddr && rva - segment.vaddr < segment.memsz &&
        rva - segment.vaddr < segment.filesz) {
      *offset = rva - segment.vaddr + segment.offset;
      return true;
    }
  }
  return false;
}

// Unlike RvaToFileOffset, only PT_LOAD segments count, and the whole memsz range is valid,
// including bytes with no file image.
bool DisassemblerElf::IsValidTarget(uint32_t rva) const {
  for (const Segment& segment : m_Segments) {
    if (segment.type == PT_LOAD && rva >= segment.vaddr && rva - segment.vaddr < segment.memsz)
      return true;
  }
  return false;
}

// Returns false only when storing fails; a reference whose target is outside loaded memory, or
// whose address does not map back to where it was found, is dropped with *kept false.
bool DisassemblerElf::AddRel32(const Rel32Ref& ref, bool* kept) {
  uint64_t mapped = 0;
  *kept = IsValidTarget(ref.rva + ref.relative_target) && RvaToFileOffset(ref.rva, &mapped) &&
          mapped == ref.file_offset;
  return !*kept || NoThrowAlloc([&] { m_Rel32.push_back(ref); });
}

bool DisassemblerElf::ScanX86Rel32(const Section& section, bool rip_forms) {
  const uint8_t* bytes = SectionBytes(section);
  const uint64_t size = section.size;
  uint64_t p = 0;
  // The candidate and match helpers choose where to look; a position that does not match advances
  // one byte.
  while ((p = NextX86Rel32Candidate(bytes, p, size, rip_forms)) < size) {
    const X86Rel32Match match = MatchX86Rel32(bytes + p, size - p, rip_forms);
    if (match.form == X86Rel32Form::None) {
      ++p;
      continue;
    }
    const uint64_t displacement_at = p + match.displacement_offset;
    Rel32Ref ref;
    ref.rva = static_cast<uint32_t>(section.addr + displacement_at);
    // The stored displacement counts from the end of its four bytes, hence the + 4; the target
    // address is ref.rva plus this value.
    ref.relative_target = LoadU32(bytes + displacement_at) + 4;
    ref.file_offset = section.offset + displacement_at;
    bool kept = false;
    if (!AddRel32(ref, &kept)) return false;
    // A kept reference skips its four displacement bytes so no later candidate overlaps it; a
    // dropped one resumes one byte later.
    p = kept ? displacement_at + 4 : p + 1;
  }
  return true;
}

uint64_t DisassemblerElf::RelocationCount(const Section& section) const {
  // A zero entry size gives no entries rather than a division by zero.
  if (section.entsize == 0) return 0;
  // The smaller count keeps i * RelEntrySize() inside the section even when entsize claims smaller
  // entries; e.g. size 80, entsize 8, RelEntrySize 16 gives 5.
  return std::min<uint64_t>(section.size / section.entsize, section.size / RelEntrySize());
}

void DisassemblerElf::ReadRelocation(const Section& section, uint64_t i, uint64_t* r_offset,
                                     uint64_t* r_info) const {
  // i must be below RelocationCount(section) for the read to stay in bounds.
  const uint8_t* p = SectionBytes(section) + i * RelEntrySize();
  if (m_Class == ElfClass::Elf64) {
    *r_offset = LoadU64(p);
    *r_info = LoadU64(p + 8);
  } else {
    *r_offset = LoadU32(p);
    *r_info = LoadU32(p + 4);
  }
}

bool DisassemblerElf::FindAbs32() {
  m_Abs32Rvas.clear();
  // File ranges of the program-bits and REL sections, sorted and merged, for a logarithmic
  // "does this offset lie in one of them" per relocation entry.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  if (!NoThrowAlloc([&] {
        for (const Section& s : m_Sections) {
          if ((s.type == SHT_PROGBITS || s.type == SHT_REL) && s.size > 0)
            ranges.emplace_back(s.offset, s.offset + s.size);
        }
      }))
    return false;
  // After sorting, overlapping or touching ranges merge in place; e.g. [0,10), [5,20), [20,30)
  // become [0,30).
  std::sort(ranges.begin(), ranges.end());
  size_t merged = 0;
  for (const auto& range : ranges) {
    if (merged > 0 && range.first <= ranges[merged - 1].second)
      ranges[merged - 1].second = std::max(ranges[merged - 1].second, range.second);
    else
      ranges[merged++] = range;
  }
  ranges.resize(merged);
  auto in_ranges = [&ranges](uint64_t offset) {
    // upper_bound with UINT64_MAX finds the first range starting after offset, so only the range
    // before it can contain offset.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(offset, UINT64_MAX));
    return it != ranges.begin() && offset < (it - 1)->second;
  };

  for (const Section& section : m_Sections) {
    if (section.type != SHT_REL) continue;
    const uint64_t count = RelocationCount(section);
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t r_offset = 0;
      uint64_t r_info = 0;
      uint32_t rva = 0;
      uint64_t offset = 0;
      ReadRelocation(section, i, &r_offset, &r_info);
      // Entries that do not convert to an address, do not map to the file, or land outside
      // program-bits and REL bytes are silently skipped.
      if (!RelToRva(r_offset, r_info, &rva) || !RvaToFileOffset(rva, &offset) || !in_ranges(offset))
        continue;
      if (!NoThrowAlloc([&] { m_Abs32Rvas.push_back(rva); })) return false;
    }
  }
  if (!std::is_sorted(m_Abs32Rvas.begin(), m_Abs32Rvas.end()))  // relocations mostly are
    std::sort(m_Abs32Rvas.begin(), m_Abs32Rvas.end());
  return true;
}

bool DisassemblerElf::EmitProgram(InstructionProgram& program) {
  if (!header_ok()) return false;
  program.set_image_base(0);
  if (!CheckSectionLayout()) return false;
  // FindAbs32 fails only when memory runs out.
  if (!FindAbs32()) return Bad("Out of memory");

  m_Rel32.clear();
  for (const Section& section : m_Sections) {
    if (section.type == SHT_PROGBITS && !FindRel32InSection(section)) return Bad("Out of memory");
  }
  // Sections in address order (as linkers lay them out) leave the references sorted already.
  const auto by_rva = [](const Rel32Ref& a, const Rel32Ref& b) { return a.rva < b.rva; };
  if (!std::is_sorted(m_Rel32.begin(), m_Rel32.end(), by_rva))
    std::stable_sort(m_Rel32.begin(), m_Rel32.end(), by_rva);

  if (!NoThrowAlloc([&] { m_Abs32Offsets.resize(m_Abs32Rvas.size()); }))
    return Bad("Out of memory");
  // Offsets follow the sorted address order; EmitSection refuses them if the mapping leaves them
  // out of order.
  for (size_t i = 0; i < m_Abs32Rvas.size(); ++i) {
    if (!RvaToFileOffset(m_Abs32Rvas[i], &m_Abs32Offsets[i]))
      return Bad("Unmapped absolute reference");
  }
  // Rel32 file offsets were set, and checked to map, when the references were found.

  // Each reference and each section adds about two instructions.
  if (!program.Reserve(2 * (m_Rel32.size() + m_Abs32Rvas.size() + m_Sections.size()) + 1))
    return Bad("Out of memory");
  // The walk advances these cursors and the one-table flag, so they are reset before each walk.
  m_NextAbs32 = 0;
  m_NextRel32 = 0;
  m_RelocTableEmitted = false;
  if (!WalkSections(program)) return false;
  // The walk must consume every absolute reference, either as an instruction or by skipping it
  // inside an init or fini array.
  if (m_NextAbs32 != m_Abs32Offsets.size()) return Bad("Unused absolute references");
  return true;
}

// The walk emits program-bits and REL sections in table order; one that starts before the end
// of what is already emitted would be emitted (and scanned) twice, which a crafted table could
// repeat until the output is many times the input. Linkers never produce that.
bool DisassemblerElf::CheckSectionLayout() {
  uint64_t cursor = 0;
  for (const Section& section : m_Sections) {
    // The cursor follows other sections' starts inside the region exactly as WalkSections does, so
    // this check sees the cursor the walk will have.
    if (cursor < section.offset && section.offset <= length()) cursor = section.offset;
    // Empty or non-walked sections never raise an overlap; e.g. PROGBITS at 0x100 of size 0x80
    // followed by REL at 0x150 fails.
    if ((section.type != SHT_PROGBITS && section.type != SHT_REL) || section.size == 0) continue;
    if (section.offset < cursor) return Bad("Overlapping sections");
    cursor = section.offset + section.size;
  }
  return true;
}

bool DisassemblerElf::WalkSections(InstructionProgram& program) {
  uint64_t cursor = 0;
  for (const Section& section : m_Sections) {
    // Gaps before a section go out as plain bytes; a section starting beyond the region's length
    // leaves the cursor where it is.
    if (cursor < section.offset && section.offset <= length()) {
      if (!program.EmitBytes(OffsetToPointer(cursor), section.offset - cursor))
        return Bad("Out of memory");
      cursor = section.offset;
    }
    const uint64_t end = section.offset + section.size;
    const bool walked = section.type == SHT_PROGBITS || section.type == SHT_REL;
    if (walked && section.offset < cursor)
      continue;  // empty (CheckSectionLayout): nothing to emit, and the cursor must not go back
    switch (section.type) {
      case SHT_PROGBITS:
        if (!EmitSection(section, program)) return false;
        cursor = end;
        break;
      case SHT_REL:
        if (!EmitRelocationSection(section, program)) return false;
        cursor = end;
        break;
      case SHT_NOBITS:
        // No file bytes: its nominal file range overlaps the sections that follow (.tbss lies
        // over .init_array and .data.rel.ro), and the references there belong to them.
        break;
      case SHT_INIT_ARRAY:
      case SHT_FINI_ARRAY:
        // These references produce no instructions; since the cursor is not moved, the array's
        // bytes go out with the next gap as plain bytes.
        while (m_NextAbs32 < m_Abs32Offsets.size() &&
               m_Abs32Offsets[m_NextAbs32] >= section.offset &&
               m_Abs32Offsets[m_NextAbs32] - section.offset < section.size) {
          Log("Skipping relocation entry for unsupported section: " + std::to_string(section.type),
              LOG_DEBUG);
          ++m_NextAbs32;
        }
        break;
      default:
        if (m_NextAbs32 < m_Abs32Offsets.size() && m_Abs32Offsets[m_NextAbs32] >= section.offset &&
            m_Abs32Offsets[m_NextAbs32] - section.offset < section.size)
          Log("Relocation address in unrecognized ELF section: " + std::to_string(section.type),
              LOG_DEBUG);
        break;
    }
  }
  // Whatever follows the last section, up to the trimmed length, goes out as plain bytes.
  if (cursor < length() && !program.EmitBytes(OffsetToPointer(cursor), length() - cursor))
    return Bad("Out of memory");
  return true;
}

// Emits one program-bits section: bytes, with the references found in it replaced by
// instructions.
bool DisassemblerElf::EmitSection(const Section& section, InstructionProgram& program) {
  const uint64_t start = section.offset;
  const uint64_t end = section.offset + section.size;
  // The section's address is truncated to 32 bits; reference addresses are computed from it.
  const uint32_t origin = static_cast<uint32_t>(section.addr);
  if (!program.EmitOrigin(origin)) return Bad("Out of memory");
  uint64_t cursor = start;
  while (cursor < end) {
    const bool has_abs = m_NextAbs32 < m_Abs32Offsets.size();
    const uint64_t next_abs = has_abs ? m_Abs32Offsets[m_NextAbs32] : UINT64_MAX;
    // Absolute references must be consumed in file order; one behind the cursor cannot be emitted
    // any more.
    if (next_abs < cursor) return Bad("Absolute reference out of order");
    while (m_NextRel32 < m_Rel32.size() && m_Rel32[m_NextRel32].file_offset < cursor) ++m_NextRel32;
    const Rel32Ref* rel = m_NextRel32 < m_Rel32.size() ? &m_Rel32[m_NextRel32] : nullptr;

    uint64_t stop = std::min(end, next_abs);
    // A rel32 reference becomes a stop point only if all four bytes precede the next absolute
    // reference or section end; e.g. section end 0x200 with a reference at 0x1FE leaves it as
    // plain bytes.
    if (rel != nullptr && rel->file_offset + 3 < stop) stop = rel->file_offset;

    if (cursor < stop) {
      if (!program.EmitBytes(OffsetToPointer(cursor), stop - cursor)) return Bad("Out of memory");
      cursor = stop;
    } else if (cursor == next_abs) {
      // The walk stops at an absolute reference only when all four bytes lie in the section.
      if (end - cursor < 4) return Bad("Absolute reference crosses section end");
      if (!program.EmitAbs32(LoadU32(OffsetToPointer(cursor)))) return Bad("Out of memory");
      ++m_NextAbs32;
      cursor += 4;
    } else {
      // cursor == rel->file_offset: the stop point was this reference.
      if (rel == nullptr) return Bad("Inconsistent section walk");
      // The reference's own address plus its relative target; e.g. origin 0x1000, start 0x400,
      // cursor 0x410 gives address 0x1010, and relative_target 0x24 gives 0x1034.
      const uint32_t target = static_cast<uint32_t>(origin - start + cursor) + rel->relative_target;
      // A nonzero arm_op selects the ARM form, which takes the raw instruction bytes and op_size;
      // otherwise the plain rel32 form.
      const bool ok = rel->arm_op != 0 ? program.EmitRel32Arm(rel->arm_op, OffsetToPointer(cursor),
                                                              rel->op_size, target)
                                       : program.EmitRel32(target);
      if (!ok) return Bad("Out of memory");
      cursor += rel->op_size;
      ++m_NextRel32;
    }
  }
  return true;
}

// Replaces a REL section's entries with one relocation-table instruction when the section holds,
// consecutively and in order, an entry for every address in m_Abs32Rvas with r_info equal to
// `type`. With skip_leading_entries the run may start after leading entries, found by matching the
// first address; otherwise it must start at entry 0. Entries before the run and after it go out as
// bytes, e.g. five entries with a three-address list matching entries 1 to 3 give entry 0 as
// bytes, the table, then entry 4. Only one table is emitted per walk; anything less than a full
// match keeps the whole section as bytes.
bool DisassemblerElf::EmitRelocationsAsTable(const Section& section, InstructionProgram& program,
                                             uint32_t type, bool skip_leading_entries) {
  const uint64_t count = RelocationCount(section);
  const size_t entry_size = RelEntrySize();
  const uint8_t* bytes = SectionBytes(section);
  uint64_t first = 0;
  if (!m_Abs32Rvas.empty() && skip_leading_entries) {
    while (first < count) {
      uint64_t r_offset = 0;
      uint64_t r_info = 0;
      ReadRelocation(section, first, &r_offset, &r_info);
      if (r_offset == m_Abs32Rvas[0]) break;
      ++first;
    }
    if (first == count) first = 0;  // no entry starts the list: the whole section goes out as bytes
  }
  uint64_t matched = 0;
  // The count check also keeps every read inside the section's entries.
  if (!m_Abs32Rvas.empty() && !m_RelocTableEmitted && count - first >= m_Abs32Rvas.size()) {
    while (matched < m_Abs32Rvas.size()) {
      uint64_t r_offset = 0;
      uint64_t r_info = 0;
      ReadRelocation(section, first + matched, &r_offset, &r_info);
      if (r_offset != m_Abs32Rvas[matched] || r_info != type) break;
      ++matched;
    }
  }
  if (matched == m_Abs32Rvas.size() && matched > 0) {
    const bool arm = type == kElfRelocRelativeArm;
    if (!program.EmitBytes(bytes, first * entry_size) ||
        !(arm ? program.EmitElfArmRelocs() : program.EmitElfRelocs()))
      return Bad("Out of memory");
    m_RelocTableEmitted = true;
    const uint64_t skipped = (first + matched) * entry_size;
    return program.EmitBytes(bytes + skipped, section.size - skipped) || Bad("Out of memory");
  }
  // Anything short of a complete match keeps every entry as bytes, so nothing is lost.
  return program.EmitBytes(bytes, section.size) || Bad("Out of memory");
}

}  // namespace velpatch
