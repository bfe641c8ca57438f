#include "lzma2/patch_body_block.h"

#include "lzma2/lzmaioout.h"

namespace velpatch {
namespace {

// A body is mostly diff runs, whose matches lie close by, while the coder needs eleven times the
// dictionary's size in memory and the decoder its size. Bodies under 32 MiB (libraries and programs
// up to about 15 MB) code within 0.1 % at 256 KiB as at 8 MiB: libc's body takes the smallest
// dictionary, libcrypto's 9.7 MB body 1 MiB, and libtiff's patch is made in 12.8 MB instead of
// 18.8. Bodies of large files do reach far back (a 410 MB body of a 200 MB library codes 1.2 %
// larger with 32 MiB than with 64 MiB), so from 32 MiB on the dictionary grows to a quarter of the
// body: the coder then needs under three times the body, which the diff before it already exceeds.
// One piece: the probabilities each further piece would have to learn afresh cost 0.5 to 1.5 % of a
// patch.
constexpr uint32_t kSmallestBodyDictionary = uint32_t{256} << 10;
constexpr uint32_t kLargestBodyDictionary = uint32_t{1} << 26;
constexpr size_t kFarReachingBody = size_t{32} << 20;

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

uint32_t PatchBodyDictionary(size_t length) {
  const size_t reach = length < kFarReachingBody ? length / 16 : length / 4;
  uint32_t dictionary = kSmallestBodyDictionary;
  while (dictionary < kLargestBodyDictionary && dictionary < reach) dictionary *= 2;
  return dictionary;
}

bool WritePatchBodyBlock(const void* bytes, size_t length, ByteSink& out,
                         const MeterPhase& progress) {
  Lzma2Tuning tuning = BodyTuning(9, PatchBodyDictionary(length));
  tuning.search_depth = 512;  // as deep as level 9's extreme variant searches
  return WriteLzma2BlockTuned(bytes, length, tuning, 1, out, progress);
}

size_t EstimatePatchBodyBlock(const void* bytes, size_t length) {
  ByteSink block;
  return WriteLzma2BlockTuned(bytes, length, BodyTuning(1, PatchBodyDictionary(length)), 1, block)
             ? block.length()
             : 0;
}

}  // namespace velpatch
