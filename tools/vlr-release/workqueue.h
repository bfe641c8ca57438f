#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace vlrrelease {

// Set by SIGINT and SIGTERM: work not yet begun is skipped, and the caller cleans up.
extern std::atomic<bool> g_Interrupted;

// Calls work(i) for i = 0 .. count-1 on up to `threads` threads, each item once, in index order
// of their start. Items not begun when g_Interrupted is set are skipped. Returns when all
// begun items are done.
template <typename Work>
void runJobs(std::size_t count, unsigned threads, Work&& work)
{
    std::atomic<std::size_t> next{0};
    auto loop = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count || g_Interrupted.load())
                return;
            work(i);
        }
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads && t < count; ++t) {
        try {
            helpers.emplace_back(loop);
        } catch (...) {
            break; // the threads there are do the work
        }
    }
    loop();
    for (std::thread& helper : helpers)
        helper.join();
}

} // namespace vlrrelease
