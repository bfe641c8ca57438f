#include "makedownloadreplacelisttaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "filereplacetaskspecification.h"
#include "configuration.h"
#include "durablefiles.h"
#include "productiniidentity.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QSettings>

namespace {

const QLatin1String s_Separator("::");
const QLatin1String s_DeleteSection("delete");
const QLatin1String s_PreInstallSection("preinstall");
const QLatin1String s_PostInstallSection("postinstall");

bool isPatchKey(const QString& key)
{
    return key.endsWith(QLatin1String("_patch_"));
}

bool isCommandSection(const QString& section)
{
    return section == s_PreInstallSection || section == s_PostInstallSection;
}

// Codes 10, 11 and from 13 up are not for this platform.
bool isAppliedDeleteCode(int code)
{
    return code < 10 || code == 12;
}

quint64 toSize(const QString& text)
{
    return text.toULongLong(nullptr, 10); // 0 when not a number
}

QStringList fields(const QString& value)
{
    return value.split(s_Separator); // keeps empty fields
}

QString invalidLineMessage(const QString& section)
{
    return QObject::tr("Warning: product ini contains invalid line in section %1").arg(section);
}

// The relative path with empty and "." components dropped and ".." applied; empty when the path
// is absolute or does not stay strictly below its base directory. The product ini is signed, so
// such a path means a broken release; followed, it would write or delete outside the directory.
QString containedPath(const QString& path)
{
    // Paths reach the patch engine as C strings, which end at a NUL: "..\0x" would be checked
    // as a name below the directory and used as its parent.
    if (path.startsWith(QLatin1Char('/')) || path.contains(QChar(0)))
        return QString();
    QStringList parts;
    const QStringList components = path.split(QLatin1Char('/'));
    for (const QString& component : components) {
        if (component.isEmpty() || component == QLatin1String("."))
            continue;
        if (component == QLatin1String("..")) {
            if (parts.isEmpty())
                return QString();
            parts.removeLast();
            continue;
        }
        parts.append(component);
    }
    return parts.join(QLatin1Char('/'));
}

// The file against its SHA-512 digest, or against the signature beside it when the digest is
// empty. Runs on the calling (worker) thread.
bool checkFile(const QString& file, const QString& sha512)
{
    CheckSigFunc check(file, sha512);
    return check.run();
}

// Copies source to target, replacing whatever is there: QFile::copy does not overwrite, and a
// file left under that name by an earlier session must not stand in for the installed one.
bool copyReplacing(const QString& source, const QString& target)
{
    const QFileInfo targetInfo(target);
    const QString canonicalSource = QFileInfo(source).canonicalFilePath();
    if (!canonicalSource.isEmpty() && canonicalSource == targetInfo.canonicalFilePath())
        return true; // one file under two names: removing the target would lose the source
    const QString dir = targetInfo.absolutePath();
    if (!QDir(dir).exists())
        QDir().mkpath(dir);
    if (targetInfo.exists() || targetInfo.isSymLink())
        QFile::remove(target);
    return QFile::copy(source, target);
}

} // namespace

MakeDownloadReplaceListTaskSpecification::MakeDownloadReplaceListTaskSpecification(
    Configuration* config, DownloadReplaceLists* result, QObject* parent, qreal weight)
    : ASyncTaskSpecification(parent, weight),
      m_Config(config),
      m_Result(result),
      m_Lists(std::make_shared<DownloadReplaceLists>())
{
    Q_ASSERT(config);
    Q_ASSERT(result);
}

ASyncFunc* MakeDownloadReplaceListTaskSpecification::createFunc()
{
    // A fresh area per run, so that a worker of an earlier run cannot write into this one's.
    m_Lists = std::make_shared<DownloadReplaceLists>();
    return new MakeDownloadReplaceListFunc(m_Config, m_Lists);
}

void MakeDownloadReplaceListTaskSpecification::runDone(bool ok)
{
    if (ok && m_State == RUNNING)
        *m_Result = *m_Lists;
    ASyncTaskSpecification::runDone(ok);
}

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(
    const Configuration* config, std::shared_ptr<DownloadReplaceLists> lists)
    : m_RunKind(config->runKind()),
      m_TempDir(config->tempDir()),
      m_InstallDir(config->installDir()),
      m_Lists(std::move(lists)),
      m_FailedPatches(m_TempDir)
{
}

