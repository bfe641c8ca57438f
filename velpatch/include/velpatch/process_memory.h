// Process-wide heap settings for programs that make or apply patches.
#ifndef VELPATCH_PROCESS_MEMORY_H
#define VELPATCH_PROCESS_MEMORY_H

namespace velpatch {

// Sets the C library's heap up for making and applying patches. Call once at start-up.
// - Every large block (256 KiB and up) goes back to the system when it is freed. By default
//   glibc raises its threshold for such blocks to the size of each one freed (up to 32 MiB),
//   after which buffers of that size come from the heap, which keeps what is freed: a patch's
//   suffix arrays, programs and coders then stay resident after use, and generating took up to
//   twice its working set (libcrypto: 133 MB instead of 89).
// - All threads share one heap. By default each thread that allocates gets an arena of its own,
//   and memory freed in one cannot serve another: applying a patch, which transforms the old
//   file on a second thread while the rest of the patch decodes, took 126 MB instead of 90 (an
//   11 MB executable). The threads allocate large buffers, not many small blocks, so sharing
//   costs no time.
void TuneHeapForPatching();

}  // namespace velpatch

#endif  // VELPATCH_PROCESS_MEMORY_H
