#include "lzma2/patch_body_block.h"

#include "lzma2/lzmaioout.h"

namespace velpatch {
namespace {

// A body is mostly diff runs, whose matches lie close by: on real libraries a dictionary of
// 1 MiB codes within 0.2 % of one as large as the body, while the coder needs eleven times the
// dictionary's size in memory (a libc patch took 56 MB to make, 45 of them in the coder) and the
// decoder its size. Bodies of large files do reach far back, though (a 410 MB body of a 200 MB
// library codes 3.4 % larger with 1 MiB than with 64 MiB), so the dictionary grows with the body
// to a quarter of it: the coder then needs under three times the body, which the diff before it
// already exceeds. One piece: the probabilities each further piece would have to learn afresh
// cost 0.5 to 1.5 % of a patch.
constexpr uint32_t kSmallestBodyDictionary = uint32_t{1} << 20;
constexpr uint32_t kLargestBodyDictionary = uint32_t{1} << 26;

uint32_t BodyDictionary(size_t length) {
  uint32_t dictionary = kSmallestBodyDictionary;
  while (dictionary < kLargestBodyDictionary && dictionary < length / 4) dictionary *= 2;
  return dictionary;
}

Lzma2Tuning BodyTuning(uint32_t level, uint32_t dictionary) {
  Lzma2Tuning tuning;
  tuning.level = level;
  tuning.literal_context_bits = 1;
  tuning.position_bits = 0;
  tuning.nice_length = 273;
  tuning.dictionary_size = dictionary;
  return tuning;
}

}  // namespace

bool WritePatchBodyBlock(const void* bytes, size_t length, ByteSink& out) {
  Lzma2Tuning tuning = BodyTuning(9, BodyDictionary(length));
  tuning.search_depth = 512;  // as deep as level 9's extreme variant searches
  return WriteLzma2BlockTuned(bytes, length, tuning, 1, out);
}

size_t EstimatePatchBodyBlock(const void* bytes, size_t length) {
  ByteSink block;
  return WriteLzma2BlockTuned(bytes, length, BodyTuning(1, kSmallestBodyDictionary), 1, block)
             ? block.length()
             : 0;
}

}  // namespace velpatch
