// Binary diffs for the engine's own callers, beside the public GenerateBinaryDiff.
#ifndef VELPATCH_BINARYDIFF_GENERATE_H
#define VELPATCH_BINARYDIFF_GENERATE_H

#include <cstddef>

#include "base/progress_meter.h"
#include "velpatch/streams.h"

namespace velpatch {

// GenerateBinaryDiff of a method-0 diff without header that looks for exact matches only among
// the old data's suffixes starting at `searchable_from` or later. Copies still reach the bytes
// before it where an alignment leads there; leaving them out of the search saves the suffix
// array's time and memory for bytes that are not worth finding (an old program whose
// reassembled new form follows it). The suffix sort of the old data is the phase `sorting`, and
// the new bytes go to `scanning` as they are scanned.
[[nodiscard]] bool GenerateRawDiffSearchingFrom(ByteSource& old, size_t searchable_from,
                                                ByteSource& new_data, ByteSink& out,
                                                const MeterPhase& sorting = {},
                                                const MeterPhase& scanning = {});

}  // namespace velpatch

#endif  // VELPATCH_BINARYDIFF_GENERATE_H
