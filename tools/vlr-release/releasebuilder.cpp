/*
 * Builds a release directory from a client tree, an updater tree and older installed versions.
 * build() runs the steps in order: it scans and checks the trees, plans one Item per new file and
 * one Task per container or distinct patch, hashes every input on threads, and looks each task up
 * in an optional cache. A plan run then writes a shell job list. Otherwise the remaining tasks are
 * made within a memory budget, their products and the signed product inis are written into a
 * hidden directory beside the output, and that directory is renamed into place. m_Items and
 * m_Tasks refer to each other by index (Task::item, Item::container, Source::task) and must not be
 * reordered once planTasks has run.
 */
#include "releasebuilder.h"

#include "enginelog.h"
#include "memorybudget.h"
#include "productini.h"
#include "progress.h"
#include "releasecrypto.h"
#include "releaselayout.h"
#include "workqueue.h"

#include "ed25519signature.h"

#include "velpatch/ensemble_patch.h"
#include "velpatch/lzma2_container.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vlrrelease {

namespace {

// How work done on threads ended: interrupted, or the first failure in the items' order, or ok.
template <typename Items, typename StatusOf>
Status outcome(const Items& items, StatusOf statusOf)
{
    // The interruption flag is checked before any item status, so an interrupted run reports
    // "interrupted" and not an error from an item it cut short. Items are scanned in their own
    // order, so the reported failure does not depend on which thread finished first.
    if (g_Interrupted.load())
        return Status::failure("interrupted");
    for (const auto& item : items) {
        Status status = statusOf(item);
        if (!status)
            return status;
    }
    return Status::ok();
}

// An empty vector's data() may be null; the engine wants a pointer all the same.
const uint8_t* bytesOf(const Bytes& data)
{
    // Static, so the pointer stays valid after the return; callers pass data.size() with it, which
    // is zero in this case, so the byte is never read as data.
    static const uint8_t s_None = 0;
    return data.empty() ? &s_None : data.data();
}

std::string withoutTrailingSlashes(std::string path)
{
    // At least one character is kept, so "/" stays "/" while "out///" becomes "out".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string baseName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    // "a/b/c" gives "c"; a path without a slash comes back whole.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string describeBytes(std::uint64_t bytes)
{
    char text[64];
    // 9999 gives "9999 bytes", 12345 gives "12345 bytes (12.3 kB)" and 2500000 gives "2500000
    // bytes (2.5 MB)".
    if (bytes < 10000)
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    else if (bytes < 1000000)
        std::snprintf(text, sizeof text, "%llu bytes (%.1f kB)",
                      static_cast<unsigned long long>(bytes), double(bytes) / 1e3);
    else
        std::snprintf(text, sizeof text, "%llu bytes (%.1f MB)",
                      static_cast<unsigned long long>(bytes), double(bytes) / 1e6);
    return text;
}

std::string lowerCase(std::string text)
{
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string sizeText(std::uint64_t size)
{
    return std::to_string(static_cast<unsigned long long>(size));
}

// A word of a job line as the shell reads it: as it is when nothing in it is special, else in
// single quotes. (A newline cannot be written; the command line refuses it.)
std::string shellWord(const std::string& word)
{
    // An empty word is not plain, so it comes out as '' and still counts as one argument.
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](unsigned char c) {
        return std::isalnum(c) || std::strchr("/._-+=:,@%", c);
    });
    if (plain)
        return word;
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    // Only the double quote, the backslash and control characters are escaped; bytes from 0x80 up
    // pass through, so UTF-8 text stays UTF-8.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// When the release is built, as the [release] section carries it: 2026-12-11T06:52:56Z. Like
// other build tools, the time SOURCE_DATE_EPOCH names (seconds since 1970, UTC) when it is set,
// so that the same inputs give the same product inis and Ed25519 signatures, as a reproducible
// build needs; otherwise now.
Status buildTime(std::string& text)
{
    std::time_t when = std::time(nullptr);
    // A variable that is set but empty counts as unset.
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch) {
        char* end = nullptr;
        errno = 0;
        const long long seconds = std::strtoll(epoch, &end, 10);
        // strtoll would accept leading blanks and a sign, so the first character must be a digit,
        // which refuses negative values; the end check refuses trailing text such as "123x", and
        // errno catches values beyond long long. Values above 253402300799 fail as well.
        if (!std::isdigit(static_cast<unsigned char>(epoch[0])) || *end != '\0' || errno != 0 ||
            seconds > 253402300799LL)
            return Status::failure(std::string("SOURCE_DATE_EPOCH is \"") + epoch +
                                   "\", not a number of seconds from 0 to 253402300799");
        when = std::time_t(seconds);
    }
    std::tm utc{};
    // The time is broken down in UTC, so the text is the same in any time zone; the format gives
    // 20 characters, which fit the buffer.
    gmtime_r(&when, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    text = buffer;
    return Status::ok();
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    // The steady clock is used so that changes of the wall clock do not alter the reported
    // durations.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

ReleaseBuilder::~ReleaseBuilder() = default;

ReleaseBuilder::ReleaseBuilder(BuildOptions options) : m_Options(std::move(options))
{
    // An empty section name falls back to kDefaultClientSection.
    if (m_Options.clientSection.empty())
        m_Options.clientSection = kDefaultClientSection;
    // Sorted by version, so m_Old, each item's sources, and every per-version output run from the
    // oldest version up; planTasks relies on this to give a shared patch the oldest version's
    // name.
    std::sort(m_Options.oldVersions.begin(), m_Options.oldVersions.end());
}

// The reasons read as the end of a sentence about the name; an empty result means the name is
// acceptable.
std::string ReleaseBuilder::badSectionReason(const std::string& name)
{
    if (name.empty())
        return "is empty";
    for (unsigned char c : name) {
        if (!std::isalnum(c) && c != '_' && c != '-')
            return "may hold only letters, digits, \"_\" and \"-\"";
    }
    if (name == kUpdaterSection)
        return "is the updater's section";
    if (name == kDeleteSection || name == kPreInstallSection || name == kPostInstallSection ||
        name == kReleaseSection)
        return "is a section with a meaning of its own";
    // Compared case-insensitively, so "GENERAL" is refused too.
    if (lowerCase(name) == "general")
        return "stands for the top level of an ini file, which the updater does not read";
    return std::string();
}

// Each step can fail with a Status; the first failure ends the build and is returned as it stands.
Status ReleaseBuilder::build()
{
    const auto started = std::chrono::steady_clock::now();
    captureEngineErrors();
    m_Progress = std::make_unique<Progress>(m_Options.mode == BuildMode::PLAN ? "plan" : "build",
                                            Progress::modeFor(m_Options.progress));
    // jobs 0 means the hardware's thread count, which may itself report 0, hence at least 1.
    m_Threads = m_Options.jobs != 0 ? m_Options.jobs
                                    : std::max(1u, std::thread::hardware_concurrency());
    // memory 0 means the default budget.
    m_Budget = m_Options.memory != 0 ? m_Options.memory : defaultMemoryBudget();
    // Each step runs only once the ones before it succeeded.
    using Step = Status (ReleaseBuilder::*)();
    // planItems needs the trees and m_Commands, and readDigests needs m_Old, so the scans come
    // first.
    for (Step step :
         {&ReleaseBuilder::loadKey, &ReleaseBuilder::checkOutput, &ReleaseBuilder::scanTrees,
          &ReleaseBuilder::loadCommands, &ReleaseBuilder::scanOldTrees}) {
        if (Status status = (this->*step)(); !status)
            return status;
    }
    // Planning items and deletes cannot fail; checkNames then needs the items' keys.
    planItems();
    planDeletes();
    if (Status status = checkNames(); !status)
        return status;
    for (Step step : {&ReleaseBuilder::openCache, &ReleaseBuilder::readDigests}) {
        if (Status status = (this->*step)(); !status)
            return status;
    }
    // planTasks uses the digests and sizes from readDigests and the cache state from openCache.
    planTasks();
    if (Status status = lookUpCache(); !status)
        return status;
    // A plan stops here: nothing is made and no work directory is created; only the job list and
    // the summary are written.
    if (m_Options.mode == BuildMode::PLAN) {
        if (Status status = writeJobList(); !status)
            return status;
        const double seconds = secondsSince(started);
        m_Options.json ? printJsonSummary(seconds) : printSummary(seconds);
        return Status::ok();
    }
    if (m_Options.mode == BuildMode::FROM_CACHE) {
        // Any task the cache could not supply fails the run before a work directory exists.
        if (Status status = reportMissing(); !status)
            return status;
    }
    if (Status status = makeWorkDirectory(); !status)
        return status;
    // Only from here on is there a partial directory to remove; publish comes last, so success
    // means the whole release is in place under m_OutDir.
    for (Step step : {&ReleaseBuilder::makeTasks, &ReleaseBuilder::assemble,
                      &ReleaseBuilder::writeProductInis, &ReleaseBuilder::publish}) {
        if (Status status = (this->*step)(); !status) {
            // The progress line goes before the message does.
            m_Progress->endPhase();
            removeTree(m_WorkDir);
            return status;
        }
    }
    const double seconds = secondsSince(started);
    m_Options.json ? printJsonSummary(seconds) : printSummary(seconds);
    return Status::ok();
}

Status ReleaseBuilder::loadKey()
{
    // A plan signs nothing; its key, when given, is checked all the same.
    if (m_Options.keyPath.empty())
        return Status::ok();
    // Key files are read whole; a key that does not pass checkPrivateKey is reported with its
    // path.
    if (Status status = readSmallFile(m_Options.keyPath, 16384, m_PrivateKey); !status)
        return status;
    if (Status status = checkPrivateKey(m_PrivateKey); !status)
        return Status::failure(m_Options.keyPath + ": " + status.message());
    if (m_Options.ed25519KeyPath.empty())
        return Status::ok();
    if (Status status = readSmallFile(m_Options.ed25519KeyPath, 16384, m_Ed25519Key); !status)
        return status;
    Bytes publicDer;
    // The public key is derived only to check that the Ed25519 key is usable before any work
    // starts; the result is discarded. The Ed25519 key is read only when a main key was given.
    if (Status status = vlrcrypto::ed25519PublicKeyOf(m_Ed25519Key, publicDer); !status)
        return Status::failure(m_Options.ed25519KeyPath + ": " + status.message());
    return Status::ok();
}

Status ReleaseBuilder::checkOutput()
{
    // Trailing slashes are trimmed so that parentOf and baseName see the directory's name: "rel/"
    // becomes "rel".
    m_OutDir = withoutTrailingSlashes(m_Options.outDir);
    struct stat st;
    const std::string parent = parentOf(m_OutDir);
    if (m_Options.mode == BuildMode::PLAN) {
        // The job list replaces an older one, never anything else.
        if (::lstat(m_OutDir.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return Status::failure(m_OutDir + " exists and is not a file");
    } else if (::lstat(m_OutDir.c_str(), &st) == 0) {
        return Status::failure(m_OutDir +
                               " exists already; a release is never built over another one");
    }
    // The parent must be a directory because the work directory is created in it and then renamed;
    // stat follows links here.
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Status::failure("the directory " + parent + " for " + m_OutDir + " does not exist");
    return Status::ok();
}

Status ReleaseBuilder::scanTrees()
{
    if (Status status = m_Client.scan(m_Options.clientDir); !status)
        return status;
    if (Status status = m_Updater.scan(m_Options.updaterDir); !status)
        return status;
    if (m_Updater.files().empty())
        return Status::failure("the updater tree " + m_Options.updaterDir +
                               " holds no file; the updater refuses a product ini "
                               "without files");
    // The updater run starts the new updater from the files it assembled.
    if (!m_Updater.find("update"))
        return Status::failure("the updater tree " + m_Options.updaterDir +
                               " has no program \"update\"");
    // Every path is checked before anything is hashed or made.
    for (const InstallTree* tree : {&m_Client, &m_Updater}) {
        for (const TreeFile& file : tree->files()) {
            const std::string reason = unpublishablePathReason(file.path);
            if (!reason.empty())
                return Status::failure("cannot publish " + file.absolute + ": its name " + reason);
        }
    }
    // Both trees are installed into one directory.
    for (const TreeFile& file : m_Client.files()) {
        // A client file may clash with an updater file or with an updater directory; client and
        // updater directories may coincide.
        if (m_Updater.find(file.path) || m_Updater.directories().count(file.path))
            return Status::failure(file.path + " is in both the client tree " +
                                   m_Options.clientDir + " and the updater tree " +
                                   m_Options.updaterDir +
                                   "; both are installed into one directory");
    }
    for (const TreeFile& file : m_Updater.files()) {
        // The reverse case: an updater file where the client tree has a directory.
        if (m_Client.directories().count(file.path))
            return Status::failure(file.path + " is a file of the updater tree " +
                                   m_Options.updaterDir + " and a directory of the client tree " +
                                   m_Options.clientDir);
    }
    return Status::ok();
}

Status ReleaseBuilder::loadCommands()
{
    if (m_Options.commandsPath.empty())
        return Status::ok();
    Bytes text;
    // The command file is read only up to 1 << 20 bytes, one mebibyte.
    if (Status status = readSmallFile(m_Options.commandsPath, 1 << 20, text); !status)
        return status;
    if (Status status = parseCommandFile(std::string(text.begin(), text.end()),
                                         m_Options.commandsPath, m_Commands);
        !status)
        return status;
    // Each command's errors are reported with the command file's path and the command's line
    // number.
    for (const ReleaseCommand& command : m_Commands) {
        const std::string where = m_Options.commandsPath + ":" + std::to_string(command.line) +
                                  ": ";
        // Started from the session's temporary directory, where the client's downloads land.
        if (!m_Client.find(command.program))
            return Status::failure(where + "the program " + command.program +
                                   " is not a file of the client tree " + m_Options.clientDir);
        // Its own line is keyed by its path, which would then read as a patch line.
        if (command.program.size() >= std::strlen(kPatchSuffix) &&
            command.program.compare(command.program.size() - std::strlen(kPatchSuffix),
                                    std::string::npos, kPatchSuffix) == 0)
            return Status::failure(where + "the program's name " + command.program +
                                   " ends with \"" + kPatchSuffix + "\", which marks a patch line");
    }
    return Status::ok();
}

Status ReleaseBuilder::scanOldTrees()
{
    // The duplicate check is done here, not left to the sort in the constructor, which only orders
    // the entries.
    std::set<long> seen;
    for (const auto& old : m_Options.oldVersions) {
        // An older version equal to the one being built is refused.
        if (old.first == m_Options.version)
            return Status::failure("--old " + std::to_string(old.first) +
                                   " names the version being built");
        if (!seen.insert(old.first).second)
            return Status::failure("--old " + std::to_string(old.first) + " is given twice");
        InstallTree tree;
        // Each older tree is scanned like the new ones; a failure of any one ends the build.
        if (Status status = tree.scan(old.second); !status)
            return status;
        // Appended in the sorted order of m_Options.oldVersions, so m_Old is ascending by version.
        m_Old.emplace_back(old.first, std::move(tree));
    }
    return Status::ok();
}

void ReleaseBuilder::planItems()
{
    std::set<std::string> programs;
    for (const ReleaseCommand& command : m_Commands)
        programs.insert(command.program);
    for (const TreeFile& file : m_Client.files()) {
        Item item;
        item.section = m_Options.clientSection;
        item.file = &file;
        // A command program is plain: it is shipped as the file itself with no container.
        item.plain = programs.count(file.path) > 0;
        // Client items come first, then updater items; item.file points into m_Client's or
        // m_Updater's file list, which must not change from here on.
        m_Items.push_back(std::move(item));
    }
    for (const TreeFile& file : m_Updater.files()) {
        Item item;
        item.section = kUpdaterSection;
        item.file = &file;
        m_Items.push_back(std::move(item));
    }
    for (Item& item : m_Items)
        item.key = item.plain ? item.file->path : item.file->path + kContainerSuffix;
}

void ReleaseBuilder::planDeletes()
{
    std::set<std::string> newFiles;
    std::set<std::string> newDirectories;
    // The new version's files and directories are the union of both trees, since both install into
    // one directory.
    for (const InstallTree* tree : {&m_Client, &m_Updater}) {
        for (const TreeFile& file : tree->files())
            newFiles.insert(file.path);
        newDirectories.insert(tree->directories().begin(), tree->directories().end());
    }
    auto hasNewFileBelow = [&](const std::string& directory) {
        // lower_bound on "dir/" finds the first path sorting at or after the prefix; if any path
        // starts with it, that one does. "lib" finds "lib/a.so" but not "libx".
        const std::string prefix = directory + "/";
        const auto it = newFiles.lower_bound(prefix);
        return it != newFiles.end() && it->compare(0, prefix.size(), prefix) == 0;
    };

    std::set<std::string> goneDirectories;
    std::map<std::string, int> gone;
    for (const auto& old : m_Old) {
        for (const std::string& directory : old.second.directories()) {
            // A directory is gone only when the new version neither has it nor holds any file
            // below it.
            if (!newDirectories.count(directory) && !hasNewFileBelow(directory))
                goneDirectories.insert(directory);
        }
        for (const TreeFile& file : old.second.files()) {
            if (!newFiles.count(file.path))
                gone.emplace(file.path, kDeleteFile);
        }
    }
    for (const std::string& directory : goneDirectories)
        gone[directory] = kDeleteDirectory;

    // One line for the topmost directory that went away covers everything below it.
    auto coveredByGoneParent = [&](const std::string& path) {
        // Walks up until parentOf gives ".": for "a/b/c" it checks "a/b" and then "a".
        for (std::string parent = parentOf(path); parent != "."; parent = parentOf(parent)) {
            if (goneDirectories.count(parent))
                return true;
        }
        return false;
    };
    for (const auto& entry : gone) {
        if (coveredByGoneParent(entry.first))
            continue;
        std::u16string ignored;
        // Keys of the product ini must be valid UTF-8 for escaping, so such a path becomes a note
        // instead of a delete line.
        if (!utf8ToUtf16(entry.first, ignored)) {
            m_Notes.push_back("not deleted: " + entry.first + " (its name is not valid UTF-8)");
            continue;
        }
        // The updater keeps its settings (channel, proxy) there; an older installation
        // directory handed in as it is may well hold one.
        if (entry.first == "update.ini") {
            m_Notes.push_back(
                "not deleted: update.ini (the updater's settings of the installation)");
            continue;
        }
        m_Deletes.insert(entry);
    }
}

Status ReleaseBuilder::checkNames() const
{
    // Downloads land in the session's temporary directory under their keys, whatever their
    // section, next to the updater's files that the updater run assembles there under their
    // installed paths.
    std::map<std::string, std::string> names; // name -> what it is
    // A name claimed twice fails unless both claims carry the same description.
    auto add = [&](const std::string& name, const std::string& what) {
        const auto inserted = names.emplace(name, what);
        if (!inserted.second && inserted.first->second != what)
            return Status::failure("two files of the release would share the name " + name +
                                   " in the updater's temporary "
                                   "directory: " +
                                   inserted.first->second + " and " + what);
        return Status::ok();
    };
    for (const Item& item : m_Items) {
        const std::string what = item.section + "/" + item.file->path;
        // A command program's download is the file itself, under its own path.
        Status status = add(item.key, "the download of " + what);
        // Items with a container also occupy their installed path, where the updater run assembles
        // the unpacked file.
        if (status && !item.plain)
            status = add(item.file->path, "the installed file " + what);
        if (!status)
            return status;
    }
    // The map is sorted, so lower_bound on "name/" finds an entry below the name if there is one:
    // "bin" together with "bin/x" fails, because "bin" would have to be both a file and a
    // directory.
    for (const auto& entry : names) {
        const std::string prefix = entry.first + "/";
        const auto below = names.lower_bound(prefix);
        if (below != names.end() && below->first.compare(0, prefix.size(), prefix) == 0)
            return Status::failure(entry.first + " (" + entry.second + ") would stand where " +
                                   below->first + " (" + below->second +
                                   ") needs a directory in the updater's temporary directory");
    }
    return Status::ok();
}

Status ReleaseBuilder::makeWorkDirectory()
{
    // Hidden and beside the output, so the final rename stays inside one directory: "out/rel"
    // gives "out/.rel.partial-XXXXXX", whose Xs mkdtemp replaces.
    std::string pattern = joinPath(parentOf(m_OutDir),
                                   "." + baseName(m_OutDir) + ".partial-XXXXXX");
    if (!::mkdtemp(pattern.data()))
        return Status::failure("cannot create a working directory beside " + m_OutDir + ": " +
                               std::strerror(errno));
    m_WorkDir = pattern;
    // mkdtemp makes it private; the release is served to everyone.
    if (::chmod(m_WorkDir.c_str(), 0755) != 0) {
        const Status status = Status::failure("cannot set the permissions of " + m_WorkDir + ": " +
                                              std::strerror(errno));
        removeTree(m_WorkDir);
        return status;
    }
    return Status::ok();
}

Status ReleaseBuilder::openCache()
{
    // Without a cache, m_HaveCache stays false and every product goes straight into the work
    // directory.
    if (m_Options.cacheDir.empty())
        return Status::ok();
    // Assembling from the cache only reads it (a ".ok" it cannot write is not missed).
    if (Status status = m_Cache.open(m_Options.cacheDir, m_Options.mode != BuildMode::FROM_CACHE);
        !status)
        return status;
    m_HaveCache = true;
    return Status::ok();
}

Status ReleaseBuilder::readDigests()
{
    // Every file of the new version, and the file at the same path in each older version.
    struct Read
    {
        const TreeFile* file;
        std::string* sha512;
        std::uint64_t* size;
        Status status = Status::ok();
    };
    std::vector<Read> reads;
    // Each item gets one source per older version that has a file at the same path, in m_Old's
    // ascending order.
    for (Item& item : m_Items) {
        for (const auto& old : m_Old) {
            if (const TreeFile* file = old.second.find(item.file->path)) {
                Source source;
                source.version = old.first;
                source.file = file;
                item.sources.push_back(source);
            }
        }
    }
    std::uint64_t bytes = 0;
    for (Item& item : m_Items) {
        // The reads hold pointers into m_Items and their sources, which are not resized after
        // this, so the pointers stay valid while the jobs run.
        reads.push_back({item.file, &item.installedSha512, &item.installedSize});
        for (Source& source : item.sources)
            reads.push_back({source.file, &source.sha512, &source.size});
    }
    std::vector<std::size_t> order(reads.size());
    for (std::size_t i = 0; i < reads.size(); ++i) {
        order[i] = i;
        bytes += reads[i].file->size;
    }
    // Largest first, so that no big file starts last; the stable sort keeps ties in plan order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return reads[a].file->size > reads[b].file->size;
    });
    m_Progress->beginPhase("reading", reads.size(), bytes);
    runJobs(order.size(), m_Threads, [&](std::size_t i) {
        Read& read = reads[order[i]];
        m_Progress->started(read.file->absolute);
        // Each job writes only its own Read and the fields it points to, so the jobs need no lock
        // of their own.
        read.status = sha512File(read.file->absolute, *read.sha512, *read.size);
        m_Progress->finished(read.file->absolute, read.file->size, 1);
    });
    m_Progress->endPhase();
    // The first failing read in the reads' order is reported.
    return outcome(reads, [](const Read& read) { return read.status; });
}

void ReleaseBuilder::planTasks()
{
    // Tasks are identified by their index in m_Tasks; item.container and source.task hold such an
    // index or kNoTask.
    for (std::size_t i = 0; i < m_Items.size(); ++i) {
        Item& item = m_Items[i];
        item.container = kNoTask;
        if (!item.plain) {
            Task task;
            task.kind = Task::Kind::CONTAINER;
            task.item = i;
            task.releasePath = item.section + "/" + item.key;
            // A task's cost is the bytes it reads; it orders the work and drives the progress
            // line.
            task.cost = item.installedSize;
            task.memory = containerMemory(item.installedSize);
            if (m_HaveCache)
                task.cachePath = BuildCache::containerPath(item.installedSha512,
                                                           item.installedSize, true);
            item.container = m_Tasks.size();
            m_Tasks.push_back(std::move(task));
        }
        for (std::size_t s = 0; s < item.sources.size(); ++s) {
            Source& source = item.sources[s];
            source.task = kNoTask;
            // Command programs are downloaded as themselves: there is nothing a patch could
            // serve. An unchanged file needs nothing.
            if (item.plain || source.sha512 == item.installedSha512)
                continue;
            // Older versions with the same file share one patch, named after the oldest.
            for (std::size_t earlier = 0; earlier < s; ++earlier) {
                if (item.sources[earlier].sha512 == source.sha512)
                    source.task = item.sources[earlier].task;
            }
            if (source.task != kNoTask)
                continue;
            Task task;
            task.kind = Task::Kind::PATCH;
            task.item = i;
            task.source = s;
            // A patch's release path is the section, the installed path, "." and the source
            // version, then kPatchSuffix.
            task.releasePath = item.section + "/" + item.file->path + "." +
                               std::to_string(source.version) + kPatchSuffix;
            // A patch reads both the old and the new file, so both sizes count.
            task.cost = source.size + item.installedSize;
            task.memory = patchMemory(source.size, item.installedSize);
            if (m_HaveCache)
                task.cachePath = BuildCache::patchPath(source.sha512, source.size,
                                                       item.installedSha512, item.installedSize);
            source.task = m_Tasks.size();
            m_Tasks.push_back(std::move(task));
        }
    }
}

std::string ReleaseBuilder::describeTask(const Task& task) const
{
    const Item& item = m_Items[task.item];
    if (task.kind == Task::Kind::CONTAINER)
        return "the container of " + item.section + "/" + item.file->path;
    return "the patch of " + item.section + "/" + item.file->path + " from version " +
           std::to_string(item.sources[task.source].version);
}

void ReleaseBuilder::say(const std::string& text) const
{
    // With --json, standard output holds the summary alone.
    m_Progress->print(m_Options.json ? stderr : stdout, text);
}

void ReleaseBuilder::warn(const std::string& text) const
{
    m_Progress->print(stderr, "vlr-release: warning: " + text + "\n");
}

Status ReleaseBuilder::lookUpCache()
{
    if (!m_HaveCache)
        return Status::ok();
    std::vector<std::size_t> order(m_Tasks.size());
    std::vector<std::uint64_t> memory(m_Tasks.size());
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < m_Tasks.size(); ++i) {
        order[i] = i;
        // A check unpacks a container or applies a patch: about the file's size three times.
        memory[i] = std::min(m_Tasks[i].memory, 3 * m_Tasks[i].cost + (16 << 20));
        bytes += m_Tasks[i].cost;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return m_Tasks[a].cost > m_Tasks[b].cost;
    });
    m_Progress->beginPhase("checking the cache", m_Tasks.size(), bytes);
    // memory is indexed by task, like m_Tasks, while order lists task indexes from the largest
    // cost down.
    runWithinBudget(order, memory, m_Threads, m_Budget, [&](std::size_t i) {
        Task& task = m_Tasks[i];
        const std::string name = m_Items[task.item].section + "/" + m_Items[task.item].file->path;
        m_Progress->started(name);
        // Each job writes only its own task; a damaged entry is reported without failing.
        task.status = lookUp(task);
        m_Progress->finished(name, task.cost, 1);
    });
    m_Progress->endPhase();
    return outcome(m_Tasks, [](const Task& task) { return task.status; });
}

Status ReleaseBuilder::lookUp(Task& task)
{
    // Cleared so that engineError() afterwards describes only this lookup.
    clearEngineError();
    Bytes entry;
    std::string sha512, reason;
    const BuildCache::Found found = m_Cache.read(task.cachePath, entry, sha512, reason);
    // A CHECKED entry is taken with the digest the cache recorded; an UNCHECKED one is first
    // rebuilt by checkEntry and then marked, so a later build skips that check.
    if (found == BuildCache::Found::CHECKED || found == BuildCache::Found::UNCHECKED) {
        const Status checked = found == BuildCache::Found::CHECKED ? Status::ok()
                                                                   : checkEntry(task, entry);
        if (checked) {
            task.sha512 = found == BuildCache::Found::CHECKED
                              ? sha512
                              : sha512Hex(entry.data(), entry.size());
            task.size = entry.size();
            task.state = Task::State::READY;
            task.reused = true;
            if (found == BuildCache::Found::UNCHECKED)
                m_Cache.markChecked(task.cachePath, task.sha512, task.size);
            return Status::ok();
        }
        // An entry that does not check out is discarded and handled below like any other damaged
        // one.
        reason = checked.message();
        m_Cache.discard(task.cachePath);
    } else if (found == BuildCache::Found::MISSING) {
        return Status::ok();
    }
    task.note = "damaged: " + reason;
    // Only a full build makes the entry again; a plan lists the task as a job and a build from the
    // cache reports it as missing, with the note.
    task.remade = m_Options.mode == BuildMode::BUILD;
    warn("the cache entry " + m_Cache.absolute(task.cachePath) + " (" + describeTask(task) +
         ") is damaged: " + reason +
         (m_Options.mode == BuildMode::BUILD ? "; it is made again" : "; it was removed"));
    return Status::ok();
}

Status ReleaseBuilder::checkEntry(Task& task, const Bytes& entry)
{
    // The entry is accepted only when it gives back the installed file, byte for byte.
    const Item& item = m_Items[task.item];
    velpatch::ByteSink result;
    if (task.kind == Task::Kind::CONTAINER) {
        if (!velpatch::DecompressLzma2Container(bytesOf(entry), entry.size(), result))
            return Status::failure("it does not unpack (" + engineError() + ")");
    } else {
        const Source& source = item.sources[task.source];
        Bytes old;
        // The old input is read again and checked against its digest before the patch is applied
        // to it.
        if (Status status = readInput(source.file->absolute, source.sha512, old); !status)
            return status;
        velpatch::ByteSource oldSource(bytesOf(old), old.size());
        velpatch::ByteSource patch(bytesOf(entry), entry.size());
        const velpatch::PatchStatus status = velpatch::ApplyEnsemblePatchStreams(oldSource,
                                                                                 patch, result);
        if (status != velpatch::PatchStatus::Ok)
            return Status::failure(std::string("it does not apply (") +
                                   velpatch::PatchStatusName(status) + ")");
    }
    // Both the size and the SHA-512 of the result must match the installed file.
    if (result.length() != item.installedSize ||
        sha512Hex(result.data(), result.length()) != item.installedSha512)
        return Status::failure("it does not give " + item.file->path + " back");
    return Status::ok();
}

Status ReleaseBuilder::writeJobList()
{
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < m_Tasks.size(); ++i) {
        if (m_Tasks[i].state == Task::State::TODO)
            order.push_back(i);
    }
    // Largest first: an executor that starts them in this order finishes soonest.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return m_Tasks[a].cost > m_Tasks[b].cost;
    });
    std::string text;
    const std::string program = shellWord(m_Options.velpatch);
    for (std::size_t i : order) {
        if (g_Interrupted.load())
            return Status::failure("interrupted");
        const Task& task = m_Tasks[i];
        const Item& item = m_Items[task.item];
        // Inputs are copied into the cache under their digests, so the job lines name paths
        // relative to the cache and run after a cd into it.
        if (Status status = m_Cache.storeInput(item.file->absolute, item.installedSha512,
                                               item.installedSize);
            !status)
            return status;
        // Prepared here so that the job's output path can be written when it runs.
        if (Status status = m_Cache.prepare(task.cachePath); !status)
            return status;
        const std::string newInput = BuildCache::inputPath(item.installedSha512);
        if (task.kind == Task::Kind::CONTAINER) {
            // A container job reads as "PROGRAM compress --no-sync INPUT ENTRY", one job per line.
            text += program + " compress --no-sync " + newInput + " " + task.cachePath + "\n";
            continue;
        }
        const Source& source = item.sources[task.source];
        if (Status status = m_Cache.storeInput(source.file->absolute, source.sha512, source.size);
            !status)
            return status;
        // A patch job names the old input, then the new input, then the entry to write.
        text += program + " gen --no-sync " + BuildCache::inputPath(source.sha512) + " " +
                newInput + " " + task.cachePath + "\n";
    }
    // m_Jobs counts the lines written, for the summaries.
    m_Jobs = order.size();
    // In plan mode m_OutDir is the job list file itself, replaced atomically with mode 0644.
    return writeFileAtomically(m_OutDir, Bytes(text.begin(), text.end()), 0644);
}

