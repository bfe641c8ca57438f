#pragma once

#include "installtree.h"
#include "productini.h"
#include "releasefiles.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vlrrelease {

struct VerifyOptions
{
    std::string releaseDir;
    std::string publicKeyPath;
    std::string ed25519PublicKeyPath; // empty: Ed25519 signatures are not checked
    std::vector<std::string> oldDirs; // installation directories of older versions
    unsigned jobs = 0;                // 0: one per processor
    bool progress = false;            // --progress (see Progress::modeFor)
};

// Checks a release directory as the updater will meet it: both product inis signed by the key
// and packed, every download listed with its size and digest, every container unpacking to the
// installed file's digest, every patch turning its source (found in the older installation
// directories) into the target, and every command program a download of the release.
class ReleaseVerifier
{
public:
    explicit ReleaseVerifier(VerifyOptions options);
    ReleaseVerifier(const ReleaseVerifier&) = delete;
    ReleaseVerifier& operator=(const ReleaseVerifier&) = delete;

    // Succeeds when everything holds; a summary goes to standard output. Otherwise every problem
    // found is printed on standard error as "FILE: what is wrong", FILE relative to the release
    // directory, and the failure counts them, or says why the check could not run at all.
    Status verify();

private:
    // One download to check, found in a file section.
    struct Check
    {
        std::string ini;
        std::string section;
        std::string key;
        std::vector<std::string> fields;
        bool patch = false;
        std::string targetSha512; // patches: what the result must be
        std::uint64_t targetSize = 0;
    };

    void problem(const std::string& file, const std::string& what);
    // The key rotation statement, when the release directory holds one: signed with the RSA key
    // and by the Ed25519 key it hands over from, naming a well-formed new key. Sets
    // m_IniEd25519Key, the key the product inis' Ed25519 signatures are checked against, as an
    // updater that knows the --ed25519-public key does, and m_Rotation for the summary.
    void checkKeyRotation();
    void verifyIni(const std::string& name);
    // The [release] section names this release's version and the ini's own name.
    void checkReleaseSection(const std::string& name, const IniSections& sections);
    void collectChecks(const std::string& name, const IniSections& sections);
    void runCheck(const Check& check);
    bool checkDownload(const Check& check, Bytes& data);
    const TreeFile* findSource(const std::string& target, const std::string& sha512);

    VerifyOptions m_Options;
    Bytes m_PublicKey;
    Bytes m_Ed25519PublicKey; // empty: not checked
    Bytes m_IniEd25519Key;    // m_Ed25519PublicKey, or the key a rotation from it hands over to
    std::string m_Rotation;   // what the summary says of the key rotation; empty: none
    std::vector<InstallTree> m_OldTrees;
    std::vector<Check> m_Checks;
    std::map<std::string, std::string> m_Checked; // release file -> the line it was checked for
    std::mutex m_Mutex;                           // guards the members below while checks run
    std::map<std::string, std::string> m_SourceDigests; // absolute path -> SHA-512
    std::vector<std::string> m_Problems;
    std::size_t m_Containers = 0;
    std::size_t m_Patches = 0;
    std::size_t m_Files = 0;
};

} // namespace vlrrelease
