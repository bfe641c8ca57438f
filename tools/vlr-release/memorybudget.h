#pragma once

#include <cstdint>
#include <string>

// How much memory the release tool lets its work take at once, and what each piece of work is
// expected to take.
namespace vlrrelease {

// The memory this process may use: the machine's physical memory, or the limit of its control
// group when that is lower. 0 when neither can be read.
std::uint64_t machineMemory();

// What --memory defaults to: three quarters of machineMemory(), so that the system and its page
// cache keep the rest; 1 GiB when the machine's memory is unknown.
std::uint64_t defaultMemoryBudget();

// Reads a size such as "1500M", "4G", "4GiB" or "2147483648" (suffixes K, M, G, T are powers of
// 1024, in either letter case, optionally followed by "B" or "iB"). False for anything else,
// for 0 and for more than 2^50 bytes.
bool parseByteSize(const std::string& text, std::uint64_t& bytes);

// "3.2 GiB", "512 MiB": for messages.
std::string describeMemory(std::uint64_t bytes);

// Peak memory expected while packing a file of `size` bytes into a container and unpacking it
// again to check it: the file, the disassembled programs, the LZMA2 coder (its dictionary and
// match finder grow with the file up to 64 MiB) and the container. (velpatch compress of a
// 23 MB library: 572 MB.)
std::uint64_t containerMemory(std::uint64_t size);

// Peak memory expected while making a patch between files of these sizes: the generator's
// suffix array, programs and coders take about 16 bytes per byte of the larger file.
std::uint64_t patchMemory(std::uint64_t oldSize, std::uint64_t newSize);

} // namespace vlrrelease
