#pragma once

#include "releasefiles.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vlrrelease {

// The build cache: containers and patches kept under a content address, so that a later build,
// a build of another channel or from other older versions, or a job run on another machine
// finds what was made before.
//
// An entry's address is the SHA-512 (first 64 hex digits) of a text that names the engine, what
// the entry is, the engine's settings for it and the digest and size of every input. The engine
// is named by the digest of its sources together with its format versions and the LZMA library's
// version: an entry made by any other engine has another address and is never found. Entries
// are written to a temporary file and renamed into place, so builds that share the cache see
// whole entries or none; two of them making the same entry make the same bytes.
//
//   DIR/CACHEDIR.TAG                           marks the directory as a cache for backup tools
//   DIR/files/XX/SHA512                        inputs of planned jobs, by their SHA-512
//   DIR/ENGINE/containers/XX/ADDRESS           a container: the download's bytes
//   DIR/ENGINE/patches/XX/ADDRESS              a patch: the download's bytes
//   DIR/ENGINE/.../ADDRESS.ok                  "SHA512 SIZE" of the entry once it was checked
//
// ENGINE is "engine-" and 16 hex digits of the engine's name; XX are the first two hex digits of
// the name below them. An entry with its ".ok" is checked before use against that digest; an
// entry without one (made by a job) is checked by unpacking or applying it, and gets its ".ok".
class BuildCache
{
public:
    // Opens the cache at dir. `writable`: creates it and its layout when missing and makes
    // sure entries can be written there, else fails saying why.
    Status open(const std::string& dir, bool writable);

    const std::string& dir() const { return m_Dir; }
    // dir/relative.
    std::string absolute(const std::string& relative) const;

    // Where entries live, relative to the cache.
    static std::string containerPath(const std::string& sha512, std::uint64_t size,
                                     bool preprocess);
    static std::string patchPath(const std::string& oldSha512, std::uint64_t oldSize,
                                 const std::string& newSha512, std::uint64_t newSize);
    static std::string inputPath(const std::string& sha512);

    // What the engine is called in addresses (the text hashed into each), and the directory of
    // its entries.
    static const std::string& engineIdentity();
    static std::string engineDirectory();

    // The address of an entry of `kind` with `settings` made from `inputs` (digest, size) by
    // the engine `engine`.
    static std::string address(const std::string& engine, const std::string& kind,
                               const std::string& settings,
                               const std::vector<std::pair<std::string, std::uint64_t>>& inputs);

    enum class Found {
        MISSING,   // no entry
        CHECKED,   // data holds it, and it agrees with its ".ok"
        UNCHECKED, // data holds it; it has no ".ok" yet: check it, then call markChecked()
        DAMAGED,   // it disagrees with its ".ok" (reason says how); it was removed
    };
    // `sha512` is the entry's digest when it is CHECKED.
    Found read(const std::string& relative, Bytes& data, std::string& sha512,
               std::string& reason) const;

    // Writes an entry and its ".ok". A failure says what could not be written, and whether the
    // cache's file system is full.
    Status store(const std::string& relative, const void* data, std::size_t size,
                 const std::string& sha512) const;
    // Records that the entry holds these bytes. A read-only cache cannot keep that: then the
    // entry is checked in full again next time.
    void markChecked(const std::string& relative, const std::string& sha512,
                     std::uint64_t size) const;
    // Removes an entry and its ".ok".
    void discard(const std::string& relative) const;

    // Puts the file at sourcePath, whose content has this digest, into the cache as the input of
    // jobs: as a hard link where the file system allows, else as a copy. An input already there
    // is kept when it still has its digest.
    Status storeInput(const std::string& sourcePath, const std::string& sha512,
                      std::uint64_t size) const;

    // Creates the directory of an entry that a job will write.
    Status prepare(const std::string& relative) const;

private:
    Status writeFailure(const std::string& what, int error) const;

    std::string m_Dir;
};

} // namespace vlrrelease