Status ReleaseBuilder::reportMissing() const
{
    std::size_t missing = 0;
    std::string text;
    for (const Task& task : m_Tasks) {
        if (task.state != Task::State::TODO)
            continue;
        ++missing;
        text += "vlr-release: build: not in the cache: " + task.cachePath + " (" +
                describeTask(task) + (task.note.empty() ? "" : "; " + task.note) + ")\n";
    }
    if (missing == 0)
        return Status::ok();
    m_Progress->print(stderr, text);
    return Status::failure(std::to_string(missing) + " of " + std::to_string(m_Tasks.size()) +
                           " entries are missing from the cache " + m_Cache.dir() +
                           "; no release written (run the rest of the job list, or build "
                           "without --from-cache)");
}

Status ReleaseBuilder::makeTasks()
{
    std::vector<std::size_t> order;
    std::vector<std::uint64_t> memory(m_Tasks.size());
    std::uint64_t bytes = 0;
    std::size_t files = 0;
    for (std::size_t i = 0; i < m_Tasks.size(); ++i) {
        memory[i] = m_Tasks[i].memory;
        if (m_Tasks[i].state != Task::State::TODO)
            continue;
        order.push_back(i);
        bytes += m_Tasks[i].cost;
        if (m_Items[m_Tasks[i].item].tasksLeft++ == 0)
            ++files;
    }
    // Largest first, so that the last one to finish is a small one.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return m_Tasks[a].cost > m_Tasks[b].cost;
    });
    std::size_t reused = 0;
    for (const Task& task : m_Tasks)
        reused += task.reused ? 1 : 0;
    // Only a full build without --json gets this line; a build from the cache has nothing to make.
    if (!m_Options.json && m_Options.mode == BuildMode::BUILD) {
        std::ostringstream line;
        line << "vlr-release: " << m_Items.size() << " files: " << order.size() << " of "
             << m_Tasks.size() << " containers and patches to make";
        if (m_HaveCache)
            line << " (" << reused << " from the cache)";
        line << ", " << m_Threads << (m_Threads == 1 ? " job" : " jobs") << ", memory "
             << describeMemory(m_Budget) << "\n";
        say(line.str());
    }

    // Tasks of one item run on different threads and share its counter.
    std::mutex itemsMutex; // guards Item::tasksLeft
    std::atomic<bool> failed{false};
    m_Progress->beginPhase("making", files, bytes);
    runWithinBudget(order, memory, m_Threads, m_Budget, [&](std::size_t i) {
        // One failure fails the build: what has not begun is not worth its time.
        if (failed.load())
            return;
        Task& task = m_Tasks[i];
        Item& item = m_Items[task.item];
        const std::string name = task.releasePath;
        m_Progress->started(name);
        if (m_Options.verbose)
            say("  making " + name + "\n");
        const auto started = std::chrono::steady_clock::now();
        // make() leaves the task READY, or NO_PATCH for a patch the engine could not make, and
        // sets its note.
        task.status = make(task);
        if (!task.status)
            failed.store(true);
        if (m_Options.verbose && task.status) {
            char time[32];
            std::snprintf(time, sizeof time, "%.1f", secondsSince(started));
            say("  made " + name + ": " +
                (task.state == Task::State::READY ? std::to_string(task.size) + " bytes"
                                                  : std::string("no patch")) +
                ", " + time + " s\n");
        }
        bool itemDone = false;
        {
            std::lock_guard<std::mutex> lock(itemsMutex);
            itemDone = --item.tasksLeft == 0;
        }
        // An item counts as one finished file only when its last task ends.
        m_Progress->finished(name, task.cost, itemDone ? 1 : 0);
    });
    m_Progress->endPhase();
    // Only the tasks run here are checked; the others were settled by lookUpCache.
    return outcome(order, [this](std::size_t i) { return m_Tasks[i].status; });
}

