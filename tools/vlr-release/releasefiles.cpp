/*
 * Provides the file-system and digest helpers a release build needs: a bounded read and a
 * whole-file read, an atomic write and a create-only write, making and removing directory trees,
 * SHA-512 as lowercase hex of memory or of a file, and path joining. Each helper returns a Status
 * whose text names the action and the path and, where a system call failed, strerror(errno)
 * through describe(). The POSIX reads and writes retry on EINTR and close their descriptor on
 * every way out. writeNewFile syncs each file before closing it, and writeFileAtomically asks for
 * a synced write.
 */
#include "releasefiles.h"

#include "atomicfile.h"

#include <tomcrypt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vlrrelease {

namespace {

std::string describe(const std::string& what, const std::string& path)
{
    // Reads errno at the moment it is called, so callers build the failure before close or any
    // other call that could change errno.
    return what + " " + path + ": " + std::strerror(errno);
}

} // namespace

Status readSmallFile(const std::string& path, std::size_t maxSize, Bytes& data)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return Status::failure(describe("cannot open", path));
    data.clear();
    unsigned char buffer[4096];
    Status status = Status::ok();
    for (;;) {
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
        // data never grows past maxSize, so the subtraction cannot wrap. With a maxSize of 5000, a
        // 5000-byte file reads 4096 then 904 and passes, while a 5001-byte file reads 905 on the
        // second piece, which is over 904, and fails.
        if (got > maxSize - data.size()) {
            status = Status::failure(path + ": larger than " + std::to_string(maxSize) + " bytes");
            break;
        }
        data.insert(data.end(), buffer, buffer + got);
        // A short read means either end of file or an error, and ferror tells the two apart. A
        // file whose size is an exact multiple of 4096 takes one more read, which returns 0.
        if (got < sizeof buffer) {
            if (std::ferror(file))
                status = Status::failure(describe("cannot read", path));
            break;
        }
    }
    std::fclose(file);
    return status;
}

Status writeFileAtomically(const std::string& path, const Bytes& data, mode_t mode)
{
    vlrtools::AtomicWriteOptions options;
    options.mode = int(mode);
    options.sync = true;
    options.regularFileOnly = false;
    const vlrtools::AtomicWriteResult result = vlrtools::writeFileAtomically(path, data.data(),
                                                                             data.size(), options);
    if (result)
        return Status::ok();
    // Each failed step names the file it concerns: the target, or the temporary file.
    static const char* const s_Failures[] = {
        nullptr,                              // Done
        "cannot create a temporary file for", // Refused: not asked for, never happens
        "cannot create a temporary file for", // Create
        "cannot write",
        "cannot flush",
        "cannot close",
        "cannot set permissions of",
        "cannot rename",
    };
    // Sets errno to the failed step's error so that describe() prints it.
    errno = result.error;
    // s_Failures is indexed by result.step, so its order must follow the steps of
    // AtomicWriteResult, with Done first. Rename names both files; steps up to Create name the
    // target, since no temporary exists yet; later steps name the temporary.
    if (result.step == vlrtools::AtomicWriteResult::Rename)
        return Status::failure(
            describe(std::string(s_Failures[result.step]) + " " + result.temporary + " to", path));
    if (result.step <= vlrtools::AtomicWriteResult::Create)
        return Status::failure(describe(s_Failures[result.step], path));
    return Status::failure(describe(s_Failures[result.step], result.temporary));
}

Status readWholeFile(const std::string& path, Bytes& data)
{
    data.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Status::failure(describe("cannot open", path));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // Builds the failure before close so that errno is still the one fstat set.
        const Status failed = Status::failure(describe("cannot read", path));
        ::close(fd);
        return failed;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return Status::failure(S_ISDIR(st.st_mode)
                                   ? "cannot read " + path + ": is a directory"
                                   : "cannot read " + path + ": not a regular file");
    }
    // Sizes the buffer once from fstat. A file that grows meanwhile is read only up to that size,
    // and one that shrinks reaches a read of 0 and fails.
    data.resize(std::size_t(st.st_size));
    std::size_t done = 0;
    Status status = Status::ok();
    while (done < data.size()) {
        const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            status = Status::failure(describe("cannot read", path));
            break;
        }
        if (n == 0) {
            status = Status::failure("cannot read " + path + ": it shrank while being read");
            break;
        }
        done += std::size_t(n);
    }
    ::close(fd);
    // On any failure data is left empty rather than partly filled.
    if (!status)
        data.clear();
    return status;
}

