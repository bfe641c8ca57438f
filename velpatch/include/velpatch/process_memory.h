// A process-wide memory setting for programs that make or apply patches.
#ifndef VELPATCH_PROCESS_MEMORY_H
#define VELPATCH_PROCESS_MEMORY_H

namespace velpatch {

// Makes the C library hand every large block (256 KiB and up) back to the system when it is
// freed. By default glibc raises its threshold for such blocks to the size of each one freed (up
// to 32 MiB), after which buffers of that size come from the heap, which keeps what is freed:
// a patch's suffix arrays, programs and coders then stay resident after use, and generating
// took up to twice its working set (libcrypto: 133 MB instead of 89). Call once at start-up.
void KeepLargeBlocksOutOfTheHeap();

}  // namespace velpatch

#endif  // VELPATCH_PROCESS_MEMORY_H