Status ReleaseBuilder::make(Task& task)
{
    // Cleared so that engine errors reported for this task are its own.
    clearEngineError();
    const Item& item = m_Items[task.item];
    Bytes data;
    // The new file is read and checked against its digest for every kind of task.
    if (Status status = readInput(item.file->absolute, item.installedSha512, data); !status)
        return status;
    if (task.kind == Task::Kind::CONTAINER)
        return makeContainer(task, data);
    const Source& source = item.sources[task.source];
    Bytes old;
    if (Status status = readInput(source.file->absolute, source.sha512, old); !status)
        return status;
    return makePatch(task, old, data);
}

Status ReleaseBuilder::readInput(const std::string& path, const std::string& sha512,
                                 Bytes& data) const
{
    if (Status status = readWholeFile(path, data); !status)
        return status;
    // The digests went into the plan, and will go into the product ini.
    if (sha512Hex(data.data(), data.size()) != sha512)
        return Status::failure(path + " changed while the release was being built");
    return Status::ok();
}

Status ReleaseBuilder::makeContainer(Task& task, const Bytes& data)
{
    const Item& item = m_Items[task.item];
    velpatch::ByteSink container;
    // The executable-aware form comes first; each container is checked by unpacking it here before
    // it is kept.
    if (!velpatch::CompressLzma2Container(bytesOf(data), data.size(), true, container))
        return Status::failure("cannot pack " + item.file->absolute + ": " + engineError());
    // The executable-aware form is intricate; a container that does not give the file back
    // would break every installation that takes it, so check it and fall back to the plain one.
    velpatch::ByteSink unpacked;
    if (!velpatch::DecompressLzma2Container(container.data(), container.length(), unpacked) ||
        sha512Hex(unpacked.data(), unpacked.length()) != item.installedSha512) {
        task.note = item.file->path +
                    ": the executable-aware container did not unpack to the file; stored plain";
        // The fallback is stored under the cache path of a plain container, so the two forms never
        // share a cache entry.
        task.preprocess = false;
        if (m_HaveCache)
            task.cachePath = BuildCache::containerPath(item.installedSha512, item.installedSize,
                                                       false);
        // Cleared so that an error reported below belongs to the second attempt.
        clearEngineError();
        if (!velpatch::CompressLzma2Container(bytesOf(data), data.size(), false, container) ||
            !velpatch::DecompressLzma2Container(container.data(), container.length(), unpacked) ||
            sha512Hex(unpacked.data(), unpacked.length()) != item.installedSha512)
            return Status::failure("cannot pack " + item.file->absolute +
                                   ": the container does not unpack to the file " + engineError());
    }
    // The unpacked copy is freed before keep() stores the container.
    unpacked.Release();
    return keep(task, container.data(), container.length());
}