QString MakeDownloadReplaceListFunc::productIniPath(int runKind, const QString& tempDir)
{
    const QString prefix = runKind == 1 ? QStringLiteral("vlr_") : QString();
    return tempDir + QLatin1Char('/') + prefix + Configuration::clientTypeFor(runKind)
        + QStringLiteral(".ini");
}

bool MakeDownloadReplaceListFunc::run()
{
    m_Lists->clear();
    m_InstalledPaths.clear();
    m_UpToDate.clear();
    m_CopiedToTemp.clear();
    m_CopyFailure.clear();
    // A list that cannot be read only costs the fallback: the patches are tried again.
    if (!m_FailedPatches.load())
        qWarning() << "Failed patches are tried again";

    const QString iniPath = productIniPath(m_RunKind, m_TempDir);
    qDebug() << "prodIni" << iniPath;
    emit message(QObject::tr("Compiling download and replace list for %1")
                     .arg(QLatin1String(m_RunKind == 0 ? "updater" : "client")));

    QSettings ini(iniPath, QSettings::IniFormat);
    QStringList sections = ini.childGroups();
    // Says which release the ini is (checked with its signature); it lists no files.
    sections.removeAll(ProductIniIdentity::sectionName());
    int total = 0;
    for (const QString& section : sections) {
        ini.beginGroup(section);
        total += ini.allKeys().size();
        ini.endGroup();
    }
    if (total == 0) {
        emit message(QObject::tr("No files in product ini"));
        return false;
    }
    // Before anything is read for real, so that a broken release leaves every file untouched.
    if (!checkPaths(ini, sections))
        return false;

    int done = 0;
    for (const QString& section : sections) {
        ini.beginGroup(section);
        QStringList keys = ini.allKeys();
        QStringList patchKeys;
        for (auto it = keys.begin(); it != keys.end();) {
            if (isPatchKey(*it)) {
                patchKeys.append(*it);
                it = keys.erase(it);
            } else {
                ++it;
            }
        }

        // Patches serve only the file lines of their own section.
        QMultiHash<QString, PatchEntry> patches;
        for (const QString& key : qAsConst(patchKeys)) {
            const QStringList f = fields(ini.value(key).toString());
            if (f.size() != 5) {
                emit message(invalidLineMessage(section));
                ini.endGroup();
                m_Lists->clear(); // no half-computed lists from the sections read so far
                return false;
            }
            const PatchEntry patch{section, key, f[0], toSize(f[1]), f[4], f[2], toSize(f[3])};
            patches.insert(patch.target, patch);
            qDebug() << "ADD PATCH" << patch.target << patch.name << patch.sha512 << patch.size
                     << patch.sourceSha512 << patch.sourceSize;
        }

        if (section == s_DeleteSection)
            readDeleteLines(ini, keys, done, total);
        else if (isCommandSection(section))
            readCommandLines(ini, section, keys);
        else
            readFileLines(ini, section, keys, patches, done, total);
        ini.endGroup();
    }

    if (!m_CopyFailure.isEmpty()) {
        for (const QString& line : qAsConst(m_CopyFailure))
            if (!line.isEmpty())
                emit message(line);
        m_Lists->clear();
        return false;
    }
    dropDeletesOfInstalledPaths();
    copyUpToDateCommands();
    return true;
}

bool MakeDownloadReplaceListFunc::checkPaths(QSettings& ini, const QStringList& sections)
{
    for (const QString& section : sections) {
        const bool commands = isCommandSection(section);
        const bool deletes = section == s_DeleteSection;
        ini.beginGroup(section);
        const QStringList keys = ini.allKeys();
        for (const QString& key : keys) {
            const bool patch = isPatchKey(key);
            // A release may run a program from wherever it likes.
            if (commands && !patch)
                continue;
            QString outside;
            if (containedPath(key).isEmpty()) {
                outside = key;
            } else if (patch || !deletes) {
                const QStringList f = fields(ini.value(key).toString());
                if (f.size() == 5 && !f[4].isEmpty() && containedPath(f[4]).isEmpty())
                    outside = f[4];
            }
            if (!outside.isNull()) {
                qWarning() << "Product ini: path outside its directory in section" << section
                           << "key" << key << ":" << outside;
                emit message(
                    QObject::tr("Error: product ini section %1, key %2: the path %3 leads outside "
                                "its directory")
                        .arg(section, key, outside));
                ini.endGroup();
                return false;
            }
        }
        ini.endGroup();
    }
    return true;
}

