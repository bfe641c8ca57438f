/*
 * Estimates how much memory the release tool may use and how much one packing or patching job
 * needs. machineMemory takes the physical memory from sysconf and lowers it to a control group's
 * limit read from sysfs. defaultMemoryBudget derives a three-quarter share from that figure.
 * parseByteSize and describeMemory convert between sizes a user writes and sizes printed in
 * messages. containerMemory and patchMemory give fixed linear estimates for each job.
 */
#include "memorybudget.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

#include <unistd.h>

namespace vlrrelease {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

// A control group's memory.max (v2) or memory.limit_in_bytes (v1); 0 when absent or unlimited.
std::uint64_t cgroupLimit()
{
    for (const char* path : {"/sys/fs/cgroup/memory.max",
                             "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
        std::ifstream in(path);
        std::string text;
        // The 19-digit cap keeps stoull inside 64 bits. A v2 file holding "max" fails the digit
        // test, so the v1 path is tried next, and the function returns 0 when neither file gives a
        // number.
        if (!(in >> text) || text.empty() ||
            !std::all_of(text.begin(), text.end(),
                         [](unsigned char c) { return std::isdigit(c) != 0; }) ||
            text.size() > 19)
            continue;
        const std::uint64_t limit = std::stoull(text);
        // v1 reports "no limit" as a huge number near 2^63.
        if (limit > 0 && limit < (std::uint64_t(1) << 60))
            return limit;
    }
    return 0;
}

} // namespace

std::uint64_t machineMemory()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // A failing sysconf returns -1, which gives 0 here, so that only a control-group limit can set
    // the result.
    std::uint64_t memory = pages > 0 && pageSize > 0 ? std::uint64_t(pages) * std::uint64_t(pageSize)
                                                     : 0;
    const std::uint64_t limit = cgroupLimit();
    if (limit > 0 && (memory == 0 || limit < memory))
        memory = limit;
    return memory;
}

std::uint64_t defaultMemoryBudget()
{
    const std::uint64_t memory = machineMemory();
    // Dividing before multiplying cannot overflow. For example, 16 GiB gives 4 GiB * 3 = 12 GiB.
    return memory == 0 ? kGiB : memory / 4 * 3;
}

bool parseByteSize(const std::string& text, std::uint64_t& bytes)
{
    std::size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])))
        ++digits;
    // Sixteen digits stay far below stoull's range. The 2^50 check below rejects the larger of
    // these values.
    if (digits == 0 || digits > 16)
        return false;
    const std::uint64_t number = std::stoull(text.substr(0, digits));
    std::string suffix = text.substr(digits);
    for (char& c : suffix)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    unsigned shift = 0;
    if (!suffix.empty() && suffix[0] != 'B') {
        const std::string units = "KMGT";
        const std::size_t unit = units.find(suffix[0]);
        if (unit == std::string::npos)
            return false;
        // K, M, G and T give shifts of 10, 20, 30 and 40. For example, "4G" gives 4 << 30 bytes.
        shift = 10 * unsigned(unit + 1);
        suffix.erase(0, 1);
        // After upper-casing and dropping the unit letter, "4gib" leaves "IB", which is then
        // treated like "B". A bare "B" with no unit keeps shift 0.
        if (suffix == "IB")
            suffix = "B";
    }
    if (!suffix.empty() && suffix != "B")
        return false;
    constexpr std::uint64_t kMaximum = std::uint64_t(1) << 50;
    // Comparing against the shifted-down maximum avoids shifting an overflowing number. With T
    // (shift 40), at most 1024 passes, and 1024T is exactly 2^50.
    if (number == 0 || number > (kMaximum >> shift))
        return false;
    bytes = number << shift;
    return true;
}

std::string describeMemory(std::uint64_t bytes)
{
    char text[48];
    if (bytes >= kGiB)
        std::snprintf(text, sizeof text, "%.1f GiB", double(bytes) / double(kGiB));
    else
        std::snprintf(text, sizeof text, "%.0f MiB", double(bytes) / double(kMiB));
    return text;
}

std::uint64_t containerMemory(std::uint64_t size)
{
    // For a 10 MiB file: 80 + 160 + 32 = 272 MiB. Above 64 MiB the middle term stays at 1 GiB.
    return 8 * size + 16 * std::min(size, 64 * kMiB) + 32 * kMiB;
}

std::uint64_t patchMemory(std::uint64_t oldSize, std::uint64_t newSize)
{
    // For files of 100 MiB and 120 MiB: 100 + 120 + 1920 + 16 = 2156 MiB.
    return oldSize + newSize + 16 * std::max(oldSize, newSize) + 16 * kMiB;
}

} // namespace vlrrelease