Status ReleaseBuilder::makePatch(Task& task, const Bytes& oldData, const Bytes& newData)
{
    const Item& item = m_Items[task.item];
    velpatch::ByteSink patch;
    const velpatch::PatchStatus status = velpatch::GenerateEnsemblePatch(
        bytesOf(oldData), oldData.size(), bytesOf(newData), newData.size(), patch);
    // A failed patch does not fail the build: the task becomes NO_PATCH, and assemble serves that
    // version the whole container.
    if (status != velpatch::PatchStatus::Ok) {
        task.state = Task::State::NO_PATCH;
        task.note = item.file->path + ": no patch from version " +
                    std::to_string(item.sources[task.source].version) + " (" +
                    velpatch::PatchStatusName(status) +
                    (engineError().empty() ? "" : ": " + engineError()) + ")";
        return Status::ok();
    }
    return keep(task, patch.data(), patch.length());
}

Status ReleaseBuilder::keep(Task& task, const void* data, std::size_t size)
{
    task.sha512 = sha512Hex(data, size);
    task.size = size;
    // With a cache the product goes into it and assemble copies it out later; without one it is
    // written straight into the work directory and marked as there.
    if (m_HaveCache) {
        if (Status status = m_Cache.store(task.cachePath, data, size, task.sha512); !status)
            return status;
    } else {
        if (Status status = writeDownload(task.releasePath, data, size); !status)
            return status;
        task.inRelease = true;
    }
    task.state = Task::State::READY;
    return Status::ok();
}

