#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vlrrelease {

// Set by SIGINT and SIGTERM: work not yet begun is skipped, and the caller cleans up.
extern std::atomic<bool> g_Interrupted;

// Runs loop on this thread and on up to threads - 1 more (no more than there are items), and
// returns when every copy has returned. A thread that cannot be started leaves its share to the
// others.
template <typename Loop>
void runOnThreads(unsigned threads, std::size_t items, Loop& loop)
{
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads && t < items; ++t) {
        try {
            helpers.emplace_back(std::ref(loop));
        } catch (...) {
            break;
        }
    }
    loop();
    for (std::thread& helper : helpers)
        helper.join();
}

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
    runOnThreads(threads, count, loop);
}

// Calls work(i) once for each index in `order` on up to `threads` threads, starting them in that
// order as far as memory allows: a job starts only while the memory of the jobs running
// (memory[i], an estimate) and its own stay within `budget`; when the next one does not fit, the
// first later one that fits starts instead, and a job larger than the whole budget runs alone.
// Jobs not begun when g_Interrupted is set are skipped. Returns when all begun jobs are done.
template <typename Work>
void runWithinBudget(const std::vector<std::size_t>& order,
                     const std::vector<std::uint64_t>& memory, unsigned threads,
                     std::uint64_t budget, Work&& work)
{
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<bool> taken(order.size(), false);
    std::size_t left = order.size();
    std::size_t running = 0;
    std::uint64_t inUse = 0;
    auto loop = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (left == 0 || g_Interrupted.load())
                return;
            std::size_t pick = order.size();
            for (std::size_t k = 0; k < order.size(); ++k) {
                if (taken[k])
                    continue;
                const std::uint64_t need = memory[order[k]];
                if (running == 0 || (inUse <= budget && need <= budget - inUse)) {
                    pick = k;
                    break;
                }
            }
            if (pick == order.size()) {
                // Nothing fits beside what runs: wait for a job to end.
                ended.wait(lock);
                continue;
            }
            taken[pick] = true;
            --left;
            ++running;
            const std::size_t job = order[pick];
            inUse += memory[job];
            lock.unlock();
            work(job);
            lock.lock();
            --running;
            inUse -= memory[job];
            ended.notify_all();
        }
    };
    runOnThreads(threads, order.size(), loop);
}

} // namespace vlrrelease
