/*
 * Keeps a content-addressed cache of containers, patches and input files for the release tool
 * under one directory. Container and patch paths are SHA-512 digests of a text naming the layout,
 * the engine identity (source digest, format versions, liblzma version), the kind, the settings
 * and each input's digest and size, so a change in any of them gives new paths. open must run
 * first: it sets m_Dir and, when writable, creates the engine directory, checks that temporary
 * files can be made there, and writes CACHEDIR.TAG. Each entry has a ".ok" record of its SHA-512
 * and size that read checks against, store writes, and markChecked and discard maintain.
 */
#include "buildcache.h"

#include "atomicfile.h"
#include "engine_digest.h"

#include "velpatch/ensemble_patch.h"
#include "velpatch/lzma2_container.h"
#include "velpatch/streams.h"

#include <lzma.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vlrrelease {

namespace {

// Names this layout; a change to how addresses are made changes it, so that old entries are
// never taken for new ones.
constexpr char kLayout[] = "vlr-release cache entry 1";
// The tag file that marks the directory as a cache for backup tools; open writes it.
constexpr char kTagName[] = "CACHEDIR.TAG";
// The tag's first line is fixed by the convention that backup tools follow.
constexpr char kTag[] = "Signature: 8a477f597d28d172789f06886806bc55\n"
                        "# The build cache of vlr-release: containers and patches by content.\n"
                        "# Anything here can be deleted; it is made again when needed.\n";
// Suffix of the record beside each entry: "<sha512 hex> <size>\n".
constexpr char kChecked[] = ".ok";

// Example: "abcdef" becomes "ab/abcdef", spreading entries over subdirectories named by their
// first two characters.
std::string below(const std::string& name)
{
    return name.substr(0, 2) + "/" + name;
}

// stat follows symbolic links, so a link to a regular file counts as one.
bool isRegularFile(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

const std::string& BuildCache::engineIdentity()
{
    // Built once per process on first use. Each line names one thing whose change must lead to new
    // cache paths.
    static const std::string s_Identity = [] {
        std::ostringstream text;
        text << "engine sources " << VLR_ENGINE_SOURCE_DIGEST << "\n"
             << "ensemble patch format " << velpatch::kEnsemblePatchVersion << "\n"
             << "stream set format " << velpatch::kStreamSetVersion << "\n"
             << "container format " << velpatch::kContainerMagic << "\n"
             // The LZMA2 coder's output may change with the library's version.
             << "liblzma " << lzma_version_string() << "\n";
        return text.str();
    }();
    return s_Identity;
}

std::string BuildCache::engineDirectory()
{
    // The first 16 hex characters of the identity's SHA-512, for example "engine-" followed by 16
    // characters.
    return "engine-" + sha512Hex(engineIdentity().data(), engineIdentity().size()).substr(0, 16);
}

std::string BuildCache::address(const std::string& engine, const std::string& kind,
                                const std::string& settings,
                                const std::vector<std::pair<std::string, std::uint64_t>>& inputs)
{
    // `engine` is the identity text, which ends in a newline, so "kind" starts a line of its own.
    // Inputs are hashed in the given order, so (old, new) and (new, old) give different addresses.
    std::string text = std::string(kLayout) + "\n" + engine + "kind " + kind + "\nsettings " +
                       settings + "\n";
    for (const auto& input : inputs)
        text += "input " + input.first + " " + std::to_string(input.second) + "\n";
    // Keeps 64 of the 128 hex characters.
    return sha512Hex(text.data(), text.size()).substr(0, 64);
}

std::string BuildCache::containerPath(const std::string& sha512, std::uint64_t size,
                                      bool preprocess)
{
    // The settings are those of CompressLzma2Container's `preprocess` (velpatch compress
    // [--plain]).
    return engineDirectory() + "/containers/" +
           below(address(engineIdentity(), "container", preprocess ? "preprocess" : "plain",
                         {{sha512, size}}));
}

std::string BuildCache::patchPath(const std::string& oldSha512, std::uint64_t oldSize,
                                  const std::string& newSha512, std::uint64_t newSize)
{
    // GenerateEnsemblePatch's default options (velpatch gen without --transformed).
    return engineDirectory() + "/patches/" +
           below(address(engineIdentity(), "ensemble patch", "smallest",
                         {{oldSha512, oldSize}, {newSha512, newSize}}));
}

// Keyed only by the file's own SHA-512, without the engine directory, so stored inputs are shared
// by every engine identity.
std::string BuildCache::inputPath(const std::string& sha512)
{
    return "files/" + below(sha512);
}

std::string BuildCache::absolute(const std::string& relative) const
{
    return m_Dir + "/" + relative;
}

// Trailing slashes are trimmed, but "/" stays as it is. Read-only use only checks that a directory
// exists. Writable use also refuses a non-directory and creates the engine directory.
Status BuildCache::open(const std::string& dir, bool writable)
{
    m_Dir = dir;
    while (m_Dir.size() > 1 && m_Dir.back() == '/')
        m_Dir.pop_back();
    struct stat st;
    if (!writable) {
        if (::stat(m_Dir.c_str(), &st) != 0)
            return Status::failure("the cache directory " + m_Dir + ": " + std::strerror(errno));
        if (!S_ISDIR(st.st_mode))
            return Status::failure("the cache directory " + m_Dir + " is not a directory");
        return Status::ok();
    }
    if (::stat(m_Dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return Status::failure("the cache directory " + m_Dir + " is not a directory");
    if (Status status = makeDirectories(absolute(engineDirectory())); !status)
        return Status::failure("cannot use " + m_Dir + " as the cache: " + status.message());
    // Entries are written to temporary files beside them: try one.
    std::string probe = absolute(engineDirectory() + "/.probe-XXXXXX");
    // mkstemp replaces the XXXXXX in place, so it needs the string's writable buffer; the probe
    // file is removed right after.
    const int fd = ::mkstemp(probe.data());
    if (fd < 0)
        return writeFailure("cannot create a file in " + absolute(engineDirectory()), errno);
    ::close(fd);
    ::unlink(probe.c_str());
    // The tag is written only when no regular file by that name exists yet.
    if (!isRegularFile(absolute(kTagName))) {
        vlrtools::AtomicWriteOptions options;
        options.mode = 0644;
        const vlrtools::AtomicWriteResult result = vlrtools::writeFileAtomically(
            absolute(kTagName), kTag, std::strlen(kTag), options);
        if (!result)
            return writeFailure("cannot write " + absolute(kTagName), result.error);
    }
    return Status::ok();
}

// Example: ENOSPC gives "the cache directory D is full (No space left on device): <what>".
// Permission and read-only errors get their own wording; others get "<what>: <error>".
Status BuildCache::writeFailure(const std::string& what, int error) const
{
    if (error == ENOSPC || error == EDQUOT)
        return Status::failure("the cache directory " + m_Dir + " is full (" +
                               std::strerror(error) + "): " + what);
    if (error == EACCES || error == EPERM || error == EROFS)
        return Status::failure("the cache directory " + m_Dir + " is not writable (" +
                               std::strerror(error) + "): " + what);
    return Status::failure(what + ": " + std::strerror(error));
}

BuildCache::Found BuildCache::read(const std::string& relative, Bytes& data,
                                   std::string& sha512, std::string& reason) const
{
    data.clear();
    sha512.clear();
    const std::string path = absolute(relative);
    struct stat st;
    // MISSING is returned only for ENOENT. Other lstat failures fall through, and readWholeFile
    // reports them as DAMAGED with its reason.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
        return Found::MISSING;
    if (Status status = readWholeFile(path, data); !status) {
        reason = status.message();
        return Found::DAMAGED;
    }
    Bytes checked;
    // A record readSmallFile cannot read within 256 bytes leaves the data loaded and sha512 empty.
    // The caller can verify the data and then call markChecked.
    if (!readSmallFile(path + kChecked, 256, checked))
        return Found::UNCHECKED;
    std::istringstream record(std::string(checked.begin(), checked.end()));
    std::string recorded;
    std::uint64_t size = 0;
    // A record that cannot be read (cut short by a crash, say) proves nothing either way.
    if (!(record >> recorded >> size) || recorded.size() != 128)
        return Found::UNCHECKED;
    if (size != data.size()) {
        reason = "it has " + std::to_string(data.size()) + " bytes, " + std::to_string(size) +
                 " when it was made";
    } else if (sha512Hex(data.data(), data.size()) != recorded) {
        reason = "its SHA-512 is not the one it had when it was made";
    } else {
        sha512 = recorded;
        return Found::CHECKED;
    }
    // A mismatch removes both the entry and its record, so the next use rebuilds it.
    data.clear();
    discard(relative);
    return Found::DAMAGED;
}

// The caller supplies sha512; it is not computed here. The entry is written before its record, so
// a crash between the two leaves an entry that read reports as UNCHECKED.
Status BuildCache::store(const std::string& relative, const void* data, std::size_t size,
                         const std::string& sha512) const
{
    const std::string path = absolute(relative);
    if (Status status = makeDirectories(parentOf(path)); !status)
        return Status::failure("cannot use the cache directory " + m_Dir + ": " +
                               status.message());
    vlrtools::AtomicWriteOptions options;
    options.mode = 0644;
    // No fsync: an entry a crash damaged fails its check and is made again.
    vlrtools::AtomicWriteResult result = vlrtools::writeFileAtomically(path, data, size, options);
    if (!result)
        return writeFailure("cannot write " + path, result.error);
    const std::string record = sha512 + " " + std::to_string(size) + "\n";
    result = vlrtools::writeFileAtomically(path + kChecked, record.data(), record.size(), options);
    if (!result)
        return writeFailure("cannot write " + path + kChecked, result.error);
    return Status::ok();
}

// A failed write is ignored, and the entry simply stays unchecked.
void BuildCache::markChecked(const std::string& relative, const std::string& sha512,
                             std::uint64_t size) const
{
    const std::string record = sha512 + " " + std::to_string(size) + "\n";
    vlrtools::AtomicWriteOptions options;
    options.mode = 0644;
    (void)vlrtools::writeFileAtomically(absolute(relative) + kChecked, record.data(),
                                        record.size(), options);
}

// The record goes first, so an interruption leaves at worst an unchecked entry, never a record
// without its entry.
void BuildCache::discard(const std::string& relative) const
{
    ::unlink((absolute(relative) + kChecked).c_str());
    ::unlink(absolute(relative).c_str());
}

Status BuildCache::storeInput(const std::string& sourcePath, const std::string& sha512,
                              std::uint64_t size) const
{
    const std::string path = absolute(inputPath(sha512));
    // An existing file is hashed again. It is kept only if the digest and size match, and
    // otherwise removed and stored again.
    if (isRegularFile(path)) {
        std::string present;
        std::uint64_t presentSize = 0;
        if (sha512File(path, present, presentSize) && present == sha512 && presentSize == size)
            return Status::ok();
        ::unlink(path.c_str());
    }
    if (Status status = makeDirectories(parentOf(path)); !status)
        return Status::failure("cannot use the cache directory " + m_Dir + ": " +
                               status.message());
    // A hard link shares the source file's data. EEXIST counts as success because another file
    // already took the path.
    if (::link(sourcePath.c_str(), path.c_str()) == 0 || errno == EEXIST)
        return Status::ok();
    // Another file system, or a file the kernel will not link for us: copy it.
    Bytes data;
    if (Status status = readWholeFile(sourcePath, data); !status)
        return status;
    vlrtools::AtomicWriteOptions options;
    options.mode = 0644;
    const vlrtools::AtomicWriteResult result = vlrtools::writeFileAtomically(
        path, data.data(), data.size(), options);
    if (!result)
        return writeFailure("cannot store " + sourcePath + " as " + path, result.error);
    return Status::ok();
}

// Creates only the parent directories of the entry; the caller writes the entry itself.
Status BuildCache::prepare(const std::string& relative) const
{
    if (Status status = makeDirectories(parentOf(absolute(relative))); !status)
        return Status::failure("cannot use the cache directory " + m_Dir + ": " +
                               status.message());
    return Status::ok();
}

} // namespace vlrrelease