Status ReleaseBuilder::assemble()
{
    // Puts a product into the release, from the cache where it was kept there.
    auto place = [&](const Task& task) -> Status {
        if (task.inRelease)
            return Status::ok();
        Bytes data;
        if (Status status = readWholeFile(m_Cache.absolute(task.cachePath), data); !status)
            return status;
        // Another build sharing the cache may have replaced it meanwhile: by the same bytes,
        // unless the file was damaged since.
        if (sha512Hex(data.data(), data.size()) != task.sha512)
            return Status::failure("the cache entry " + m_Cache.absolute(task.cachePath) +
                                   " changed while the release was being built");
        return writeDownload(task.releasePath, data.data(), data.size());
    };
    std::uint64_t bytes = 0;
    // Progress counts installed bytes, one file per item.
    for (const Item& item : m_Items)
        bytes += item.installedSize;
    m_Progress->beginPhase("writing", m_Items.size(), bytes);
    std::set<std::size_t> placed;
    // Items are written one after another in plan order, not on threads.
    for (Item& item : m_Items) {
        if (g_Interrupted.load())
            return Status::failure("interrupted");
        m_Progress->started(item.section + "/" + item.key);
        // Plain items are copied as they are, checked against their digest on the way.
        if (item.plain) {
            Bytes data;
            if (Status status = readInput(item.file->absolute, item.installedSha512, data);
                !status)
                return status;
            if (Status status = writeDownload(item.section + "/" + item.key, data.data(),
                                              data.size());
                !status)
                return status;
            item.sha512 = item.installedSha512;
            item.size = item.installedSize;
        } else {
            // Every item that is not plain got a container task in planTasks.
            const Task& container = m_Tasks[item.container];
            if (Status status = place(container); !status)
                return status;
            item.sha512 = container.sha512;
            item.size = container.size;
            if (!container.note.empty())
                item.notes.push_back(container.note);
        }
        for (const auto& old : m_Old) {
            // One use per older version, read by tallyFrom for the summaries.
            VersionUse& use = item.uses[old.first];
            const auto source = std::find_if(item.sources.begin(), item.sources.end(),
                                             [&](const Source& s) { return s.version == old.first; });
            if (source == item.sources.end()) {
                // A file the older version lacks needs the whole container.
                use = {Use::NEW, item.size};
                continue;
            }
            if (source->sha512 == item.installedSha512) {
                use = {Use::UNCHANGED, 0};
                continue;
            }
            // Whole download by default, until a usable patch is found.
            use = {Use::WHOLE, item.size};
            // A changed source without a task belongs to a plain item, which is always downloaded
            // whole.
            if (source->task == kNoTask)
                continue;
            const Task& task = m_Tasks[source->task];
            // Kept only when it is smaller than the container, which serves from any version.
            if (task.state != Task::State::READY || task.size >= item.size) {
                // A failed patch shared by several versions adds its note once; placed records the
                // task.
                if (task.state == Task::State::NO_PATCH && placed.insert(source->task).second)
                    item.notes.push_back(task.note);
                continue;
            }
            use = {Use::PATCH, task.size};
            // A patch shared by several versions gets a single line; the later versions are
            // counted as PATCH without one.
            if (!placed.insert(source->task).second)
                continue; // an earlier version's line serves this one too
            if (Status status = place(task); !status)
                return status;
            PatchLine line;
            // The key is the release path without "section/": "client/a/b" + ".3" + kPatchSuffix
            // loses "client/".
            line.key = task.releasePath.substr(item.section.size() + 1);
            line.sha512 = task.sha512;
            line.size = task.size;
            line.sourceSha512 = source->sha512;
            line.sourceSize = source->size;
            item.patches.push_back(line);
        }
        m_Progress->finished(item.section + "/" + item.key, item.installedSize, 1);
    }
    // Patches made straight into the release that did not beat their container.
    for (std::size_t i = 0; i < m_Tasks.size(); ++i) {
        const Task& task = m_Tasks[i];
        if (task.kind == Task::Kind::PATCH && task.inRelease && !placed.count(i))
            ::unlink((m_WorkDir + "/" + task.releasePath).c_str());
    }
    m_Progress->endPhase();
    return Status::ok();
}

