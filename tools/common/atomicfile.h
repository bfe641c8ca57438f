#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace vlrtools {

// How writeFileAtomically() treats the file it writes.
struct AtomicWriteOptions
{
    // Permission bits of the written file, set exactly (no umask). kKeepMode: those of the
    // file replaced, or 0666 less the umask for a new file, so that an executable rewritten in
    // place stays executable.
    static constexpr int kKeepMode = -1;
    int mode = kKeepMode;
    // Flushes the bytes to disk before the rename, so that a crash leaves either the old file or
    // the whole new one.
    bool sync = false;
    // Refuses anything at the path that is not a regular file (errno EISDIR, ELOOP for a
    // symbolic link, EINVAL otherwise) rather than renaming over it: a link would be replaced
    // instead of written through, a device or FIFO turned into a file.
    bool regularFileOnly = true;
    // The temporary file is named NAME + prefix + 8 random letters and digits + suffix, so that
    // one left by a killed process can be told by its name.
    std::string temporaryPrefix = ".";
    std::string temporarySuffix;
};

// What writeFileAtomically() did; true when the file is in place.
struct AtomicWriteResult
{
    enum Step { Done, Refused, Create, Write, Flush, Close, SetMode, Rename };
    Step step = Done;
    int error = 0;         // errno of the failed step
    std::string temporary; // the temporary file, once created (removed again on failure)
    explicit operator bool() const { return step == Done; }
};

// Writes size bytes to path through a temporary file beside it (NAME shortened where the
// temporary name would grow too long) that replaces path only once it is complete, so a
// failure never leaves a partial file at path nor damages the one there. A process killed
// meanwhile leaves the temporary file behind.
[[nodiscard]] AtomicWriteResult writeFileAtomically(const std::string& path, const void* data,
                                                    std::size_t size,
                                                    const AtomicWriteOptions& options);

} // namespace vlrtools
