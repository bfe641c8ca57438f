#pragma once

#include "commandfile.h"
#include "installtree.h"
#include "releasefiles.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vlrrelease {

struct BuildOptions
{
    long version = 0;
    std::string clientDir;
    std::string updaterDir;
    std::string keyPath;
    std::string commandsPath;                              // empty: no commands
    std::vector<std::pair<long, std::string>> oldVersions; // version, installation directory
    std::string clientSection;
    std::string outDir;
    unsigned jobs = 0; // 0: one per processor
    bool verbose = false;
};

// Builds a release directory: every file of the client and updater trees as an LZMA2 container
// (command programs as themselves), ensemble patches from the older versions where they are
// smaller, deletes of what the older versions had and this one has not, and the two product
// inis, packed and signed. All of it is made in a directory beside OUT that is renamed to OUT at
// the end, so that OUT appears complete or not at all.
class ReleaseBuilder
{
public:
    explicit ReleaseBuilder(BuildOptions options);
    ReleaseBuilder(const ReleaseBuilder&) = delete;
    ReleaseBuilder& operator=(const ReleaseBuilder&) = delete;

    // Builds the release and prints a summary on standard output. On failure nothing is left at
    // OUT or beside it.
    Status build();

    // Why a name cannot be the client's section; empty when it can.
    static std::string badSectionReason(const std::string& name);

private:
    enum class Use { NEW, UNCHANGED, PATCH, WHOLE };
    struct VersionUse
    {
        Use use = Use::NEW;
        std::uint64_t bytes = 0; // what an update from that version downloads for the file
    };
    struct PatchLine
    {
        std::string key;
        std::string sha512;
        std::uint64_t size = 0;
        std::string sourceSha512;
        std::uint64_t sourceSize = 0;
    };
    // One installed file of the new version and what was made of it.
    struct Item
    {
        std::string section;
        const TreeFile* file = nullptr;
        bool plain = false; // a command program: published as itself, with a 2-field line
        std::string key;    // download name
        std::string sha512; // of the download
        std::uint64_t size = 0;
        std::string installedSha512;
        std::uint64_t installedSize = 0;
        std::vector<PatchLine> patches;
        std::map<long, VersionUse> uses; // per older version
        std::vector<std::string> notes;  // warnings for the summary
        Status status = Status::ok();    // of producing its downloads
    };

    Status loadKey();
    Status checkOutput();
    Status scanTrees();
    Status loadCommands();
    Status scanOldTrees();
    void planItems();
    void planDeletes();
    Status checkNames() const;
    Status makeWorkDirectory();
    Status produceDownloads();
    Status produce(Item& item);
    Status makeContainer(Item& item, const Bytes& data, std::uint64_t& containerSize);
    Status makePatches(Item& item, const Bytes& data, std::uint64_t containerSize);
    Status writeDownload(const Item& item, const std::string& key, const void* data,
                         std::size_t size) const;
    Status writeProductInis();
    Status writeProductIni(const std::string& name, const std::string& text);
    Status publish();
    void printSummary(double seconds) const;

    BuildOptions m_Options;
    Bytes m_PrivateKey;
    InstallTree m_Client;
    InstallTree m_Updater;
    std::vector<std::pair<long, InstallTree>> m_Old; // ascending by version
    std::vector<ReleaseCommand> m_Commands;
    std::vector<Item> m_Items;            // client items first, then the updater's, each by path
    std::map<std::string, int> m_Deletes; // path -> code
    std::vector<std::string> m_Notes;     // warnings not tied to one file
    std::string m_OutDir;                 // without trailing slashes
    std::string m_WorkDir;                // the release being built, beside m_OutDir
};

} // namespace vlrrelease
