// EncodeProgram: instruction program -> encoded program.
#include <memory>
#include <new>

#include "base/nothrow.h"
#include "program/encoded_program.h"
#include "program/encoding_walk.h"
#include "program/instruction_program.h"

namespace velpatch {
namespace {

// Stops at the first label that the table refuses, which happens for index 0xFFFFFFFF or when
// memory runs out.
bool DefineTargets(const LabelTable& labels, EncodedProgram& encoded, bool abs32) {
  for (const Label& label : labels) {
    const bool ok = abs32 ? encoded.SetAbs32Target(label.index, label.rva)
                          : encoded.SetRel32Target(label.index, label.rva);
    if (!ok) return false;
  }
  return true;
}

// Sizes the tables up front: growing them while encoding a large image copies them again and
// again and leaves up to half of each unused.
bool ReserveTables(const InstructionProgram& program, EncodedProgram& encoded) {
  EncodingCounts counts;
  // A counting walk over the same program that the builder walks later, so the counts match the
  // tables exactly. It also fails on a reference that has no label index, before anything is
  // reserved.
  if (!WalkEncoding(program, counts)) return false;
  return NoThrowAlloc([&] {
    encoded.ops.reserve(counts.ops);
    encoded.origins.reserve(counts.origins);
    encoded.copy_counts.reserve(counts.copy_counts);
    encoded.copy_bytes.reserve(counts.copy_bytes);
    encoded.rel32_indexes.reserve(counts.rel32_indexes);
    encoded.abs32_indexes.reserve(counts.abs32_indexes);
    // Reserved by label count. A label index at or past that count still grows the table inside
    // SetTarget.
    encoded.rel32_rvas.reserve(program.rel32_labels().size());
    encoded.abs32_rvas.reserve(program.abs32_labels().size());
  });
}

// Appends the walk's ops and entries to the tables.
class TableBuilder {
 public:
  explicit TableBuilder(EncodedProgram& encoded) : m_Encoded(encoded) {}
  bool Op(uint32_t op) { return Push(m_Encoded.ops, op); }
  bool Origin(uint32_t rva) { return Push(m_Encoded.origins, rva); }
  bool CopyCount(uint32_t n) { return Push(m_Encoded.copy_counts, n); }
  bool Rel32Index(uint32_t index) { return Push(m_Encoded.rel32_indexes, index); }
  bool Abs32Index(uint32_t index) { return Push(m_Encoded.abs32_indexes, index); }
  bool Bytes(const uint8_t* bytes, size_t n) {
    return NoThrowAlloc(
        [&] { m_Encoded.copy_bytes.insert(m_Encoded.copy_bytes.end(), bytes, bytes + n); });
  }

 private:
  static bool Push(std::vector<uint32_t>& table, uint32_t value) {
    return NoThrowAlloc([&] { table.push_back(value); });
  }
  EncodedProgram& m_Encoded;
};

}  // namespace

// FinishTargetTables must come after both loops, because it overwrites the 0xFFFFFFFF markers of
// entries that are not yet set.
bool DefineTargetTables(const InstructionProgram& program, EncodedProgram& encoded) {
  if (!DefineTargets(program.abs32_labels(), encoded, true) ||
      !DefineTargets(program.rel32_labels(), encoded, false))
    return false;
  encoded.FinishTargetTables();
  return true;
}

PatchStatus EncodeProgram(const InstructionProgram& program, EncodedProgram** out) {
  *out = nullptr;
  // The unique_ptr frees the program on each early return, which leaves *out null.
  std::unique_ptr<EncodedProgram> encoded(new (std::nothrow) EncodedProgram);
  if (!encoded) return PatchStatus::GeneralError;
  encoded->image_base = program.image_base();
  if (!ReserveTables(program, *encoded) || !DefineTargetTables(program, *encoded))
    return PatchStatus::GeneralError;
  TableBuilder builder(*encoded);
  // The second walk of the program. With the tables reserved from the first walk's counts, its
  // appends usually fit in the capacity they already have.
  if (!WalkEncoding(program, builder)) return PatchStatus::GeneralError;
  *out = encoded.release();
  return PatchStatus::Ok;
}

}  // namespace velpatch
