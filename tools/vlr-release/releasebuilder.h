#pragma once

#include "buildcache.h"
#include "commandfile.h"
#include "installtree.h"
#include "releasefiles.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vlrrelease {

class ProductIni;

// What a run of the builder does with the work of a release.
enum class BuildMode {
    BUILD,      // makes what is missing and writes the release
    PLAN,       // writes what is missing from the cache as a list of velpatch jobs
    FROM_CACHE, // writes the release from the cache alone, and fails when anything is missing
};

struct BuildOptions
{
    BuildMode mode = BuildMode::BUILD;
    long version = 0;
    std::string clientDir;
    std::string updaterDir;
    std::string keyPath;                                   // empty (plan): no key
    std::string ed25519KeyPath;                            // empty: no Ed25519 signatures
    std::string commandsPath;                              // empty: no commands
    std::vector<std::pair<long, std::string>> oldVersions; // version, installation directory
    std::string clientSection;
    std::string outDir;   // the release directory; plan: the job list
    std::string cacheDir; // empty: no cache
    std::string velpatch; // plan: the program the jobs run
    unsigned jobs = 0;    // 0: one per processor
    std::uint64_t memory = 0; // budget of the work running at once; 0: defaultMemoryBudget()
    bool verbose = false;
    bool json = false;     // the summary as JSON
    bool progress = false; // --progress: plain progress lines when standard error is no terminal
};

class Progress;

// Builds a release directory: every file of the client and updater trees as an LZMA2 container
// (command programs as themselves), ensemble patches from the older versions where they are
// smaller, deletes of what the older versions had and this one has not, and the two product
// inis, packed and signed. All of it is made in a directory beside OUT that is renamed to OUT at
// the end, so that OUT appears complete or not at all.
//
// The work is a set of independent tasks: a container per file, a patch per file and distinct
// older content. With a cache, each task's product is looked up there first and kept there
// once made; the release is the same, byte for byte, with or without one. The tasks left are made
// largest first, as many at once as --jobs and the memory budget allow.
class ReleaseBuilder
{
public:
    explicit ReleaseBuilder(BuildOptions options);
    ~ReleaseBuilder();
    ReleaseBuilder(const ReleaseBuilder&) = delete;
    ReleaseBuilder& operator=(const ReleaseBuilder&) = delete;

    // Builds the release (or writes the plan) and prints a summary on standard output. On
    // failure nothing is left at OUT or beside it.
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
    // The file of an older version at an item's path.
    struct Source
    {
        long version = 0;
        const TreeFile* file = nullptr;
        std::string sha512;
        std::uint64_t size = 0;
        std::size_t task = 0; // the patch task from this content; kNoTask when there is none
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
        std::vector<Source> sources;     // by version, ascending
        std::size_t container = 0;       // its container task; kNoTask for a plain item
        std::size_t tasksLeft = 0;       // while making: tasks of the item not yet done
        std::vector<PatchLine> patches;
        std::map<long, VersionUse> uses; // per older version
        std::vector<std::string> notes;  // warnings for the summary
    };
    // A container or a patch, and where it stands.
    struct Task
    {
        enum class Kind { CONTAINER, PATCH } kind = Kind::CONTAINER;
        enum class State {
            TODO,     // to be made (or looked up)
            READY,    // made or found: sha512, size and where it lies are known
            NO_PATCH, // the engine could not make the patch (note says why)
            MISSING,  // from-cache: not in the cache (note says what was wrong with it)
        } state = State::TODO;
        std::size_t item = 0;
        std::size_t source = 0;   // patch: index into the item's sources
        bool preprocess = true;   // container: the executable-aware form
        std::string cachePath;    // relative to the cache; empty without one
        std::string releasePath;  // relative to the release directory
        std::uint64_t cost = 0;   // bytes of input, which the time grows with
        std::uint64_t memory = 0; // estimated peak while it is made
        std::string sha512;       // of the product
        std::uint64_t size = 0;
        bool inRelease = false;   // made straight into the release directory (no cache)
        bool reused = false;      // found in the cache
        bool remade = false;      // found damaged in the cache and made again
        std::string note;
        Status status = Status::ok();
    };
    static constexpr std::size_t kNoTask = ~std::size_t(0);

    Status loadKey();
    Status checkOutput();
    Status scanTrees();
    Status loadCommands();
    Status scanOldTrees();
    void planItems();
    void planDeletes();
    Status checkNames() const;
    Status openCache();
    Status readDigests();
    void planTasks();
    Status lookUpCache();
    Status lookUp(Task& task);
    Status checkEntry(Task& task, const Bytes& entry);
    Status writeJobList();
    Status reportMissing() const;
    Status makeWorkDirectory();
    Status makeTasks();
    Status make(Task& task);
    Status makeContainer(Task& task, const Bytes& data);
    Status makePatch(Task& task, const Bytes& oldData, const Bytes& newData);
    Status keep(Task& task, const void* data, std::size_t size);
    Status readInput(const std::string& path, const std::string& sha512, Bytes& data) const;
    Status assemble();
    Status writeDownload(const std::string& relative, const void* data, std::size_t size) const;
    Status writeProductInis();
    Status writeProductIni(const std::string& name, const std::string& text);
    // The [release] section: this release's version, the ini's own name, m_BuiltAt.
    void addReleaseSection(ProductIni& ini, const std::string& name) const;
    Status publish();
    std::string describeTask(const Task& task) const;
    void say(const std::string& text) const; // a line of the summary's stream
    void warn(const std::string& text) const;
    void printSummary(double seconds) const;
    void printJsonSummary(double seconds) const;
    // What an update from an older version downloads: files patched, whole or unchanged.
    struct UpdateTally
    {
        std::size_t patches = 0, whole = 0, unchanged = 0;
        std::uint64_t patchBytes = 0, wholeBytes = 0;
    };
    UpdateTally tallyFrom(long version) const;
    std::size_t deletedDirectories() const;
    std::size_t preInstallCommands() const;

    BuildOptions m_Options;
    std::unique_ptr<Progress> m_Progress;
    Bytes m_PrivateKey;
    Bytes m_Ed25519Key; // empty: the release gets RSA signatures only
    std::string m_BuiltAt; // UTC, when the product inis were written
    InstallTree m_Client;
    InstallTree m_Updater;
    std::vector<std::pair<long, InstallTree>> m_Old; // ascending by version
    std::vector<ReleaseCommand> m_Commands;
    std::vector<Item> m_Items;            // client items first, then the updater's, each by path
    std::vector<Task> m_Tasks;            // containers, then patches, by item
    std::map<std::string, int> m_Deletes; // path -> code
    std::vector<std::string> m_Notes;     // warnings not tied to one file
    std::string m_OutDir;                 // without trailing slashes
    std::string m_WorkDir;                // the release being built, beside m_OutDir
    bool m_HaveCache = false;
    BuildCache m_Cache;
    std::size_t m_Jobs = 0; // plan: lines of the job list
    std::uint64_t m_Budget = 0;
    unsigned m_Threads = 1;
};

} // namespace vlrrelease