Status ReleaseBuilder::writeDownload(const std::string& relative, const void* data,
                                     std::size_t size) const
{
    // Parent directories are created under the work directory as needed, and each download is
    // written as a new file.
    const std::string path = m_WorkDir + "/" + relative;
    if (Status status = makeDirectories(parentOf(path)); !status)
        return status;
    return writeNewFile(path, data, size);
}

Status ReleaseBuilder::writeProductInis()
{
    ProductIni updaterIni;
    ProductIni clientIni;
    for (const Item& item : m_Items) {
        const bool updater = item.section == kUpdaterSection;
        // Download digest and size, then for a container the installed digest, size and path,
        // joined by "::".
        std::vector<std::string> fields{item.sha512, sizeText(item.size)};
        if (!item.plain) {
            fields.push_back(item.installedSha512);
            fields.push_back(sizeText(item.installedSize));
            fields.push_back(item.file->path);
        }
        const std::string value = joinFields(fields);
        // The client ini lists every section, the updater section included; the updater ini lists
        // only the updater section.
        clientIni.addString(item.section, item.key, value);
        if (updater)
            updaterIni.addString(item.section, item.key, value);
        // Each patch line carries the patch's digest and size, the source's digest and size and
        // the installed path.
        for (const PatchLine& patch : item.patches) {
            const std::string patchValue = joinFields(
                {patch.sha512, sizeText(patch.size), patch.sourceSha512, sizeText(patch.sourceSize),
                 item.file->path});
            clientIni.addString(item.section, patch.key, patchValue);
            if (updater)
                updaterIni.addString(item.section, patch.key, patchValue);
        }
    }
    for (const auto& entry : m_Deletes)
        clientIni.addInteger(kDeleteSection, entry.first, entry.second);
    for (const ReleaseCommand& command : m_Commands)
        clientIni.addList(command.phase, command.program, command.iniElements());
    // The build time is taken once, so both inis carry the same value.
    if (Status status = buildTime(m_BuiltAt); !status)
        return status;
    // Both [release] sections carry the version and the build time; only the name differs.
    addReleaseSection(updaterIni, kUpdaterIni);
    addReleaseSection(clientIni, kClientIni);

    if (Status status = writeProductIni(kUpdaterIni, updaterIni.text()); !status)
        return status;
    return writeProductIni(kClientIni, clientIni.text());
}

