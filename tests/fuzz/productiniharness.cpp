/*
 * Lays out a scratch tree in which a copy of the fixture installation and a temporary directory
 * sit under three nested levels, then runs MakeDownloadReplaceListFunc on one product ini under
 * each of two configurations and checks what it left behind. The constructor copies the fixture,
 * snapshots the installation, gathers every file content the temporary directory may hold and
 * builds one Configuration per run kind. Any set-up failure is kept in m_SetUpError, and check()
 * then returns it without running anything. Each runOnce() rebuilds the temporary directory,
 * writes the ini, seeds the lists with stale entries, runs the computation and applies the list,
 * installation, scratch and temp checks in that order, stopping at the first problem.
 */
#include "productiniharness.h"

#include "configuration.h"
#include "downloadreplacelists.h"
#include "makedownloadreplacelisttaskspecification.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace {

// Every entry, hidden and system ones included, but not . and ..; the copy, the snapshot, the
// scratch listing and the temp walk all use it, so none of them skips a hidden file.
const QDir::Filters s_Everything =
    QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;

// Recreates everything below from under to, stopping at the first directory or file that cannot be
// made; QFile::copy does not overwrite, so to must not already hold a copied name.
bool copyTree(const QString& from, const QString& to)
{
    if (!QDir().mkpath(to))
        return false;
    QDirIterator it(from, s_Everything, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        // From /f/install with source /f/install/lib/x, the target is to/lib/x.
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(source);
        const bool copied = it.fileInfo().isDir() ? QDir().mkpath(target)
                                                  : QFile::copy(source, target);
        if (!copied)
            return false;
    }
    return true;
}

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    // Empty both for an empty file and for one that cannot be opened.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Relative path -> what is there: link target, or kind and permissions (and a digest of the
// content for files).
QMap<QString, QString> snapshot(const QString& root)
{
    QMap<QString, QString> tree;
    QDirIterator it(root, s_Everything, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        QString what;
        if (info.isSymLink()) {
            what = QStringLiteral("link to ") + info.symLinkTarget();
        } else {
            // Permissions in hex, so a changed mode changes the entry even when the content stays
            // the same.
            what = QStringLiteral("%1 %2")
                       .arg(info.isDir() ? QStringLiteral("dir") : QStringLiteral("file"))
                       .arg(int(info.permissions()), 0, 16);
            if (info.isFile())
                what += QLatin1Char(' ')
                    + QString::fromLatin1(
                            QCryptographicHash::hash(contentOf(path), QCryptographicHash::Sha1)
                                .toHex());
        }
        // Keys are relative to root, so a snapshot taken at set-up compares with one taken of the
        // same directory after a run.
        tree.insert(QDir(root).relativeFilePath(path), what);
    }
    return tree;
}

// Reports only the first difference: the walk over before finds entries that are gone or changed,
// in key order, then the walk over after finds added ones; empty means the trees match.
QString describeTreeChange(const QMap<QString, QString>& before,
                           const QMap<QString, QString>& after)
{
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (!after.contains(it.key()))
            return it.key() + QStringLiteral(" is gone");
        if (after.value(it.key()) != it.value())
            return it.key() + QStringLiteral(" changed: ") + after.value(it.key());
    }
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (!before.contains(it.key()))
            return it.key() + QStringLiteral(" appeared");
    }
    return QString();
}

// Whether path, appended to a directory and "/" as the tasks do it, names something strictly
// below that directory: read as text, and read as a C string (up to the first NUL), which is how
// the patch engine receives its paths.
bool staysBelow(const QString& path)
{
    const auto below = [](const QString& p) {
        if (p.isEmpty() || p.startsWith(QLatin1Char('/')))
            return false; // the directory itself, or a path that other joins take as absolute
        // A made-up root stands for any directory. "a/../b" cleans to /base/b and passes; "../x"
        // cleans to /x and fails; "a/.." cleans to /base, which fails because the prefix needs the
        // trailing slash.
        const QString base = QStringLiteral("/base");
        return QDir::cleanPath(base + QLatin1Char('/') + p).startsWith(base + QLatin1Char('/'));
    };
    // The cut part is checked on its own: "..\0/a" passes as text, because "..\0" is no ".."
    // component, but its C string ".." climbs out; "\0x" cuts to an empty path and fails.
    const int nul = path.indexOf(QChar(0));
    return below(path) && (nul < 0 || below(path.left(nul)));
}