Status writeNewFile(const std::string& path, const void* data, std::size_t size)
{
    // O_EXCL makes the open fail when the path already exists, so this never overwrites a file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return Status::failure(describe("cannot create", path));
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    std::size_t written = 0;
    Status status = Status::ok();
    while (written < size) {
        const ssize_t n = ::write(fd, bytes + written, size - written);
        if (n < 0 && errno == EINTR)
            continue;
        // Treats a write of 0 bytes with data still left as a failure too, because retrying it
        // could loop without end.
        if (n <= 0) {
            status = Status::failure(describe("cannot write", path));
            break;
        }
        written += std::size_t(n);
    }
    // The release directory is renamed into place afterwards: its files must be on disk by then.
    if (status && ::fsync(fd) != 0)
        status = Status::failure(describe("cannot flush", path));
    // Counts a close error only when nothing failed before it, so the first error is the one
    // reported.
    if (::close(fd) != 0 && status)
        status = Status::failure(describe("cannot close", path));
    // The file was created by this call, thanks to O_EXCL, so removing it on failure leaves no
    // partial file and touches nothing that was there before.
    if (!status)
        ::unlink(path.c_str());
    return status;
}

Status makeDirectories(const std::string& path)
{
    // Ends the recursion, because parentOf gives "." for a name with no slash and "/" for a
    // top-level absolute path. For example, "a/b/c" recurses down to ".", then creates a, a/b and
    // a/b/c in that order.
    if (path.empty() || path == "." || path == "/")
        return Status::ok();
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return Status::ok();
        return Status::failure("cannot create the directory " + path + ": a file is in the way");
    }
    if (Status status = makeDirectories(parentOf(path)); !status)
        return status;
    // Accepts EEXIST, because the directory may be created by another process or thread between
    // the stat and the mkdir.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        return Status::failure(describe("cannot create the directory", path));
    return Status::ok();
}

void removeTree(const std::string& path)
{
    struct stat st;
    // Uses lstat, so a symbolic link to a directory is itself unlinked rather than followed and
    // emptied. A path that does not exist is a no-op.
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* dir = ::opendir(path.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                // Ignores errors throughout: whatever cannot be removed stays, and the rmdir of a
                // directory still holding such entries fails without a report.
                if (name != "." && name != "..")
                    removeTree(path + "/" + name);
            }
            ::closedir(dir);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

std::string sha512Hex(const void* data, std::size_t size)
{
    hash_state state;
    sha512_init(&state);
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // sha512_process takes an unsigned long length; feed large inputs in pieces all the same.
    while (size > 0) {
        // Feeds the input in pieces of at most 2^30 bytes so that each length fits even a 32-bit
        // unsigned long. A size of 0 skips the loop and gives the digest of empty input.
        const std::size_t piece = size < (std::size_t(1) << 30) ? size : (std::size_t(1) << 30);
        sha512_process(&state, bytes, static_cast<unsigned long>(piece));
        bytes += piece;
        size -= piece;
    }
    unsigned char digest[64];
    sha512_done(&state, digest);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(128);
    for (unsigned char byte : digest) {
        // Writes each of the 64 digest bytes as two lowercase hex digits, high nibble first, for
        // 128 characters; the byte 0xa5 becomes "a5".
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}

Status sha512File(const std::string& path, std::string& sha512, std::uint64_t& size)
{
    sha512.clear();
    size = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Status::failure(describe("cannot open", path));
    struct stat st;
    // Refuses directories and other non-regular files before reading anything. A failed fstat gets
    // the same message.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const Status failed = Status::failure("cannot read " + path + ": not a regular file");
        ::close(fd);
        return failed;
    }
    hash_state state;
    sha512_init(&state);
    std::vector<unsigned char> buffer(1 << 20);
    Status status = Status::ok();
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            status = Status::failure(describe("cannot read", path));
            break;
        }
        if (n == 0)
            break;
        sha512_process(&state, buffer.data(), static_cast<unsigned long>(n));
        // size counts the bytes actually read, up to the read that returns 0, rather than taking
        // the size from fstat.
        size += std::uint64_t(n);
    }
    ::close(fd);
    // On a read failure sha512 stays empty and size is reset to 0.
    if (!status) {
        size = 0;
        return status;
    }
    unsigned char digest[64];
    sha512_done(&state, digest);
    static const char hex[] = "0123456789abcdef";
    sha512.reserve(128);
    for (unsigned char byte : digest) {
        sha512 += hex[byte >> 4];
        sha512 += hex[byte & 15];
    }
    return Status::ok();
}

std::string joinPath(const std::string& dir, const std::string& name)
{
    // An empty dir gives the name alone, so "" and "x" join to "x" and not "/x".
    return dir.empty() ? name : dir + "/" + name;
}

std::string parentOf(const std::string& path)
{
    // Takes everything before the last slash: "a/b" gives "a", "b" gives ".", "/b" gives "/", and
    // "a/" gives "a".
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

} // namespace vlrrelease