void ReleaseBuilder::addReleaseSection(ProductIni& ini, const std::string& name) const
{
    ini.addString(kReleaseSection, kReleaseVersionKey, std::to_string(m_Options.version));
    ini.addString(kReleaseSection, kReleaseNameKey, name);
    ini.addString(kReleaseSection, kReleaseBuiltKey, m_BuiltAt);
}

Status ReleaseBuilder::writeProductIni(const std::string& name, const std::string& text)
{
    velpatch::ByteSink packed;
    velpatch::ByteSink unpacked;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
    // The ini is packed as a plain container and must unpack to exactly the same text.
    if (!velpatch::CompressLzma2Container(bytes, text.size(), false, packed) ||
        !velpatch::DecompressLzma2Container(packed.data(), packed.length(), unpacked) ||
        std::string(reinterpret_cast<const char*>(unpacked.data()), unpacked.length()) != text)
        return Status::failure("cannot pack " + name + ": " + engineError());
    Bytes signature;
    // The signature covers the ini's text, not its container.
    if (Status status = signData(m_PrivateKey, text.data(), text.size(), signature); !status)
        return Status::failure("cannot sign " + name + ": " + status.message());
    const std::string path = m_WorkDir + "/" + name;
    // Beside the text go its container and its signature; an Ed25519 signature is added only when
    // that key was given.
    if (Status status = writeNewFile(path, text.data(), text.size()); !status)
        return status;
    if (Status status = writeNewFile(path + kContainerSuffix, packed.data(), packed.length());
        !status)
        return status;
    if (Status status = writeNewFile(path + kSignatureSuffix, signature.data(), signature.size());
        !status)
        return status;
    if (m_Ed25519Key.empty())
        return Status::ok();
    Bytes edSignature;
    if (Status status = vlrcrypto::ed25519Sign(m_Ed25519Key, text.data(), text.size(), edSignature);
        !status)
        return Status::failure("cannot sign " + name + " with Ed25519: " + status.message());
    return writeNewFile(path + vlrcrypto::kEd25519SignatureSuffix, edSignature.data(),
                        edSignature.size());
}

