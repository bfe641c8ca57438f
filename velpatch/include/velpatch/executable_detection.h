// Detection: which kind of executable, if any, starts a region of bytes, and how long its image
// is.
#ifndef VELPATCH_EXECUTABLE_DETECTION_H
#define VELPATCH_EXECUTABLE_DETECTION_H

#include <cstddef>
#include <cstdint>

#include "velpatch/executable_kind.h"
#include "velpatch/patch_status.h"

namespace velpatch {

// Ok with the kind and the image length; NotRecognized with UNKNOWN and 0. GeneralError when
// memory runs out.
[[nodiscard]] PatchStatus DetectExecutable(const uint8_t* data, size_t length, ExecutableKind* kind,
                                           size_t* detected_length);

}  // namespace velpatch

#endif  // VELPATCH_EXECUTABLE_DETECTION_H
