// Large working buffers (decoded files, payloads, assemblies, suffix arrays, coder
// dictionaries) are touched once from end to end. In 4 KiB pages that is one page fault per
// 4 KiB, which on a virtual machine costs more than decoding the bytes; transparent huge pages
// cut the faults 512-fold. Huge pages need 2 MiB-aligned ranges, so large buffers are allocated
// on that boundary and in whole 2 MiB steps.
#ifndef VELPATCH_LARGE_BUFFERS_H
#define VELPATCH_LARGE_BUFFERS_H

#include <cstddef>
#include <cstdint>

namespace velpatch {

// Buffers at least this large are worth backing with huge pages. Below it, rounding up to 2 MiB
// costs more than the page faults it saves: with 256 KiB here, the patches of small libraries
// applied in the same time but in up to 80 % more memory (ld-linux's in 7.0 MB instead of 3.9,
// libssl's in 10.2 instead of 7.6), and their containers unpacked no faster. From 2 MiB on,
// libc's patch (buffers of about 2 MB) applied 5 to 10 % slower.
constexpr size_t kLargeBufferLength = size_t{1} << 20;

// The capacity AllocateLargeBuffer really provides for `length` bytes: `length` rounded up to
// whole huge pages when it is large and the rounding adds at most an eighth, else `length`
// itself. A huge page is backed whole once one byte of it is touched, so the rounding of a
// buffer filled to its length is memory used for nothing: rounding every large buffer took
// libcrypto's patch 28.2 MB to apply instead of 26.5, libxml2's 13.1 instead of 11.9. The
// whole huge pages within a buffer that is not rounded are still backed as such, only its tail
// takes small pages (libc's patch applies 1 % slower).
size_t LargeBufferCapacity(size_t length);

// malloc for buffers that may be large: a large one starts on a huge-page boundary, is
// LargeBufferCapacity(length) long, and the kernel is asked to back it with huge pages (only
// advice: without transparent huge pages it is ordinary memory). Null when memory runs out.
// Free the result with free().
void* AllocateLargeBuffer(size_t length);

// Gives the whole pages within [data, data + length) back to the system, for the used-up first
// part of a large buffer that stays allocated for what follows it. The bytes of those pages
// read as zeros afterwards; the bytes around them are kept.
void DropWholePages(uint8_t* data, size_t length);

// Gives the pages of a buffer that is read once from front to back back to the system as the
// reading goes, in steps of a huge page: for buffers of one's own that nothing reads again,
// whose reader fills another buffer meanwhile. Inactive, it gives back nothing.
class ConsumedPages {
 public:
  ConsumedPages(const uint8_t* start, bool active) : m_From(start), m_Active(active) {}

  // Everything before `position` is read.
  void ReadUpTo(const uint8_t* position) {
    if (m_Active && static_cast<size_t>(position - m_From) >= kStep) GiveBack(position);
  }

 private:
  static constexpr size_t kStep = size_t{2} << 20;
  void GiveBack(const uint8_t* position);

  const uint8_t* m_From;  // the start, then the end of what was given back
  bool m_Active;
};

}  // namespace velpatch

#endif  // VELPATCH_LARGE_BUFFERS_H