Status ReleaseBuilder::publish()
{
    if (g_Interrupted.load())
        return Status::failure("interrupted");
    // Never over a directory that appeared meanwhile (rename would replace an empty one).
    if (::renameat2(AT_FDCWD, m_WorkDir.c_str(), AT_FDCWD, m_OutDir.c_str(), RENAME_NOREPLACE) != 0)
        return Status::failure("cannot rename " + m_WorkDir + " to " + m_OutDir + ": " +
                               std::strerror(errno));
    // The parent directory is synced so that the rename itself is made durable.
    const int parent = ::open(parentOf(m_OutDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent >= 0) {
        ::fsync(parent);
        ::close(parent);
    }
    return Status::ok();
}

ReleaseBuilder::UpdateTally ReleaseBuilder::tallyFrom(long version) const
{
    UpdateTally tally;
    for (const Item& item : m_Items) {
        // at() needs an entry for the version, which assemble writes for every older version; a
        // plan never calls this.
        const VersionUse& use = item.uses.at(version);
        if (use.use == Use::PATCH) {
            ++tally.patches;
            tally.patchBytes += use.bytes;
        } else if (use.use == Use::UNCHANGED) {
            ++tally.unchanged;
        } else {
            // NEW and WHOLE files both count as whole downloads.
            ++tally.whole;
            tally.wholeBytes += use.bytes;
        }
    }
    return tally;
}

std::size_t ReleaseBuilder::deletedDirectories() const
{
    std::size_t directories = 0;
    for (const auto& entry : m_Deletes)
        directories += entry.second == kDeleteDirectory ? 1 : 0;
    return directories;
}

std::size_t ReleaseBuilder::preInstallCommands() const
{
    std::size_t pre = 0;
    for (const ReleaseCommand& command : m_Commands)
        pre += command.phase == kPreInstallSection ? 1 : 0;
    return pre;
}

void ReleaseBuilder::printSummary(double seconds) const
{
    std::ostringstream out;
    char time[32];
    std::snprintf(time, sizeof time, "%.1f", seconds);
    if (m_Options.mode == BuildMode::PLAN) {
        std::size_t containers = 0;
        for (const Task& task : m_Tasks)
            containers += task.state == Task::State::TODO && task.kind == Task::Kind::CONTAINER;
        out << "vlr-release: plan of release " << m_Options.version << " written to " << m_OutDir
            << "\n";
        out << "  jobs: " << m_Jobs << " (" << containers << " containers, " << m_Jobs - containers
            << " patches); " << m_Tasks.size() - m_Jobs << " of " << m_Tasks.size()
            << " entries are in the cache already\n";
        // The list is read after the cd: name it so that it is found from there.
        std::string list = m_OutDir;
        char here[PATH_MAX];
        // A relative list path is made absolute so that it still resolves after the cd into the
        // cache.
        if (list[0] != '/' && ::getcwd(here, sizeof here))
            list = std::string(here) + "/" + list;
        out << "  run them in " << m_Cache.dir() << ", for example: cd " << shellWord(m_Cache.dir())
            << " && xargs -r -P 2 -d '\\n' -n 1 sh -c < " << shellWord(list) << "\n";
        out << "  then assemble: vlr-release build ... --cache " << shellWord(m_Cache.dir())
            << " --from-cache OUT\n";
        out << "  time: " << time << " s\n";
        std::cout << out.str() << std::flush;
        return;
    }
    std::uint64_t installed = 0;
    std::uint64_t containers = 0;
    std::map<std::string, std::size_t> perSection;
    for (const Item& item : m_Items) {
        installed += item.installedSize;
        // item.size is the download: the container, or the file itself for a plain item.
        containers += item.size;
        ++perSection[item.section];
    }
    out << "vlr-release: release " << m_Options.version << " built in " << m_OutDir << "\n";
    out << "  files: " << m_Items.size() << " (";
    for (auto it = perSection.begin(); it != perSection.end(); ++it)
        out << (it == perSection.begin() ? "" : ", ") << it->first << " " << it->second;
    out << "), " << describeBytes(installed) << " installed\n";
    out << "  full downloads (containers): " << describeBytes(containers) << "\n";
    for (const auto& old : m_Old) {
        // tallyFrom's fields unpack in their declared order.
        const auto [patches, whole, unchanged, patchBytes, wholeBytes] = tallyFrom(old.first);
        out << "  from version " << old.first << ": patches " << describeBytes(patchBytes)
            << " for " << patches << (patches == 1 ? " file" : " files") << ", whole "
            << describeBytes(wholeBytes) << " for " << whole << (whole == 1 ? " file" : " files")
            << ", " << unchanged << " unchanged; update downloads "
            << describeBytes(patchBytes + wholeBytes) << "\n";
    }
    const std::size_t directories = deletedDirectories();
    const std::size_t pre = preInstallCommands();
    out << "  deletes: " << m_Deletes.size() << " (" << directories
        << (directories == 1 ? " directory" : " directories") << "); commands: " << pre
        << " preinstall, " << m_Commands.size() - pre << " postinstall\n";
    if (m_HaveCache) {
        std::size_t reused = 0, made = 0, remade = 0;
        for (const Task& task : m_Tasks) {
            reused += task.reused ? 1 : 0;
            // Every task not reused counts as made, including those remade after damage.
            made += task.reused ? 0 : 1;
            remade += task.remade ? 1 : 0;
        }
        out << "  cache " << m_Cache.dir() << ": " << reused << " reused, " << made << " made";
        if (remade > 0)
            out << " (" << remade << " of them found damaged)";
        out << "\n";
    }
    for (const Item& item : m_Items) {
        for (const std::string& note : item.notes)
            out << "  note: " << item.section << "/" << note << "\n";
    }
    for (const std::string& note : m_Notes)
        out << "  note: " << note << "\n";
    out << "  time: " << time << " s\n";
    std::cout << out.str() << std::flush;
}

void ReleaseBuilder::printJsonSummary(double seconds) const
{
    std::ostringstream out;
    char time[32];
    // Seconds with three decimals.
    std::snprintf(time, sizeof time, "%.3f", seconds);
    std::size_t reused = 0, remade = 0;
    for (const Task& task : m_Tasks) {
        reused += task.reused ? 1 : 0;
        remade += task.remade ? 1 : 0;
    }
    out << "{\n  \"command\": " << jsonString(m_Options.mode == BuildMode::PLAN ? "plan" : "build")
        << ",\n  \"version\": " << m_Options.version << ",\n  \"output\": " << jsonString(m_OutDir)
        << ",\n";
    if (m_Options.mode == BuildMode::PLAN) {
        std::size_t containers = 0;
        for (const Task& task : m_Tasks)
            containers += task.state == Task::State::TODO && task.kind == Task::Kind::CONTAINER;
        out << "  \"jobs\": {\"containers\": " << containers << ", \"patches\": "
            << m_Jobs - containers << "},\n";
    } else {
        std::uint64_t installed = 0;
        std::uint64_t containers = 0;
        std::map<std::string, std::size_t> perSection;
        for (const Item& item : m_Items) {
            installed += item.installedSize;
            containers += item.size;
            ++perSection[item.section];
        }
        out << "  \"files\": " << m_Items.size() << ",\n  \"sections\": {";
        for (auto it = perSection.begin(); it != perSection.end(); ++it)
            out << (it == perSection.begin() ? "" : ", ") << jsonString(it->first) << ": "
                << it->second;
        out << "},\n  \"installed_bytes\": " << installed
            << ",\n  \"full_download_bytes\": " << containers << ",\n  \"older_versions\": [";
        for (std::size_t v = 0; v < m_Old.size(); ++v) {
            const auto [patches, whole, unchanged, patchBytes, wholeBytes] = tallyFrom(m_Old[v].first);
            out << (v == 0 ? "\n" : ",\n") << "    {\"version\": " << m_Old[v].first
                << ", \"patches\": " << patches << ", \"patch_bytes\": " << patchBytes
                << ", \"whole\": " << whole << ", \"whole_bytes\": " << wholeBytes
                << ", \"unchanged\": " << unchanged
                << ", \"update_bytes\": " << patchBytes + wholeBytes << "}";
        }
        out << (m_Old.empty() ? "" : "\n  ") << "],\n";
        const std::size_t directories = deletedDirectories();
        const std::size_t pre = preInstallCommands();
        out << "  \"deletes\": " << m_Deletes.size() << ",\n  \"deleted_directories\": "
            << directories << ",\n  \"commands\": {\"preinstall\": " << pre
            << ", \"postinstall\": " << m_Commands.size() - pre << "},\n";
    }
    if (m_HaveCache)
        out << "  \"cache\": {\"directory\": " << jsonString(m_Cache.dir())
            << ", \"entries\": " << m_Tasks.size() << ", \"reused\": " << reused
            << ", \"made\": " << (m_Options.mode == BuildMode::PLAN ? 0 : m_Tasks.size() - reused)
            << ", \"damaged\": " << remade << "},\n";
    else
        out << "  \"cache\": null,\n";
    out << "  \"notes\": [";
    bool first = true;
    for (const Item& item : m_Items) {
        for (const std::string& note : item.notes) {
            // Item notes come first, each prefixed with its section, then the build's own notes.
            out << (first ? "\n    " : ",\n    ") << jsonString(item.section + "/" + note);
            first = false;
        }
    }
    for (const std::string& note : m_Notes) {
        out << (first ? "\n    " : ",\n    ") << jsonString(note);
        first = false;
    }
    // An empty list prints as "[]", with no line break inside.
    out << (first ? "" : "\n  ") << "],\n  \"seconds\": " << time << "\n}\n";
    std::cout << out.str() << std::flush;
}

} // namespace vlrrelease
