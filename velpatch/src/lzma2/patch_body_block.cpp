#include "lzma2/patch_body_block.h"

#include "lzma2/lzmaioout.h"

namespace velpatch {
namespace {

// A body is mostly diff runs, whose matches lie close by: on real libraries a dictionary of
// 1 MiB codes within 0.2 % of one as large as the body, while the coder needs eleven times the
// dictionary's size in memory (a libc patch took 56 MB to make, 45 of them in the coder) and the
// decoder its size. One piece: the probabilities each further piece would have
// to learn afresh cost 0.5 to 1.5 % of a patch.
Lzma2Tuning BodyTuning(uint32_t level) {
  Lzma2Tuning tuning;
  tuning.level = level;
  tuning.literal_context_bits = 1;
  tuning.position_bits = 0;
  tuning.nice_length = 273;
  tuning.dictionary_size = uint32_t{1} << 20;
  return tuning;
}

}  // namespace

bool WritePatchBodyBlock(const void* bytes, size_t length, ByteSink& out) {
  Lzma2Tuning tuning = BodyTuning(9);
  tuning.search_depth = 512;  // as deep as level 9's extreme variant searches
  return WriteLzma2BlockTuned(bytes, length, tuning, 1, out);
}

size_t EstimatePatchBodyBlock(const void* bytes, size_t length) {
  ByteSink block;
  return WriteLzma2BlockTuned(bytes, length, BodyTuning(1), 1, block) ? block.length() : 0;
}

}  // namespace velpatch
