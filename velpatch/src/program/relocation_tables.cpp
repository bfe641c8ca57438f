/*
 * Serializes a list of address positions either as a PE base relocation table or as ELF REL
 * entries, every field little-endian through PutU16 and PutU32 into a ByteSink. The PE writer puts
 * each run of adjacent positions on one 4 KiB page into a block of its own, so the order of
 * `positions` decides the blocks. PeRelocationTableLength walks the positions the same way to
 * predict the byte count.
 */
#include "program/relocation_tables.h"

#include <algorithm>

#include "velpatch/streams.h"

namespace velpatch {
namespace {

void PutU16(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

void PutU32(uint8_t* p, uint32_t value) {
  PutU16(p, value);
  PutU16(p + 2, value >> 16);
}

bool WriteBlock(uint32_t page, const uint16_t* entries, size_t count, ByteSink& out) {
  uint8_t header[8];
  // Three entries pad to four, giving a block of 8 + 2 * 4 = 16 bytes; the padding entry written
  // below is 0.
  const size_t padded = count + (count % 2);  // 8 + 2 * count must be a multiple of 4
  PutU32(header, page);
  PutU32(header + 4, static_cast<uint32_t>(8 + 2 * padded));
  if (!out.Write(header, sizeof(header))) return false;
  uint8_t entry[2];
  for (size_t i = 0; i < padded; ++i) {
    PutU16(entry, i < count ? entries[i] : 0);
    if (!out.Write(entry, sizeof(entry))) return false;
  }
  return true;
}

}  // namespace

void SortAllButLast(std::vector<uint32_t>& positions) {
  if (positions.size() > 1) std::sort(positions.begin(), positions.end() - 1);
}

bool WritePeRelocationTable(const std::vector<uint32_t>& positions, uint32_t type, ByteSink& out) {
  // Check every block first so that a refused table leaves `out` as it was.
  size_t run = 0;
  for (size_t i = 0; i < positions.size(); ++i) {
    // Only adjacent positions count as one run, just as the writer groups them; a page that comes
    // back later starts a new run and a new block.
    const bool same_page = i > 0 && (positions[i] & 0xFFFFF000) == (positions[i - 1] & 0xFFFFF000);
    run = same_page ? run + 1 : 1;
    // run + run % 2 is the padded entry count: a run of 4096 passes, a run of 4097 pads to 4098
    // and refuses the whole table.
    if (run + (run % 2) > kPeMaxBlockEntries) return false;
  }
  uint16_t entries[kPeMaxBlockEntries];
  size_t count = 0;
  uint32_t page = 0;
  for (uint32_t position : positions) {
    // A change of page flushes the gathered block; since the first pass bounded every run, `count`
    // never outgrows `entries`.
    if (count > 0 && (position & 0xFFFFF000) != page) {
      if (!WriteBlock(page, entries, count, out)) return false;
      count = 0;
    }
    page = position & 0xFFFFF000;
    // Type goes in the top 4 bits and the page offset in the low 12: type 3 at 0x1234 gives entry
    // 0x3234 in page 0x1000.
    entries[count++] = static_cast<uint16_t>((type << 12) | (position & 0xFFF));
  }
  // Empty positions write nothing and succeed.
  return count == 0 || WriteBlock(page, entries, count, out);
}

size_t PeRelocationTableLength(const std::vector<uint32_t>& positions) {
  size_t length = 0;
  size_t count = 0;  // entries of the current block
  for (size_t i = 0; i < positions.size(); ++i) {
    if (i > 0 && (positions[i] & 0xFFFFF000) != (positions[i - 1] & 0xFFFFF000)) {
      // The same padded size WriteBlock writes: the 8-byte header plus 2 bytes per entry, the
      // count rounded up to even.
      length += 8 + 2 * (count + count % 2);
      count = 0;
    }
    ++count;
  }
  // Zero positions give length 0.
  return count == 0 ? length : length + 8 + 2 * (count + count % 2);
}

bool WriteElfRelocationTable(const std::vector<uint32_t>& positions, uint32_t type, ByteSink& out) {
  uint8_t entry[8];
  for (uint32_t position : positions) {
    PutU32(entry, position);
    PutU32(entry + 4, type);
    if (!out.Write(entry, sizeof(entry))) return false;
  }
  return true;
}

}  // namespace velpatch
