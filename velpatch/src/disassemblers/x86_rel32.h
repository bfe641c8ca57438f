// Recognises the x86 instructions whose operand is a 32-bit displacement relative to the end of
// the displacement: call/jmp rel32, jcc rel32, and (64-bit forms) jmp/call [rip+disp] and
// mov/lea reg, [rip+disp] with a REX.W prefix.
#ifndef VELPATCH_X86_REL32_H
#define VELPATCH_X86_REL32_H

#include <cstddef>
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace velpatch {

enum class X86Rel32Form {
  None,
  CallJmp,      // E8 / E9
  Jcc,          // 0F 80 ... 0F 8F except 0F 8A, 0F 8B
  IndirectRip,  // FF 15 / FF 25 (only with rip_forms)
  RexMovLea,    // 48|49 8B|8D modrm with (modrm & C7) == 05 (only with rip_forms)
};

struct X86Rel32Match {
  X86Rel32Form form = X86Rel32Form::None;
  size_t displacement_offset = 0;  // from the instruction start
};

// Looks at the instruction starting at p, with `remaining` bytes from p to the end of the
// scanned range. Reads only within those bytes. Inline: the scanners call it at every byte of
// every code section, and most bytes are rejected by their first byte alone.
inline X86Rel32Match MatchX86Rel32(const uint8_t* p, size_t remaining, bool rip_forms) {
  X86Rel32Match match;
  if (remaining < 5) return match;
  switch (p[0]) {
    case 0xE8:
    case 0xE9:
      match.form = X86Rel32Form::CallJmp;
      match.displacement_offset = 1;
      break;
    case 0x0F:
      if (remaining >= 6 && (p[1] & 0xF0) == 0x80 && p[1] != 0x8A && p[1] != 0x8B) {
        match.form = X86Rel32Form::Jcc;
        match.displacement_offset = 2;
      }
      break;
    case 0xFF:
      if (rip_forms && remaining >= 6 && (p[1] == 0x15 || p[1] == 0x25)) {
        match.form = X86Rel32Form::IndirectRip;
        match.displacement_offset = 2;
      }
      break;
    case 0x48:
    case 0x49:
      if (rip_forms && remaining >= 7 && (p[1] == 0x8B || p[1] == 0x8D) && (p[2] & 0xC7) == 0x05) {
        match.form = X86Rel32Form::RexMovLea;
        match.displacement_offset = 3;
      }
      break;
    default: break;
  }
  return match;
}

// The first position in [p, end) where MatchX86Rel32 may find an instruction, or `end`. Most
// positions of code cannot hold one: the scanners skip them here, sixteen at a time where the
// processor allows (looking at the first three bytes of each, as MatchX86Rel32 does), instead of
// trying every position, whose branches the processor mostly mispredicts. A position returned
// may still not match; none skipped would have.
inline size_t NextX86Rel32Candidate(const uint8_t* bytes, size_t p, size_t end, bool rip_forms) {
#ifdef __SSE2__
  auto splat = [](int byte) { return _mm_set1_epi8(static_cast<char>(byte)); };
  auto equal = [](__m128i a, __m128i b) { return _mm_cmpeq_epi8(a, b); };
  const __m128i rip = rip_forms ? splat(0xFF) : _mm_setzero_si128();
  while (end - p >= 18) {
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + p));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + p + 1));
    const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + p + 2));
    const __m128i call_jmp = equal(_mm_and_si128(b0, splat(0xFE)), splat(0xE8));
    const __m128i jcc =
        _mm_and_si128(equal(b0, splat(0x0F)), equal(_mm_and_si128(b1, splat(0xF0)), splat(0x80)));
    const __m128i indirect = _mm_and_si128(
        equal(b0, splat(0xFF)), _mm_or_si128(equal(b1, splat(0x15)), equal(b1, splat(0x25))));
    const __m128i mov_lea =
        _mm_and_si128(_mm_and_si128(equal(_mm_and_si128(b0, splat(0xFE)), splat(0x48)),
                                    _mm_or_si128(equal(b1, splat(0x8B)), equal(b1, splat(0x8D)))),
                      equal(_mm_and_si128(b2, splat(0xC7)), splat(0x05)));
    const __m128i hits = _mm_or_si128(_mm_or_si128(call_jmp, jcc),
                                      _mm_and_si128(_mm_or_si128(indirect, mov_lea), rip));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask != 0) return p + static_cast<size_t>(__builtin_ctz(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const uint8_t b = bytes[p];
    if (b == 0xE8 || b == 0xE9 || b == 0x0F || (rip_forms && (b == 0xFF || b == 0x48 || b == 0x49)))
      return p;
  }
  return end;
}

}  // namespace velpatch

#endif  // VELPATCH_X86_REL32_H