void MakeDownloadReplaceListFunc::readDeleteLines(QSettings& ini, const QStringList& keys,
                                                  int& done, int total)
{
    for (const QString& key : keys) {
        ++done;
        emit progress(double(done) / total);
        if (!QFile::exists(m_InstallDir + QLatin1Char('/') + key))
            continue;
        const int code = ini.value(key).toInt(); // 0, a file, when not a number
        if (isAppliedDeleteCode(code))
            m_Lists->deletes.append(DeleteEntry{key, code == 2});
    }
}

void MakeDownloadReplaceListFunc::readCommandLines(QSettings& ini, const QString& section,
                                                   const QStringList& keys)
{
    QList<InstallCommand>& commands =
        section == s_PreInstallSection ? m_Lists->preInstall : m_Lists->postInstall;
    for (const QString& key : keys) {
        const QStringList value = ini.value(key).toStringList();
        qDebug() << "prepostinstall cmd" << key << "v" << value;
        if (value.isEmpty())
            continue;
        const QStringList systems = value[0].split(s_Separator);
        QStringList arguments;
        if (value.size() >= 2)
            arguments = value[1].split(s_Separator);
        const bool required = !(value.size() >= 3 && value[2] == QLatin1String("optional"));
        qDebug() << "--->" << key << "os list" << systems << "args" << arguments << "required"
                 << required;
        for (QString& argument : arguments)
            argument.replace(QLatin1String("__VLR_DIR__"), m_InstallDir);
        qDebug() << "replaced args: " << arguments;
        for (const QString& system : systems) {
            if (system.toLower() == QLatin1String("linux64"))
                commands.append(InstallCommand{key, arguments, required});
        }
    }
}

void MakeDownloadReplaceListFunc::readFileLines(QSettings& ini, const QString& section,
                                                const QStringList& keys,
                                                const QMultiHash<QString, PatchEntry>& patches,
                                                int& done, int total)
{
    for (const QString& key : keys) {
        ++done;
        emit progress(double(done) / total);
        const QStringList f = fields(ini.value(key).toString());
        if (f.size() != 2 && f.size() != 5) {
            emit message(invalidLineMessage(section));
            continue;
        }

        DownloadEntry download{section, key, f[0], toSize(f[1])};
        ReplaceEntry replace;
        replace.section = section;
        replace.name = key;
        if (f.size() == 5 && !f[4].isEmpty()) {
            replace.sha512 = f[2];
            replace.size = toSize(f[3]);
            replace.target = f[4];
        } else {
            // The download is the installed file itself.
            replace.sha512 = f[0];
            replace.size = toSize(f[1]);
        }
        m_InstalledPaths.append(containedPath(replace.targetPath()));

        const QString dest = m_InstallDir + QLatin1Char('/') + replace.targetPath();
        const bool exists = QFile::exists(dest);
        const bool hasPatches = patches.contains(replace.target);
        qDebug() << "CHECK PATCH" << replace.target
                 << (exists ? "dest exists" : "dest doesn't exist") << ";"
                 << (hasPatches ? "patches do contain" : "patches don't contain");

        if (exists) {
            bool patched = false;
            if (replace.hasTarget() && hasPatches) {
                // Most recently inserted first: a later line for the same target wins.
                const QList<PatchEntry> candidates = patches.values(replace.target);
                for (const PatchEntry& patch : candidates) {
                    if (m_FailedPatches.contains(patch)) {
                        // It failed in an earlier run of this session and would fail again.
                        qDebug() << "Skipping patch that failed before:" << patch.name << "for"
                                 << dest;
                        continue;
                    }
                    const bool match = checkFile(dest, patch.sourceSha512);
                    qDebug() << "Check Sig" << dest << patch.sourceSha512 << "=>" << match;
                    if (match) {
                        replace.patch = patch.name;
                        replace.patchSha512 = patch.sha512;
                        download = DownloadEntry{section, patch.name, patch.sha512, patch.size};
                        qDebug() << "Found patch for" << key << dest;
                        patched = true;
                        break;
                    }
                }
            }
            if (!patched && checkFile(dest, replace.sha512)) {
                m_UpToDate.insert(key, dest);
                if (m_RunKind == 1)
                    repairExecutableFlag(dest);
                if (m_RunKind == 0) {
                    // The new updater is assembled complete in the temporary directory.
                    const QString tmp = m_TempDir + QLatin1Char('/') + replace.targetPath();
                    const bool copied = copyReplacing(dest, tmp);
                    qDebug() << "Copying updater files:" << dest << "to" << tmp << copied;
                    if (copied)
                        m_CopiedToTemp.insert(tmp);
                    // The new updater would be started without it (on a full disk, say) and
                    // the run would end as a success.
                    else if (m_CopyFailure.isEmpty())
                        m_CopyFailure = QStringList{QObject::tr("Could not copy '%1' to '%2'").arg(dest, tmp),
                                                    DurableFiles::lackOfRoom(tmp, 0, QFileInfo(dest).size())};
                }
                continue;
            }
        }

        m_Lists->replaces.append(replace);
        const QString present = m_TempDir + QLatin1Char('/') + download.name;
        if (QFile::exists(present) && checkFile(present, download.sha512))
            continue; // left intact by an earlier session
        m_Lists->downloads.append(download);
        qDebug() << "Queueing download:" << key;
    }
}

