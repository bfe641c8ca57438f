// The LZMA2 block that holds an ensemble patch's body.
#ifndef VELPATCH_PATCH_BODY_BLOCK_H
#define VELPATCH_PATCH_BODY_BLOCK_H

#include <cstddef>
#include <cstdint>

#include "base/progress_meter.h"
#include "velpatch/streams.h"

namespace velpatch {

// Appends one LZMA2 block (the layout of lzmaioout.h, read back by ReadLzma2Block) holding the
// given bytes, coded with settings for patch bodies: the extreme variant of level 9, one
// literal context bit and no position bits. A body is mostly runs of byte differences, literals
// and small varints, for which this gives blocks 5 to 10 % smaller than the general settings.
// On failure logs one ERROR line and leaves `out` as it was. The coded bytes go to `progress`.
[[nodiscard]] bool WritePatchBodyBlock(const void* bytes, size_t length, ByteSink& out,
                                       const MeterPhase& progress = {});

// The dictionary size a body of `length` bytes is coded with (the decoder needs no more than
// the body's length of it).
uint32_t PatchBodyDictionary(size_t length);

// The length of such a block coded with the fastest settings: larger than WritePatchBodyBlock's
// by a similar share for similar bodies, at a twentieth of the time. 0 when coding failed.
size_t EstimatePatchBodyBlock(const void* bytes, size_t length);

}  // namespace velpatch

#endif  // VELPATCH_PATCH_BODY_BLOCK_H
