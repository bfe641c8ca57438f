// Label indexes for the new version of an executable that agree with the old version's, so that
// the encoded programs of the two differ little.
#ifndef VELPATCH_LABEL_MATCHING_H
#define VELPATCH_LABEL_MATCHING_H

#include <cstddef>
#include <cstdint>

#include "program/byte_alignment.h"
#include "program/encoded_program.h"
#include "program/instruction_program.h"

namespace velpatch {

// `old_program` (with its indexes assigned) was disassembled from `old_element`,
// `new_program` from `new_element`. Gives every new label that corresponds to an old label that
// label's index and the remaining new labels indexes around them (AssignRemainingLabelIndexes).
// False when memory runs out or the elements cannot be aligned; the new program's indexes are
// then all assigned in the default order. The elements are aligned by a diff between them
// (AlignBytes), unless the caller has that alignment already and passes it.
[[nodiscard]] bool MatchLabelIndexes(const InstructionProgram& old_program,
                                     const uint8_t* old_element, size_t old_length,
                                     InstructionProgram& new_program, const uint8_t* new_element,
                                     size_t new_length,
                                     const std::vector<CopyRegion>* alignment = nullptr);

// An index that no label of the new program has still takes an entry in its target table, which
// assembly never reads. Encoding gives such an entry the value before it (a step of 0); here it
// takes the step that the old program's table takes at that index instead, so that the two
// delta-coded tables stay alike across an old label that has no new counterpart: otherwise both
// that index and the next differ from the old table. `old_targets` holds the old program's
// target tables (DefineTargetTables); `encoded` is the new program encoded, whose labels are
// those of `new_program`. False only when memory runs out (`encoded` is then unchanged).
[[nodiscard]] bool FollowOldTargetSteps(const EncodedProgram& old_targets,
                                        const InstructionProgram& new_program,
                                        EncodedProgram& encoded);

}  // namespace velpatch

#endif  // VELPATCH_LABEL_MATCHING_H
