// Assemble: encoded program -> executable bytes, with the relocation table rebuilt from the
// positions of the absolute addresses written.
#include <algorithm>
#include <limits>
#include <vector>

#include "base/nothrow.h"
#include "program/arm_branch.h"
#include "program/encoded_program.h"
#include "program/relocation_tables.h"
#include "streams/large_buffers.h"
#include "velpatch/streams.h"

namespace velpatch {
namespace {

// One table of a program, read in order: entries in memory, or varints where they lie in a
// serialized program (checked when it was read). Next fails once the table is used up.
class TableReader {
 public:
  // Entries in memory are not given back.
  TableReader(const std::vector<uint32_t>& table, StreamPages)
      : m_Entries(table.data()), m_Count(table.size()), m_Pages(nullptr, false) {}
  TableReader(const SerializedTable& table, StreamPages pages)
      : m_Varints(table.entries),
        m_Count(table.count),
        m_Pages(table.entries.current(), pages == StreamPages::GiveBack) {}

  bool Next(uint32_t* value) {
    if (m_Position >= m_Count) return false;
    ++m_Position;
    if (m_Entries == nullptr) return m_Varints.ReadVarUint32(value);
    *value = m_Entries[m_Position - 1];
    return true;
  }
  bool Done() const { return m_Position == m_Count; }
  size_t size() const { return m_Count; }
  void GiveBackRead() { m_Pages.ReadUpTo(m_Varints.current()); }

 private:
  const uint32_t* m_Entries = nullptr;
  ByteSource m_Varints;
  size_t m_Count;
  size_t m_Position = 0;
  ConsumedPages m_Pages;
};

// What assembly reads, from either form of a program.
struct AssemblyInput {
  uint32_t image_base;
  const std::vector<uint32_t>& rel32_rvas;
  const std::vector<uint32_t>& abs32_rvas;
  TableReader ops;
  TableReader origins;
  TableReader copy_counts;
  TableReader rel32_indexes;
  TableReader abs32_indexes;
  const uint8_t* copy_bytes;
  size_t copy_length;
  ConsumedPages copy_pages;
};

bool Lookup(const std::vector<uint32_t>& table, uint32_t index, uint32_t* value) {
  if (index >= table.size()) return false;
  *value = table[index];
  return true;
}

enum class TableKind { None, Pe, Elf };

class Assembler {
 public:
  Assembler(AssemblyInput& input, ByteSink& out, size_t limit)
      : m_In(input), m_Out(out), m_Base(out.length()), m_Limit(limit) {}

  bool Run() {
    // Copies write their bytes and references at most four bytes each: reserving that up
    // front spares the output its growth copies (the tables add a little at the end).
    const size_t estimate =
        m_In.copy_length + 4 * m_In.rel32_indexes.size() + 4 * m_In.abs32_indexes.size();
    if (!m_Out.Reserve(std::min(estimate, m_Limit))) return false;
    uint32_t op = 0;
    size_t steps = 0;
    while (m_In.ops.Next(&op)) {
      if (!Step(op)) return false;
      if (++steps % kStepsBetweenGivingBack == 0) GiveBackRead();
    }
    // Leftover origins are harmless; any other leftover means the tables do not belong to
    // these ops.
    if (m_CopyPosition != m_In.copy_length || !m_In.copy_counts.Done() ||
        !m_In.rel32_indexes.Done() || !m_In.abs32_indexes.Done())
      return false;
    return FinishTable();
  }

 private:
  // Giving back read pages is checked now and then: a step reads a few bytes at most, but for
  // a copy.
  static constexpr size_t kStepsBetweenGivingBack = 4096;

  void GiveBackRead() {
    m_In.copy_pages.ReadUpTo(m_In.copy_bytes + m_CopyPosition);
    for (TableReader* table :
         {&m_In.ops, &m_In.origins, &m_In.copy_counts, &m_In.rel32_indexes, &m_In.abs32_indexes})
      table->GiveBackRead();
  }

  // Bytes of the executable so far: those appended to `out` and those waiting in the side
  // buffer. Never above m_Limit.
  size_t Written() const { return m_Out.length() - m_Base + m_Side.length(); }

  // Every byte of the executable goes out here, to `out` or, after a table op, to the side
  // buffer.
  bool Put(const void* bytes, size_t n) {
    if (n > m_Limit - Written()) return false;
    return (m_Table == TableKind::None ? m_Out : m_Side).Write(bytes, n);
  }

  bool PutU32(uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return Put(bytes, 4);
  }

  bool Copy(uint32_t n) {
    if (n > m_In.copy_length - m_CopyPosition) return false;
    if (!Put(m_In.copy_bytes + m_CopyPosition, n)) return false;
    m_CopyPosition += n;
    m_Rva += n;
    return true;
  }

