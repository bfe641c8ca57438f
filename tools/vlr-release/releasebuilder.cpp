#include "releasebuilder.h"

#include "enginelog.h"
#include "productini.h"
#include "releasecrypto.h"
#include "releaselayout.h"
#include "workqueue.h"

#include "velpatch/ensemble_patch.h"
#include "velpatch/lzma2_container.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vlrrelease {

namespace {

// An empty vector's data() may be null; the engine wants a pointer all the same.
const uint8_t* bytesOf(const Bytes& data)
{
    static const uint8_t s_None = 0;
    return data.empty() ? &s_None : data.data();
}

std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string baseName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string describeBytes(std::uint64_t bytes)
{
    char text[64];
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

} // namespace

ReleaseBuilder::ReleaseBuilder(BuildOptions options) : m_Options(std::move(options))
{
    if (m_Options.clientSection.empty())
        m_Options.clientSection = kDefaultClientSection;
    std::sort(m_Options.oldVersions.begin(), m_Options.oldVersions.end());
}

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
    if (name == kDeleteSection || name == kPreInstallSection || name == kPostInstallSection)
        return "is a section with a meaning of its own";
    if (lowerCase(name) == "general")
        return "stands for the top level of an ini file, which the updater does not read";
    return std::string();
}

Status ReleaseBuilder::build()
{
    const auto started = std::chrono::steady_clock::now();
    captureEngineErrors();
    // Each step runs only once the ones before it succeeded.
    using Step = Status (ReleaseBuilder::*)();
    for (Step step :
         {&ReleaseBuilder::loadKey, &ReleaseBuilder::checkOutput, &ReleaseBuilder::scanTrees,
          &ReleaseBuilder::loadCommands, &ReleaseBuilder::scanOldTrees}) {
        if (Status status = (this->*step)(); !status)
            return status;
    }
    planItems();
    planDeletes();
    if (Status status = checkNames(); !status)
        return status;
    if (Status status = makeWorkDirectory(); !status)
        return status;
    for (Step step : {&ReleaseBuilder::produceDownloads, &ReleaseBuilder::writeProductInis,
                      &ReleaseBuilder::publish}) {
        if (Status status = (this->*step)(); !status) {
            removeTree(m_WorkDir);
            return status;
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    printSummary(elapsed.count());
    return Status::ok();
}

Status ReleaseBuilder::loadKey()
{
    if (Status status = readSmallFile(m_Options.keyPath, 16384, m_PrivateKey); !status)
        return status;
    if (Status status = checkPrivateKey(m_PrivateKey); !status)
        return Status::failure(m_Options.keyPath + ": " + status.message());
    return Status::ok();
}

Status ReleaseBuilder::checkOutput()
{
    m_OutDir = withoutTrailingSlashes(m_Options.outDir);
    struct stat st;
    if (::lstat(m_OutDir.c_str(), &st) == 0)
        return Status::failure(m_OutDir +
                               " exists already; a release is never built over another one");
    const std::string parent = parentOf(m_OutDir);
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
    for (const InstallTree* tree : {&m_Client, &m_Updater}) {
        for (const TreeFile& file : tree->files()) {
            const std::string reason = unpublishablePathReason(file.path);
            if (!reason.empty())
                return Status::failure("cannot publish " + file.absolute + ": its name " + reason);
        }
    }
    // Both trees are installed into one directory.
    for (const TreeFile& file : m_Client.files()) {
        if (m_Updater.find(file.path) || m_Updater.directories().count(file.path))
            return Status::failure(file.path + " is in both the client tree " +
                                   m_Options.clientDir + " and the updater tree " +
                                   m_Options.updaterDir +
                                   "; both are installed into one directory");
    }
    for (const TreeFile& file : m_Updater.files()) {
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
    if (Status status = readSmallFile(m_Options.commandsPath, 1 << 20, text); !status)
        return status;
    if (Status status = parseCommandFile(std::string(text.begin(), text.end()),
                                         m_Options.commandsPath, m_Commands);
        !status)
        return status;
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
    std::set<long> seen;
    for (const auto& old : m_Options.oldVersions) {
        if (old.first == m_Options.version)
            return Status::failure("--old " + std::to_string(old.first) +
                                   " names the version being built");
        if (!seen.insert(old.first).second)
            return Status::failure("--old " + std::to_string(old.first) + " is given twice");
        InstallTree tree;
        if (Status status = tree.scan(old.second); !status)
            return status;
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
        item.plain = programs.count(file.path) > 0;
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
    for (const InstallTree* tree : {&m_Client, &m_Updater}) {
        for (const TreeFile& file : tree->files())
            newFiles.insert(file.path);
        newDirectories.insert(tree->directories().begin(), tree->directories().end());
    }
    auto hasNewFileBelow = [&](const std::string& directory) {
        const std::string prefix = directory + "/";
        const auto it = newFiles.lower_bound(prefix);
        return it != newFiles.end() && it->compare(0, prefix.size(), prefix) == 0;
    };

    std::set<std::string> goneDirectories;
    std::map<std::string, int> gone;
    for (const auto& old : m_Old) {
        for (const std::string& directory : old.second.directories()) {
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
        if (status && !item.plain)
            status = add(item.file->path, "the installed file " + what);
        if (!status)
            return status;
    }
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

Status ReleaseBuilder::produceDownloads()
{
    // Largest first, so that the last one to finish is a small one.
    std::vector<std::size_t> order(m_Items.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return m_Items[a].file->size > m_Items[b].file->size;
    });
    unsigned jobs = m_Options.jobs;
    if (jobs == 0)
        jobs = std::max(1u, std::thread::hardware_concurrency());

    std::size_t patchesToTry = 0;
    for (const Item& item : m_Items) {
        for (const auto& old : m_Old)
            patchesToTry += !item.plain && old.second.find(item.file->path) ? 1 : 0;
    }
    std::cout << "vlr-release: packing " << m_Items.size() << " files, comparing " << patchesToTry
              << " with older versions, " << jobs << (jobs == 1 ? " job" : " jobs") << std::endl;

    runJobs(order.size(), jobs, [&](std::size_t i) {
        Item& item = m_Items[order[i]];
        item.status = produce(item);
    });
    if (g_Interrupted.load())
        return Status::failure("interrupted");
    for (const Item& item : m_Items) {
        if (!item.status)
            return item.status;
    }
    return Status::ok();
}

Status ReleaseBuilder::produce(Item& item)
{
    clearEngineError();
    Bytes data;
    if (Status status = readWholeFile(item.file->absolute, data); !status)
        return status;
    item.installedSha512 = sha512Hex(data.data(), data.size());
    item.installedSize = data.size();

    std::uint64_t containerSize = 0;
    if (item.plain) {
        if (Status status = writeDownload(item, item.key, data.data(), data.size()); !status)
            return status;
        item.sha512 = item.installedSha512;
        item.size = item.installedSize;
        containerSize = item.size;
    } else if (Status status = makeContainer(item, data, containerSize); !status) {
        return status;
    }
    const Status patched = makePatches(item, data, containerSize);

    if (m_Options.verbose) {
        std::ostringstream line;
        line << "  " << item.section << "/" << item.key << ": " << item.size << " bytes";
        for (const PatchLine& patch : item.patches)
            line << ", " << patch.key << ": " << patch.size << " bytes";
        std::cout << line.str() + "\n" << std::flush;
    }
    return patched;
}

Status ReleaseBuilder::makeContainer(Item& item, const Bytes& data, std::uint64_t& containerSize)
{
    velpatch::ByteSink container;
    if (!velpatch::CompressLzma2Container(bytesOf(data), data.size(), true, container))
        return Status::failure("cannot pack " + item.file->absolute + ": " + engineError());
    // The executable-aware form is intricate; a container that does not give the file back
    // would break every installation that takes it, so check it and fall back to the plain one.
    velpatch::ByteSink unpacked;
    if (!velpatch::DecompressLzma2Container(container.data(), container.length(), unpacked) ||
        sha512Hex(unpacked.data(), unpacked.length()) != item.installedSha512) {
        item.notes.push_back(item.file->path +
                             ": the executable-aware container did not unpack to the file; "
                             "stored plain");
        clearEngineError();
        if (!velpatch::CompressLzma2Container(bytesOf(data), data.size(), false, container) ||
            !velpatch::DecompressLzma2Container(container.data(), container.length(), unpacked) ||
            sha512Hex(unpacked.data(), unpacked.length()) != item.installedSha512)
            return Status::failure("cannot pack " + item.file->absolute +
                                   ": the container does not unpack to the file " + engineError());
    }
    unpacked.Release();
    if (Status status = writeDownload(item, item.key, container.data(), container.length());
        !status)
        return status;
    item.sha512 = sha512Hex(container.data(), container.length());
    item.size = container.length();
    containerSize = item.size;
    return Status::ok();
}

Status ReleaseBuilder::makePatches(Item& item, const Bytes& data, std::uint64_t containerSize)
{
    std::map<std::string, std::uint64_t>
        patchByDigest; // source digest -> patch size; 0: none smaller
    for (const auto& old : m_Old) {
        VersionUse& use = item.uses[old.first];
        const TreeFile* oldFile = old.second.find(item.file->path);
        if (!oldFile) {
            use = {Use::NEW, containerSize};
            continue;
        }
        Bytes oldData;
        if (Status status = readWholeFile(oldFile->absolute, oldData); !status)
            return status;
        const std::string oldSha512 = sha512Hex(oldData.data(), oldData.size());
        if (oldSha512 == item.installedSha512) {
            use = {Use::UNCHANGED, 0};
            continue;
        }
        use = {Use::WHOLE, containerSize};
        // Command programs are downloaded as themselves: there is nothing a patch could serve.
        if (item.plain)
            continue;
        // Another older version had the same file: its patch serves this one too.
        const auto known = patchByDigest.find(oldSha512);
        if (known != patchByDigest.end()) {
            if (known->second > 0)
                use = {Use::PATCH, known->second};
            continue;
        }
        velpatch::ByteSink patch;
        clearEngineError();
        const velpatch::PatchStatus status = velpatch::GenerateEnsemblePatch(
            bytesOf(oldData), oldData.size(), bytesOf(data), data.size(), patch);
        if (status != velpatch::PatchStatus::Ok) {
            item.notes.push_back(item.file->path + ": no patch from version " +
                                 std::to_string(old.first) + " (" +
                                 velpatch::PatchStatusName(status) +
                                 (engineError().empty() ? "" : ": " + engineError()) + ")");
            patchByDigest[oldSha512] = 0;
            continue;
        }
        if (patch.length() >= containerSize) {
            patchByDigest[oldSha512] = 0;
            continue;
        }
        PatchLine line;
        line.key = item.file->path + "." + std::to_string(old.first) + kPatchSuffix;
        if (Status status = writeDownload(item, line.key, patch.data(), patch.length()); !status)
            return status;
        line.sha512 = sha512Hex(patch.data(), patch.length());
        line.size = patch.length();
        line.sourceSha512 = oldSha512;
        line.sourceSize = oldData.size();
        item.patches.push_back(line);
        patchByDigest[oldSha512] = line.size;
        use = {Use::PATCH, line.size};
    }
    return Status::ok();
}

Status ReleaseBuilder::writeDownload(const Item& item, const std::string& key, const void* data,
                                     std::size_t size) const
{
    const std::string path = m_WorkDir + "/" + item.section + "/" + key;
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
        std::vector<std::string> fields{item.sha512, sizeText(item.size)};
        if (!item.plain) {
            fields.push_back(item.installedSha512);
            fields.push_back(sizeText(item.installedSize));
            fields.push_back(item.file->path);
        }
        const std::string value = joinFields(fields);
        clientIni.addString(item.section, item.key, value);
        if (updater)
            updaterIni.addString(item.section, item.key, value);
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

    if (Status status = writeProductIni(kUpdaterIni, updaterIni.text()); !status)
        return status;
    return writeProductIni(kClientIni, clientIni.text());
}

Status ReleaseBuilder::writeProductIni(const std::string& name, const std::string& text)
{
    velpatch::ByteSink packed;
    velpatch::ByteSink unpacked;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
    if (!velpatch::CompressLzma2Container(bytes, text.size(), false, packed) ||
        !velpatch::DecompressLzma2Container(packed.data(), packed.length(), unpacked) ||
        std::string(reinterpret_cast<const char*>(unpacked.data()), unpacked.length()) != text)
        return Status::failure("cannot pack " + name + ": " + engineError());
    Bytes signature;
    if (Status status = signData(m_PrivateKey, text.data(), text.size(), signature); !status)
        return Status::failure("cannot sign " + name + ": " + status.message());
    const std::string path = m_WorkDir + "/" + name;
    if (Status status = writeNewFile(path, text.data(), text.size()); !status)
        return status;
    if (Status status = writeNewFile(path + kContainerSuffix, packed.data(), packed.length());
        !status)
        return status;
    return writeNewFile(path + kSignatureSuffix, signature.data(), signature.size());
}

Status ReleaseBuilder::publish()
{
    if (g_Interrupted.load())
        return Status::failure("interrupted");
    // Never over a directory that appeared meanwhile (rename would replace an empty one).
    if (::renameat2(AT_FDCWD, m_WorkDir.c_str(), AT_FDCWD, m_OutDir.c_str(), RENAME_NOREPLACE) != 0)
        return Status::failure("cannot rename " + m_WorkDir + " to " + m_OutDir + ": " +
                               std::strerror(errno));
    const int parent = ::open(parentOf(m_OutDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent >= 0) {
        ::fsync(parent);
        ::close(parent);
    }
    return Status::ok();
}

void ReleaseBuilder::printSummary(double seconds) const
{
    std::uint64_t installed = 0;
    std::uint64_t containers = 0;
    std::map<std::string, std::size_t> perSection;
    for (const Item& item : m_Items) {
        installed += item.installedSize;
        containers += item.size;
        ++perSection[item.section];
    }
    std::ostringstream out;
    out << "vlr-release: release " << m_Options.version << " built in " << m_OutDir << "\n";
    out << "  files: " << m_Items.size() << " (";
    for (auto it = perSection.begin(); it != perSection.end(); ++it)
        out << (it == perSection.begin() ? "" : ", ") << it->first << " " << it->second;
    out << "), " << describeBytes(installed) << " installed\n";
    out << "  full downloads (containers): " << describeBytes(containers) << "\n";
    for (const auto& old : m_Old) {
        std::size_t patches = 0, whole = 0, unchanged = 0;
        std::uint64_t patchBytes = 0, wholeBytes = 0;
        for (const Item& item : m_Items) {
            const VersionUse& use = item.uses.at(old.first);
            if (use.use == Use::PATCH) {
                ++patches;
                patchBytes += use.bytes;
            } else if (use.use == Use::UNCHANGED) {
                ++unchanged;
            } else {
                ++whole;
                wholeBytes += use.bytes;
            }
        }
        out << "  from version " << old.first << ": patches " << describeBytes(patchBytes)
            << " for " << patches << (patches == 1 ? " file" : " files") << ", whole "
            << describeBytes(wholeBytes) << " for " << whole << (whole == 1 ? " file" : " files")
            << ", " << unchanged << " unchanged; update downloads "
            << describeBytes(patchBytes + wholeBytes) << "\n";
    }
    std::size_t directories = 0;
    for (const auto& entry : m_Deletes)
        directories += entry.second == kDeleteDirectory ? 1 : 0;
    std::size_t pre = 0;
    for (const ReleaseCommand& command : m_Commands)
        pre += command.phase == kPreInstallSection ? 1 : 0;
    out << "  deletes: " << m_Deletes.size() << " (" << directories
        << (directories == 1 ? " directory" : " directories") << "); commands: " << pre
        << " preinstall, " << m_Commands.size() - pre << " postinstall\n";
    for (const Item& item : m_Items) {
        for (const std::string& note : item.notes)
            out << "  note: " << item.section << "/" << note << "\n";
    }
    for (const std::string& note : m_Notes)
        out << "  note: " << note << "\n";
    char time[32];
    std::snprintf(time, sizeof time, "%.1f", seconds);
    out << "  time: " << time << " s\n";
    std::cout << out.str() << std::flush;
}

} // namespace vlrrelease