// Control characters and DEL become \xNN, so a NUL prints as \x00 and a newline from the ini
// cannot split the message.
QString quoted(const QString& text)
{
    QString out;
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return QLatin1Char('"') + out + QLatin1Char('"');
}

// A failed run must leave all five lists empty, and nothing else is checked then; a successful one
// must keep every listed path below its directory and download only what some replacement uses.
QString checkLists(bool ok, const DownloadReplaceLists& lists)
{
    if (!ok) {
        if (!lists.downloads.isEmpty() || !lists.replaces.isEmpty() || !lists.deletes.isEmpty()
            || !lists.preInstall.isEmpty() || !lists.postInstall.isEmpty())
            return QStringLiteral("failed, but the lists are not empty (%1 downloads, %2 "
                                  "replaces, %3 deletes, %4 + %5 commands)")
                .arg(lists.downloads.size())
                .arg(lists.replaces.size())
                .arg(lists.deletes.size())
                .arg(lists.preInstall.size())
                .arg(lists.postInstall.size());
        return QString();
    }
    // Install commands are left out: a release may start a program from anywhere.
    for (const DownloadEntry& d : lists.downloads) {
        if (!staysBelow(d.name))
            return QStringLiteral("download %1 leaves the temporary directory").arg(quoted(d.name));
        // Planned when a replacement of the same section names this download as its patch, or as
        // its file when it has no patch.
        bool planned = false;
        for (const ReplaceEntry& r : lists.replaces)
            planned = planned
                || (r.section == d.section && (r.hasPatch() ? r.patch : r.name) == d.name);
        if (!planned)
            return QStringLiteral("download %1 of section %2 serves no replacement")
                .arg(quoted(d.name), quoted(d.section));
    }
    for (const ReplaceEntry& r : lists.replaces) {
        if (!staysBelow(r.name) || (r.hasPatch() && !staysBelow(r.patch)))
            return QStringLiteral("replacement %1 (patch %2) leaves the temporary directory")
                .arg(quoted(r.name), quoted(r.patch));
        // The path the replacement writes into the installation is checked apart from its name and
        // patch.
        if (!staysBelow(r.targetPath()))
            return QStringLiteral("replacement target %1 leaves the installation directory")
                .arg(quoted(r.targetPath()));
    }
    for (const DeleteEntry& e : lists.deletes) {
        if (!staysBelow(e.path))
            return QStringLiteral("delete %1 leaves the installation directory").arg(quoted(e.path));
    }
    return QString();
}

} // namespace