  bool Step(uint32_t op) {
    uint32_t value = 0;
    uint32_t index = 0;
    switch (op) {
      case OpOrigin:
        if (!m_In.origins.Next(&value)) return false;
        m_Rva = value;
        return true;
      case OpCopy: return m_In.copy_counts.Next(&value) && Copy(value);
      case OpCopy1: return Copy(1);
      case OpRel32:
        if (!m_In.rel32_indexes.Next(&index) || !Lookup(m_In.rel32_rvas, index, &value))
          return false;
        value = value - m_Rva - 4;
        m_Rva += 4;
        return PutU32(value);
      case OpAbs32:
        if (!m_In.abs32_indexes.Next(&index) || !Lookup(m_In.abs32_rvas, index, &value))
          return false;
        if (!NoThrowAlloc([&] { m_Positions.push_back(m_Rva); })) return false;
        m_Rva += 4;
        return PutU32(value + m_In.image_base);
      case OpMakePeRelocs:
      case OpMakePe64Relocs:
        if (m_PeRequested) return false;
        m_PeRequested = true;
        return StartTable(TableKind::Pe, op == OpMakePeRelocs ? kPeRelocHighLow : kPeRelocDir64);
      case OpMakeElfRelocs:
      case OpMakeElfArmRelocs:
        if (m_ElfRequested) return false;
        m_ElfRequested = true;
        return StartTable(TableKind::Elf,
                          op == OpMakeElfRelocs ? kElfRelocRelative386 : kElfRelocRelativeArm);
    }
    return StepArm(op);
  }

  bool StepArm(uint32_t op) {
    if (op < OpRel32ArmFirst || op > OpRel32ArmLast) return false;
    uint32_t index = 0;
    uint32_t target = 0;
    uint32_t value = 0;
    uint8_t bytes[4];
    if (!m_In.rel32_indexes.Next(&index) || !Lookup(m_In.rel32_rvas, index, &target)) return false;
    const uint16_t arm_op = static_cast<uint16_t>(op);
    if (!DecompressArmBranch(arm_op, target - m_Rva, &value)) return false;
    const uint32_t size = StoreArmBranch(arm_op, value, bytes);
    if (size == 0 || !Put(bytes, size)) return false;
    m_Rva += size;
    return true;
  }

  // Both a PE and an ELF table in one program is not something a disassembler produces; the
  // side buffer holds one tail only, so refuse it rather than mix the two up.
  bool StartTable(TableKind kind, uint32_t type) {
    if (m_Table != TableKind::None) return false;
    m_Table = kind;
    m_TableType = type;
    return true;
  }

  bool FinishTable() {
    if (m_Table == TableKind::None) return true;
    SortAllButLast(m_Positions);
    const size_t table_length =
        m_Table == TableKind::Pe ? PeRelocationTableLength(m_Positions) : 8 * m_Positions.size();
    if (table_length > m_Limit - Written()) return false;
    const bool ok = m_Table == TableKind::Pe
                        ? WritePeRelocationTable(m_Positions, m_TableType, m_Out)
                        : WriteElfRelocationTable(m_Positions, m_TableType, m_Out);
    return ok && m_Out.Append(m_Side);
  }

  AssemblyInput& m_In;
  ByteSink& m_Out;
  const size_t m_Base;   // length of `out` before this program
  const size_t m_Limit;  // most bytes this program may append to `out`
  ByteSink m_Side;       // output after a table op; it follows the table
  uint32_t m_Rva = 0;
  size_t m_CopyPosition = 0;
  std::vector<uint32_t> m_Positions;  // RVA of every absolute address written, in order
  TableKind m_Table = TableKind::None;
  uint32_t m_TableType = 0;
  bool m_PeRequested = false;
  bool m_ElfRequested = false;
};

// Both forms of a program name their tables alike.
template <class Program>
PatchStatus AssembleTables(const Program& program, const uint8_t* copy_bytes, size_t copy_length,
                           StreamPages pages, ByteSink& out, size_t limit) {
  AssemblyInput input{static_cast<uint32_t>(program.image_base),
                      program.rel32_rvas,
                      program.abs32_rvas,
                      TableReader(program.ops, pages),
                      TableReader(program.origins, pages),
                      TableReader(program.copy_counts, pages),
                      TableReader(program.rel32_indexes, pages),
                      TableReader(program.abs32_indexes, pages),
                      copy_bytes,
                      copy_length,
                      ConsumedPages(copy_bytes, pages == StreamPages::GiveBack)};
  Assembler assembler(input, out, limit);
  return assembler.Run() ? PatchStatus::Ok : PatchStatus::AssemblyFailed;
}

}  // namespace

PatchStatus Assemble(const EncodedProgram& program, ByteSink& out) {
  return Assemble(program, out, std::numeric_limits<size_t>::max());
}

PatchStatus Assemble(const EncodedProgram& program, ByteSink& out, size_t limit) {
  return AssembleTables(program, program.copy_bytes.data(), program.copy_bytes.size(),
                        StreamPages::Keep, out, limit);
}

PatchStatus Assemble(const SerializedProgram& program, ByteSink& out, size_t limit,
                     StreamPages pages) {
  return AssembleTables(program, program.copy_bytes.current(), program.copy_bytes.Remaining(),
                        pages, out, limit);
}

size_t AssemblyLimit(uint64_t file_length) {
  constexpr uint64_t kSlack = uint64_t{1} << 20;
  constexpr uint64_t kMax = std::numeric_limits<size_t>::max();
  return file_length > (kMax - kSlack) / 2 ? static_cast<size_t>(kMax)
                                           : static_cast<size_t>(2 * file_length + kSlack);
}

}  // namespace velpatch