void MakeDownloadReplaceListFunc::repairExecutableFlag(const QString& dest)
{
    // A run killed between writing a program and setting its flag leaves the right bytes
    // without it; no later run would replace the file, so the flag is set here.
    if (!FileReplaceTaskSpecification::isExecutableName(dest))
        return;
    const QFileInfo info(dest);
    if (info.isSymLink() || !info.isFile() || (info.permissions() & QFileDevice::ExeOwner))
        return;
    const bool repaired = QFile::setPermissions(dest, FileReplaceTaskSpecification::executablePermissions());
    qDebug() << "Repairing executable flag on" << dest << repaired;
}

bool MakeDownloadReplaceListFunc::isInTheWay(const QString& path, bool fileGoesThere) const
{
    const QFileInfo installed(m_InstallDir + QLatin1Char('/') + path);
    if (!installed.exists() && !installed.isSymLink())
        return false;
    const bool directory = installed.isDir() && !installed.isSymLink();
    return fileGoesThere ? directory : !directory;
}

void MakeDownloadReplaceListFunc::dropDeletesOfInstalledPaths()
{
    // Deletes run after the installation: one that names an installed file, or a directory
    // holding one, would undo the update it belongs to.
    QList<DeleteEntry> kept;
    for (const DeleteEntry& entry : qAsConst(m_Lists->deletes)) {
        const QString path = containedPath(entry.path);
        const QString prefix = path + QLatin1Char('/');
        QString installed;
        for (const QString& candidate : qAsConst(m_InstalledPaths)) {
            if (candidate == path || candidate.startsWith(prefix)) {
                installed = candidate;
                break;
            }
        }
        if (installed.isNull() || isInTheWay(path, installed == path)) {
            // A path in the way of the new layout (a directory where a file goes, a file where
            // a directory goes) is moved aside by the installation, which then drops the entry.
            kept.append(entry);
            continue;
        }
        qDebug() << "Not deleting" << entry.path << "- the release installs" << installed;
    }
    m_Lists->deletes = kept;
}

void MakeDownloadReplaceListFunc::copyUpToDateCommands()
{
    // A program that is not downloaded in this run is started from the temporary directory
    // all the same: take the verified installed file.
    QSet<QString> replaced;
    for (const ReplaceEntry& entry : qAsConst(m_Lists->replaces))
        replaced.insert(entry.name);
    QSet<QString> handled;
    const QList<InstallCommand> commands = m_Lists->preInstall + m_Lists->postInstall;
    for (const InstallCommand& command : commands) {
        if (handled.contains(command.command))
            continue;
        handled.insert(command.command);
        const auto installed = m_UpToDate.constFind(command.command);
        if (installed == m_UpToDate.constEnd() || replaced.contains(command.command))
            continue;
        const QString tmp = m_TempDir + QLatin1Char('/') + command.command;
        if (m_CopiedToTemp.contains(tmp))
            continue;
        const bool copied = copyReplacing(*installed, tmp);
        qDebug() << "Copying install command from the installation:" << *installed << "to" << tmp
                 << copied;
        if (copied)
            m_CopiedToTemp.insert(tmp);
    }
}
