// Internal helper: a fixed number of work items run at once, one thread each.
#ifndef VELPATCH_PARALLEL_H
#define VELPATCH_PARALLEL_H

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace velpatch {

// Calls work(i) for i = 0 .. count-1, items 1 .. count-1 on threads of their own and item 0 on
// the calling thread; returns when all are done. An item whose thread cannot be had runs here.
template <typename Work>
void RunInParallel(size_t count, Work&& work) {
  std::vector<std::thread> threads;
  for (size_t i = 1; i < count; ++i) {
    try {
      threads.emplace_back(work, i);
    } catch (...) {
      work(i);
    }
  }
  if (count > 0) work(0);
  for (std::thread& t : threads) t.join();
}

// Threads for coding one large block: one per core, at most four (more pieces cost size).
inline size_t CodingThreads() {
  return std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 4);
}

}  // namespace velpatch

#endif  // VELPATCH_PARALLEL_H