ProductIniHarness::ProductIniHarness(const QString& fixtureDir, const QString& scratchParent)
    : m_Scratch((scratchParent.isEmpty() ? QDir::tempPath() : scratchParent)
                + QStringLiteral("/product_ini-XXXXXX")),
      m_Fixture(fixtureDir)
{
    // On an invalid scratch directory every path member stays empty, and check() only returns this
    // error.
    if (!m_Scratch.isValid()) {
        m_SetUpError = QStringLiteral("no scratch directory: ") + m_Scratch.errorString();
        return;
    }
    m_ConfigDir = m_Scratch.filePath(QStringLiteral("config"));
    // Install and temp sit under a, a/b and a/b/c, so a path climbing up to four levels out of
    // either one still lands inside the scratch directory, where checkScratchTree() sees it.
    m_Levels = QStringList{m_Scratch.filePath(QStringLiteral("a")),
                           m_Scratch.filePath(QStringLiteral("a/b")),
                           m_Scratch.filePath(QStringLiteral("a/b/c"))};
    m_InstallDir = m_Levels.last() + QStringLiteral("/install");
    m_TempDir = m_Levels.last() + QStringLiteral("/temp");
    // Process-wide: the variable also holds for every later run and for anything else started in
    // this process.
    qputenv("VLR_CONFIG_DIR", m_ConfigDir.toUtf8());

    const QString fixtureInstall = m_Fixture + QStringLiteral("/install");
    // The applink symlink is made here rather than copied, and the snapshot records its target, so
    // a run that replaces it shows as an installation change.
    if (!QDir().mkpath(m_ConfigDir) || !QDir().mkpath(m_TempDir)
        || !copyTree(fixtureInstall, m_InstallDir)
        || !QFile::link(QStringLiteral("app"), m_InstallDir + QStringLiteral("/applink"))) {
        m_SetUpError = QStringLiteral("cannot lay out the installation from ") + fixtureInstall;
        return;
    }
    m_InstallTree = snapshot(m_InstallDir);
    if (!m_InstallTree.contains(QStringLiteral("app"))) {
        m_SetUpError = QStringLiteral("the fixture has no installed app: ") + fixtureInstall;
        return;
    }
    // An installed file copied into temp, or a fixture leftover, keeps temp acceptable after a
    // run; bytes found in neither fail checkTempTree().
    for (const QString& root : {m_InstallDir, m_Fixture + QStringLiteral("/temp")}) {
        QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            m_AllowedTempContents.insert(contentOf(it.next()));
    }

    // An updater run (kind 0) and a client run (kind 1); the loop requires each to parse to the
    // kind of its index, so m_Configs[runKind] always matches the kind runOnce() gets.
    const QStringList args[2] = {
        {"update", "update_linux_amd64", "100"},
        {"update", "--clientupdate", "client_linux_amd64", "100", "1.0"},
    };
    for (int kind = 0; kind < 2; ++kind) {
        m_Configs[kind] = std::make_unique<Configuration>();
        if (!m_Configs[kind]->parseCommandLineOptions(args[kind])
            || m_Configs[kind]->runKind() != kind
            || !m_Configs[kind]->initalizeStart(m_TempDir, m_InstallDir)) {
            m_SetUpError = QStringLiteral("no configuration for run kind %1").arg(kind);
            return;
        }
    }
}

// Defined here, where Configuration is a complete type, since std::unique_ptr must be able to
// delete it.
ProductIniHarness::~ProductIniHarness() = default;

QString ProductIniHarness::check(const QByteArray& ini)
{
    if (!m_SetUpError.isEmpty())
        return m_SetUpError;
    // The updater run goes first; once it breaks a check, the client run is skipped.
    for (int kind = 0; kind < 2; ++kind) {
        const QString problem = runOnce(kind, ini);
        if (!problem.isEmpty())
            return (kind == 0 ? QStringLiteral("updater run: ") : QStringLiteral("client run: "))
                + problem;
    }
    return QString();
}

