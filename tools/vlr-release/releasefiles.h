#pragma once

#include <sys/types.h>

#include "status.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vlrrelease {

using Bytes = std::vector<unsigned char>;
using vlrtools::Status;

// Reads a whole file of at most maxSize bytes into data; a failure otherwise.
Status readSmallFile(const std::string& path, std::size_t maxSize, Bytes& data);

// Reads a whole regular file, whatever its size.
Status readWholeFile(const std::string& path, Bytes& data);

// Writes data to path through a temporary file in the same directory that is flushed to disk
// and renamed into place only once it is complete: a failed write never leaves a partial file at
// path. The file gets exactly the given mode, and only the owner can read it before.
Status writeFileAtomically(const std::string& path, const Bytes& data, mode_t mode);

// Creates path, which must not exist yet, with the given bytes, and flushes it to disk.
Status writeNewFile(const std::string& path, const void* data, std::size_t size);

// Creates the directory and its missing parents (mode 0755 before the umask).
Status makeDirectories(const std::string& path);

// Removes a file or a whole directory tree; symbolic links are removed, never followed.
void removeTree(const std::string& path);

// SHA-512 as 128 lower-case hexadecimal digits.
std::string sha512Hex(const void* data, std::size_t size);

// The SHA-512 and size of a regular file, read piece by piece.
Status sha512File(const std::string& path, std::string& sha512, std::uint64_t& size);

// "dir/name" for a relative name; "name" alone when dir is empty.
std::string joinPath(const std::string& dir, const std::string& name);

// The directory part of a path ("." when it has none); no trailing slash.
std::string parentOf(const std::string& path);

} // namespace vlrrelease
