/*
 * Allocates buffers that may be large on 2 MiB huge-page boundaries, gives used-up pages back to
 * the kernel, and sets glibc malloc's tuning. Requests below kLargeBufferLength go straight to
 * malloc. Larger ones use posix_memalign with the capacity from LargeBufferCapacity, plus
 * MADV_HUGEPAGE advice.
 */
#include "streams/large_buffers.h"

#include "velpatch/process_memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>

namespace velpatch {

namespace {
constexpr size_t kHugePageLength = size_t{2} << 20;
// Blocks from this length on get a mapping of their own, returned to the system when freed.
constexpr size_t kOwnMappingLength = size_t{256} << 10;
}  // namespace

size_t LargeBufferCapacity(size_t length) {
  if (length < kLargeBufferLength ||
      length > std::numeric_limits<size_t>::max() - (kHugePageLength - 1))
    return length;
  const size_t rounded = (length + kHugePageLength - 1) & ~(kHugePageLength - 1);
  // Rounds up only when the waste is at most an eighth of the length: 15 MiB becomes 16 MiB (1 MiB
  // added against a limit of 1.875 MiB), while 3 MiB stays 3 MiB (1 MiB added against 384 KiB).
  // Lengths near the size_t maximum were returned unchanged above.
  return rounded - length <= length / 8 ? rounded : length;
}

void* AllocateLargeBuffer(size_t length) {
  if (length < kLargeBufferLength) return std::malloc(length);
  const size_t capacity = LargeBufferCapacity(length);
  void* data = nullptr;
  // Out of memory returns null; the madvise result is ignored because it is only advice.
  if (posix_memalign(&data, kHugePageLength, capacity) != 0) return nullptr;
#ifdef MADV_HUGEPAGE
  (void)madvise(data, capacity, MADV_HUGEPAGE);
#endif
  return data;
}

void DropWholePages(uint8_t* data, size_t length) {
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0 || data == nullptr) return;
  const uintptr_t mask = static_cast<uintptr_t>(page) - 1;
  // first rounds data up to a page and end rounds data + length down, so partly covered pages keep
  // their bytes. With 4 KiB pages, data at 0x1100 and length 0x3000, only 0x2000 to 0x4000 is
  // dropped.
  const uintptr_t first = (reinterpret_cast<uintptr_t>(data) + mask) & ~mask;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + length) & ~mask;
  if (end > first) (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

void ConsumedPages::GiveBack(const uint8_t* position) {
  // The buffer is the caller's own: giving back its read pages is a write it allows.
  DropWholePages(const_cast<uint8_t*>(m_From), static_cast<size_t>(position - m_From));
  // The next range starts at the 2 MiB boundary at or below position, so the part of that step not
  // yet dropped as whole pages is covered again by the next call.
  m_From = position - reinterpret_cast<uintptr_t>(position) % kStep;
}

void TuneHeapForPatching() {
#ifdef M_MMAP_THRESHOLD
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingLength));
#endif
#ifdef M_ARENA_MAX
  (void)mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace velpatch