QString ProductIniHarness::runOnce(int runKind, const QByteArray& ini)
{
    // Rebuilt from the fixture before every run, so both run kinds start from the same leftovers
    // and nothing one ini leaves behind reaches the next input.
    if (!QDir(m_TempDir).removeRecursively()
        || !copyTree(m_Fixture + QStringLiteral("/temp"), m_TempDir))
        return QStringLiteral("cannot lay out the temporary directory");
    const QString iniPath = MakeDownloadReplaceListFunc::productIniPath(runKind, m_TempDir);
    QFile file(iniPath);
    // QSettings keeps files it has read and reads one again only when its size or time
    // changed: every product ini gets a modification time of its own.
    if (!file.open(QIODevice::WriteOnly) || file.write(ini) != ini.size() || !file.flush()
        || !file.setFileTime(QDateTime::fromMSecsSinceEpoch(946684800000LL + ++m_Writes),
                             QFileDevice::FileModificationTime))
        return QStringLiteral("cannot write ") + iniPath;
    file.close();

    // Leftovers of an earlier computation must not survive.
    const DownloadEntry staleDownload{"stale", "stale", "", 1};
    ReplaceEntry staleReplace;
    staleReplace.name = QStringLiteral("stale");
    const DeleteEntry staleDelete{"stale", true};
    const InstallCommand staleCommand{"stale", {}, true};
    // Each list holds one stale entry; the run must drop it whether it succeeds or fails.
    auto lists = std::make_shared<DownloadReplaceLists>();
    lists->downloads = {staleDownload};
    lists->replaces = {staleReplace};
    lists->deletes = {staleDelete};
    lists->preInstall = {staleCommand};
    lists->postInstall = {staleCommand};

    // func gets the shared lists, which are checked after run() returns.
    MakeDownloadReplaceListFunc func(m_Configs[runKind].get(), lists);
    const bool ok = func.run();

    if (lists->downloads.contains(staleDownload) || lists->replaces.contains(staleReplace)
        || lists->deletes.contains(staleDelete) || lists->preInstall.contains(staleCommand)
        || lists->postInstall.contains(staleCommand))
        return QStringLiteral("an entry from before the run is still in the lists");
    QString problem = checkLists(ok, *lists);
    if (problem.isEmpty()) {
        // The installation is never rebuilt between runs, so after every run it must still match
        // the snapshot taken at set-up.
        const QString changed = describeTreeChange(m_InstallTree, snapshot(m_InstallDir));
        if (!changed.isEmpty())
            problem = QStringLiteral("the installation changed: ") + changed;
    }
    if (problem.isEmpty())
        problem = checkScratchTree();
    if (problem.isEmpty())
        problem = checkTempTree(iniPath, ini);
    return problem;
}

// Compares each level's entries exactly: the root holds only a and config, each level only the
// next one, the last only install and temp, and config nothing at all.
QString ProductIniHarness::checkScratchTree() const
{
    const auto entries = [](const QString& dir) {
        QStringList names = QDir(dir).entryList(s_Everything);
        // Sorted so listing order cannot matter; every expected list is already in sorted order.
        names.sort();
        return names;
    };
    const QStringList levelBelow{QStringLiteral("b"), QStringLiteral("c")};
    const QList<QPair<QString, QStringList>> expected{
        {m_Scratch.path(), {QStringLiteral("a"), QStringLiteral("config")}},
        {m_Levels[0], {levelBelow[0]}},
        {m_Levels[1], {levelBelow[1]}},
        {m_Levels[2], {QStringLiteral("install"), QStringLiteral("temp")}},
        {m_ConfigDir, {}},
    };
    for (const auto& level : expected) {
        const QStringList found = entries(level.first);
        if (found != level.second)
            return QStringLiteral("something was written outside the temporary directory: %1 "
                                  "holds %2")
                .arg(level.first, found.join(QStringLiteral(", ")));
    }
    return QString();
}

// A link fails at once and directories pass; a file passes only when its content is allowed or it
// is the product ini still holding exactly the bytes written.
QString ProductIniHarness::checkTempTree(const QString& iniPath, const QByteArray& ini) const
{
    QDirIterator it(m_TempDir, s_Everything, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // Checked before isDir(), since a link to a directory also counts as a directory.
        if (info.isSymLink())
            return QStringLiteral("a link appeared in the temporary directory: ") + path;
        if (info.isDir())
            continue;
        // An unreadable file reads as empty, which passes only if some allowed file is empty.
        const QByteArray content = contentOf(path);
        if (m_AllowedTempContents.contains(content) || (path == iniPath && content == ini))
            continue;
        return QStringLiteral("%1 in the temporary directory is no copy of an installed file")
            .arg(path);
    }
    return QString();
}
