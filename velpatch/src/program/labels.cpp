/*
 * Chooses label indexes for both label tables of an instruction program: a plain numbering in RVA
 * order, removal of little-used ARM branch labels with their indexes kept, clearing of all
 * indexes, and completion of a partial assignment such as label matching leaves. Completion keeps
 * a pool of taken indexes per table and makes three passes over the labels in RVA order. An
 * unassigned label first tries the index one past its predecessor, then the index one before its
 * successor, and only otherwise gets the lowest free index.
 */
#include "program/labels.h"

#include <string>
#include <vector>

#include "base/nothrow.h"
#include "vellog/log.h"

namespace velpatch {
namespace {

// Overwrites every index, counting from 0 in table order. It expects the indexes to be unassigned
// already and logs an error for any that is not, but still overwrites it.
void AssignTable(LabelTable& labels) {
  uint32_t counter = 0;
  for (Label& label : labels) {
    if (label.index != kUnassignedLabelIndex) Log("REACHED UNREACHABLE", LOG_ERROR);
    label.index = counter++;
  }
}

// Holds one flag per index, true when a label holds it. The pool grows past its initial size when
// an index beyond it is marked or taken.
class IndexPool {
 public:
  bool Init(size_t size) {
    return NoThrowAlloc([&] { m_Used.assign(size, false); });
  }
  bool MarkUsed(uint32_t index) {
    return NoThrowAlloc([&] {
      if (m_Used.size() <= index) m_Used.resize(size_t(index) + 1, false);
      m_Used[index] = true;
    });
  }
  bool Available(uint32_t index) const { return index < m_Used.size() && !m_Used[index]; }
  size_t size() const { return m_Used.size(); }
  // First available index at or above `from`; extends the pool when none is left.
  bool TakeFirstFrom(uint32_t from, uint32_t* index) {
    size_t i = from;
    while (i < m_Used.size() && m_Used[i]) ++i;
    // Reaching the unassigned marker means no index is left to give.
    if (i >= kUnassignedLabelIndex) return false;
    *index = static_cast<uint32_t>(i);
    return MarkUsed(*index);
  }

 private:
  std::vector<bool> m_Used;
};

bool AssignRemainingInTable(LabelTable& labels) {
  IndexPool pool;
  // The pool starts at the table's size. Preassigned indexes beyond that size grow it, and in the
  // first two passes any index past the pool's end counts as unavailable.
  if (!pool.Init(labels.size())) return false;
  size_t preassigned = 0;
  for (const Label& label : labels) {
    if (label.index != kUnassignedLabelIndex) {
      if (!pool.MarkUsed(label.index)) return false;
      ++preassigned;
    }
  }
  Log(std::to_string(preassigned) + " of " + std::to_string(labels.size()) + " labels pre-assigned",
      LOG_DEBUG);

  size_t forward = 0;
  const Label* previous = nullptr;
  for (Label& label : labels) {
    if (label.index == kUnassignedLabelIndex) {
      // An unassigned previous label wraps to candidate 0, as the index arithmetic is u32.
      const uint32_t candidate = previous != nullptr ? previous->index + 1 : 0;
      if (pool.Available(candidate)) {
        label.index = candidate;
        if (!pool.MarkUsed(candidate)) return false;
        ++forward;
      }
    }
    previous = &label;
  }

  size_t backward = 0;
  const Label* following = nullptr;
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
    Label& label = *it;
    if (label.index == kUnassignedLabelIndex) {
      bool has_candidate = true;
      // The last label, which has no follower, tries the pool's top index.
      uint32_t candidate = static_cast<uint32_t>(pool.size() - 1);
      if (following != nullptr) {
        has_candidate = following->index != kUnassignedLabelIndex && following->index != 0;
        candidate = following->index - 1;
      }
      if (has_candidate && pool.Available(candidate)) {
        label.index = candidate;
        if (!pool.MarkUsed(candidate)) return false;
        ++backward;
      }
    }
    following = &label;
  }

  size_t infill = 0;
  // The bound keeps the infilled indexes ascending in RVA order. Example: four labels with indexes
  // 1, -, -, 3. The forward pass gives the second label 2. The third finds 3 taken going forward
  // and 2 taken going backward, so infill gives it 0.
  uint32_t bound = 0;
  for (Label& label : labels) {
    if (label.index != kUnassignedLabelIndex) continue;
    uint32_t index = 0;
    if (!pool.TakeFirstFrom(bound, &index)) return false;
    label.index = index;
    bound = index + 1;
    ++infill;
  }
  Log("  fill forward " + std::to_string(forward) + "  backward " + std::to_string(backward) +
          "  infill " + std::to_string(infill),
      LOG_DEBUG);
  return true;
}

}  // namespace

void AssignLabelIndexes(InstructionProgram& program) {
  AssignTable(program.abs32_labels());
  AssignTable(program.rel32_labels());
}

bool TrimLabels(InstructionProgram& program) {
  if (program.kind() != ExecutableKind::ELF_32_ARM) return true;
  Log("TrimLabels: threshold " + std::to_string(kArmLabelTrimThreshold), LOG_DEBUG);
  // A label's references all go or all stay, so the rel32 table made anew from the branches
  // left holds exactly the labels above the threshold, in the same order. They keep their
  // indexes: the numbering has gaps where labels went, as encoded programs have always had.
  std::vector<uint32_t> kept_indexes;
  // Records the indexes of the surviving labels, in RVA order.
  if (!NoThrowAlloc([&] {
        for (const Label& label : program.rel32_labels())
          if (label.count > kArmLabelTrimThreshold) kept_indexes.push_back(label.index);
      }))
    return false;
  for (Instruction& insn : program.instructions()) {
    if (insn.kind != InstructionKind::Rel32Arm) continue;
    const Label* label = program.label(insn);
    if (label == nullptr || label->count > kArmLabelTrimThreshold) continue;
    if (insn.byte == 0) return false;
    // The branch keeps its bytes pointer and becomes a run of its `byte` bytes, so the element's
    // bytes are unchanged.
    insn.kind = InstructionKind::Bytes;
    insn.arm_op = 0;
    insn.value = insn.byte;
  }
  LabelTable& labels = program.rel32_labels();
  // The rebuilt table is also in RVA order and must have exactly one label per kept index, so the
  // indexes are handed back by position.
  if (!program.ResolveRel32Labels() || labels.size() != kept_indexes.size()) return false;
  size_t next = 0;
  for (Label& label : labels) label.index = kept_indexes[next++];
  return true;
}

void UnassignLabelIndexes(InstructionProgram& program) {
  for (Label& label : program.abs32_labels()) label.index = kUnassignedLabelIndex;
  for (Label& label : program.rel32_labels()) label.index = kUnassignedLabelIndex;
}

bool AssignRemainingLabelIndexes(InstructionProgram& program) {
  return AssignRemainingInTable(program.abs32_labels()) &&
         AssignRemainingInTable(program.rel32_labels());
}

}  // namespace velpatch
