/*
 * Writes a buffer to a path by filling a uniquely named temporary file in the same directory and
 * renaming it over the path only after every earlier step has succeeded. temporaryName builds each
 * candidate name, writeFileAtomically retries candidates that already exist, and failed stamps the
 * failing step and its errno onto the result it returns. Once the temporary file exists, any later
 * failure unlinks it, so the path keeps whatever was there before.
 */
#include "atomicfile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vlrtools {

namespace {

constexpr std::size_t s_RandomLength = 8;

// prefix + random letters and digits + suffix after path's file name, which is cut to keep the
// whole a valid file name.
std::string temporaryName(const std::string& path, const AtomicWriteOptions& options)
{
    static const char s_Characters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 s_Generator{std::random_device{}()};
    // sizeof counts the terminating NUL, so the upper bound is the last of the 62 letters and
    // digits.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof s_Characters - 2);

    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t extra = options.temporaryPrefix.size() + s_RandomLength +
                              options.temporarySuffix.size();
    std::string name = path.substr(nameStart);
    // With NAME_MAX of 255, prefix "." and no suffix, extra is 9, so a 300-character name is cut
    // to 246.
    if (name.size() + extra > NAME_MAX)
        name.resize(NAME_MAX - extra);
    name += options.temporaryPrefix;
    for (std::size_t i = 0; i < s_RandomLength; ++i)
        name += s_Characters[pick(s_Generator)];
    // The directory part is kept so the temporary file sits beside the target and the rename stays
    // within one file system.
    return path.substr(0, nameStart) + name + options.temporarySuffix;
}

// Takes the result by value so the temporary name already recorded in it is returned too.
AtomicWriteResult failed(AtomicWriteResult result, AtomicWriteResult::Step step, int error)
{
    result.step = step;
    result.error = error;
    return result;
}

} // namespace

AtomicWriteResult writeFileAtomically(const std::string& path, const void* data, std::size_t size,
                                      const AtomicWriteOptions& options)
{
    AtomicWriteResult result;
    struct stat existing;
    bool replacing = false;
    // lstat rather than stat, so a symbolic link is judged as a link and not by its target.
    if (::lstat(path.c_str(), &existing) == 0) {
        replacing = true;
        if (options.regularFileOnly && !S_ISREG(existing.st_mode)) {
            const int error = S_ISDIR(existing.st_mode)   ? EISDIR
                              : S_ISLNK(existing.st_mode) ? ELOOP
                                                          : EINVAL;
            return failed(result, AtomicWriteResult::Refused, error);
        }
    } else if (errno != ENOENT && options.regularFileOnly) {
        return failed(result, AtomicWriteResult::Refused, errno);
    }

    // A fixed mode is set once the bytes are in: until then only the owner may read them (a
    // private key among them). Otherwise open() applies the umask just as creating path would.
    const bool keepMode = options.mode == AtomicWriteOptions::kKeepMode;
    int fd = -1;
    // O_EXCL makes open fail with EEXIST on a taken name; up to 100 fresh names are tried, and any
    // other error ends the loop at once.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        result.temporary = temporaryName(path, options);
        fd = ::open(result.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    keepMode ? 0666 : 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        const int error = errno;
        result.temporary.clear();
        return failed(result, AtomicWriteResult::Create, error);
    }

    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t written = 0;
    int error = 0;
    AtomicWriteResult::Step step = AtomicWriteResult::Done;
    // write may take fewer bytes than asked, so it loops; a zero return is reported as EIO rather
    // than looping forever.
    while (written < size) {
        const ssize_t n = ::write(fd, bytes + written, size - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            step = AtomicWriteResult::Write;
            error = n < 0 ? errno : EIO;
            break;
        }
        written += std::size_t(n);
    }
    // Copies the replaced file's permission bits, setuid, setgid and sticky included; a new file
    // keeps the mode open gave it.
    if (step == AtomicWriteResult::Done && keepMode && replacing &&
        ::fchmod(fd, existing.st_mode & 07777) != 0) {
        step = AtomicWriteResult::SetMode;
        error = errno;
    }
    if (step == AtomicWriteResult::Done && options.sync && ::fsync(fd) != 0) {
        step = AtomicWriteResult::Flush;
        error = errno;
    }
    // The descriptor is always closed, but a close error is recorded only when no earlier step
    // failed.
    if (::close(fd) != 0 && step == AtomicWriteResult::Done) {
        step = AtomicWriteResult::Close;
        error = errno;
    }
    // The fixed mode is applied only after close, so the bytes sat under 0600 while being written.
    if (step == AtomicWriteResult::Done && !keepMode &&
        ::chmod(result.temporary.c_str(), mode_t(options.mode)) != 0) {
        step = AtomicWriteResult::SetMode;
        error = errno;
    }
    if (step == AtomicWriteResult::Done &&
        std::rename(result.temporary.c_str(), path.c_str()) != 0) {
        step = AtomicWriteResult::Rename;
        error = errno;
    }
    if (step != AtomicWriteResult::Done) {
        ::unlink(result.temporary.c_str());
        return failed(result, step, error);
    }
    return result;
}

} // namespace vlrtools
