// Installing files in a client run: one replacement (copy, unpack, patch, digest check,
// permissions) and the replace list (directories, paths in the way, rollback of everything).
#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "failedpatchlist.h"
#include "filereplacelisttaskspecification.h"
#include "filereplacetaskspecification.h"
#include "installjournal.h"
#include "installtestutil.h"
#include "rollback.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <memory>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace installtest;

namespace {

// The replace list with its subtasks in view.
class ListProbe : public FileReplaceListTaskSpecification
{
public:
    using FileReplaceListTaskSpecification::FileReplaceListTaskSpecification;
    QList<TaskSpecification*> tasks() const { return subTasks(); }
};

// Reads the path a directory task was given.
struct PathPeek : FastFileOpTaskSpecification
{
    static QString of(const FastFileOpTaskSpecification* task) { return task->*(&PathPeek::m_Path); }
};

// How a replacement produces its file.
enum class Kind { COPY, LZMA2, GZIP, PATCH };
// What is wrong with the release material, or (NO_BACKUP) with the journal's directory: the
// installed file cannot be kept there.
enum class Fault { NONE, WRONG_DIGEST, CORRUPT, NO_BACKUP };

} // namespace

Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(Fault)

class TestFileReplace : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void replaces_data();
    void replaces();
    void leavesOtherFilesTemporaries();
    void failureLeavesFileAsBefore_data();
    void failureLeavesFileAsBefore();
    void undoWithoutRoomIsLeftToTheList();
    void executableBits_data();
    void executableBits();

    void listCreatesDirectoriesFirst_data();
    void listCreatesDirectoriesFirst();
    void listFailureLeavesInstallationAsBefore_data();
    void listFailureLeavesInstallationAsBefore();
    void pathInTheWay_data();
    void pathInTheWay();
    void listResetRollsBack();

private:
    QString temp(const QString& rel) const { return m_Dir->path() + "/temp/" + rel; }
    QString install(const QString& rel = QString()) const
    {
        return m_Dir->path() + "/install" + (rel.isEmpty() ? QString() : "/" + rel);
    }
    // Puts the release material for `target` into the temporary directory and returns its
    // entry. The installed file, if any, is the caller's business.
    ReplaceEntry stage(Kind kind, const QString& target, Fault fault);
    // A 2-field entry whose download holds data.
    ReplaceEntry stageCopy(const QString& name, const QByteArray& data);

    std::unique_ptr<QTemporaryDir> m_Dir;
    std::unique_ptr<Configuration> m_Config;
    const QByteArray m_Old = fixture("old_elf64_x64.so");
    const QByteArray m_New = fixture("new_elf64_x64.so");
};

void TestFileReplace::init()
{
    m_Dir = std::make_unique<QTemporaryDir>();
    QVERIFY2(m_Dir->isValid(), qPrintable(m_Dir->errorString()));
    QVERIFY(QDir().mkpath(temp(QString())));
    QVERIFY(QDir().mkpath(install()));
    m_Config = std::make_unique<Configuration>();
    QVERIFY(m_Config->initalizeStart(temp(QString()).chopped(1), install()));
    QVERIFY(!m_Old.isEmpty() && !m_New.isEmpty());
}

void TestFileReplace::cleanup()
{
    QThreadPool::globalInstance()->waitForDone();
    m_Config.reset();
    m_Dir.reset();
}

ReplaceEntry TestFileReplace::stage(Kind kind, const QString& target, Fault fault)
{
    ReplaceEntry entry;
    entry.section = "files";
    entry.sha512 = sha512(fault == Fault::WRONG_DIGEST ? QByteArray("other") : m_New);
    entry.size = quint64(m_New.size());
    QByteArray download;
    switch (kind) {
    case Kind::COPY:
        entry.name = target;
        download = m_New;
        break;
    case Kind::LZMA2:
        entry.name = target + "._lzma2_";
        entry.target = target;
        download = lzma2Packed(m_New);
        if (fault == Fault::CORRUPT)
            download[download.size() / 2] = char(download[download.size() / 2] ^ 0x5a);
        break;
    case Kind::GZIP:
        entry.name = target + ".gz";
        entry.target = target;
        download = gzipped(m_New);
        if (fault == Fault::CORRUPT)
            download.truncate(download.size() / 2);
        break;
    case Kind::PATCH: {
        entry.name = target + "._lzma2_";
        entry.target = target;
        entry.patch = target + ".1_patch_";
        const QByteArray patch = ensemblePatch(m_Old, m_New);
        // A corrupt patch is one made for another installed file.
        const QByteArray other = ensemblePatch(m_New, m_Old);
        entry.patchSha512 = sha512(fault == Fault::CORRUPT ? other : patch);
        if (!writeFile(temp(entry.patch), fault == Fault::CORRUPT ? other : patch))
            qWarning() << "could not write the patch";
        return entry;
    }
    }
    if (download.isEmpty() || !writeFile(temp(entry.name), download))
        qWarning() << "could not stage" << entry.name;
    return entry;
}

ReplaceEntry TestFileReplace::stageCopy(const QString& name, const QByteArray& data)
{
    ReplaceEntry entry;
    entry.section = "files";
    entry.name = name;
    entry.sha512 = sha512(data);
    entry.size = quint64(data.size());
    if (!writeFile(temp(name), data))
        qWarning() << "could not stage" << name;
    return entry;
}

void TestFileReplace::replaces_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<bool>("existed");

    QTest::newRow("copy, new file") << Kind::COPY << false;
    // Used to fail at the copy step for ever: the copy refuses an existing target.
    QTest::newRow("copy over an installed file") << Kind::COPY << true;
    QTest::newRow("lzma2, new file") << Kind::LZMA2 << false;
    QTest::newRow("lzma2 over an installed file") << Kind::LZMA2 << true;
    QTest::newRow("gzip, new file") << Kind::GZIP << false;
    QTest::newRow("gzip over an installed file") << Kind::GZIP << true;
    QTest::newRow("patch") << Kind::PATCH << true;
}

void TestFileReplace::replaces()
{
    QFETCH(Kind, kind);
    QFETCH(bool, existed);
    const ReplaceEntry entry = stage(kind, "bin/tool", Fault::NONE);
    const QString dest = install("bin/tool");
    QVERIFY(existed ? writeFile(dest, m_Old, 0750) : QDir().mkpath(install("bin")));
    // A download of its own in the same release: the old file is never kept in the temporary
    // directory, where "x_old" would take its place.
    QVERIFY(writeFile(temp("bin/tool_old"), "a download of its own", 0600));
    const QStringList tempBefore = picture(temp(QString()));
    const QStringList before = picture(install());
    // The engine's temporary file, left beside the target by a run killed before its rename.
    const QString leftover = install("bin/tool.velpatch-a1B2c3D4.tmp");
    QVERIFY(writeFile(leftover, "half", 0644));

    RollbackDataList parentJournal;
    FileReplaceTaskSpecification task(entry, &parentJournal, m_Config.get(), nullptr, 1.0);
    const QStringList messages = runTask(task);

    QVERIFY2(task.state() == TaskSpecification::FINISHED, qPrintable(messages.join('\n')));
    QVERIFY(!QFileInfo::exists(leftover));
    QCOMPARE(messages.value(0), QString("add/replace %1").arg(entry.name));
    QCOMPARE(readFile(dest), m_New);
    const QString kept = InstallJournal(install()).keptPath("bin/tool");
    if (existed) {
        // A file written afresh keeps the permission bits of the one it replaced; the old one
        // stays under its second name, beside the installation, not in the temporary directory.
        QCOMPARE(QString::number(modeOf(dest), 8), QString("750"));
        QCOMPARE(readFile(kept), m_Old);
        QCOMPARE(QString::number(modeOf(kept), 8), QString("750"));
    } else {
        QVERIFY(!QFileInfo::exists(kept));
    }
    QCOMPARE(picture(temp(QString())), tempBefore);
    QCOMPARE(task.progress(), 1.0);
    QVERIFY(!QFileInfo::exists(temp(FailedPatchList::fileName())));

    // The journal handed up is complete: undoing it gives back the installation as it was.
    QVERIFY(!parentJournal.isEmpty());
    QVERIFY(parentJournal.rollback(nullptr));
    QVERIFY(!InstallJournal(install()).holdsKeptFiles());
    QCOMPARE(pictureWithoutJournal(install()), before);
}

// Only the engine's temporary files of the replaced file itself go: a name with wildcard
// characters must not reach those of its neighbours.
void TestFileReplace::leavesOtherFilesTemporaries()
{
    const ReplaceEntry entry = stage(Kind::LZMA2, "bin/t*", Fault::NONE);
    QVERIFY(QDir().mkpath(install("bin")));
    const QString own = install("bin/t*.velpatch-a1B2c3D4.tmp");
    const QStringList others{install("bin/tool.velpatch-a1B2c3D4.tmp"), install("bin/t*.velpatch-a1B2.tmp"),
                             install("bin/t*.velpatch-a1B2c3D4.tmp.keep")};
    for (const QString& path : others + QStringList{own})
        QVERIFY(writeFile(path, "half", 0644));

    RollbackDataList parentJournal;
    FileReplaceTaskSpecification task(entry, &parentJournal, m_Config.get(), nullptr, 1.0);
    const QStringList messages = runTask(task);

    QVERIFY2(task.state() == TaskSpecification::FINISHED, qPrintable(messages.join('\n')));
    QCOMPARE(readFile(install("bin/t*")), m_New);
    QVERIFY(!QFileInfo::exists(own));
    for (const QString& path : others)
        QVERIFY2(QFileInfo::exists(path), qPrintable(path));
}

void TestFileReplace::failureLeavesFileAsBefore_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<bool>("existed");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("text"); // start of the message that names the file

    QTest::newRow("wrong digest, new file")
        << Kind::COPY << false << Fault::WRONG_DIGEST << "Signature check failed for";
    QTest::newRow("wrong digest, overwritten file")
        << Kind::COPY << true << Fault::WRONG_DIGEST << "Signature check failed for";
    QTest::newRow("corrupt container over an installed file")
        << Kind::LZMA2 << true << Fault::CORRUPT << "Could not unpack";
    // The gzip unpack truncates its target before it finds the damage.
    QTest::newRow("truncated gzip over an installed file")
        << Kind::GZIP << true << Fault::CORRUPT << "Could not unzip";
    QTest::newRow("truncated gzip, new file")
        << Kind::GZIP << false << Fault::CORRUPT << "Could not unzip";
    QTest::newRow("patch does not apply")
        << Kind::PATCH << true << Fault::CORRUPT << "Could not patch";
    QTest::newRow("patch gives the wrong digest")
        << Kind::PATCH << true << Fault::WRONG_DIGEST << "Signature check failed for";
    // Not the patch's fault: it must not be passed over next time.
    QTest::newRow("installed file cannot be kept for the patch")
        << Kind::PATCH << true << Fault::NO_BACKUP << "Could not keep the installed";
}

void TestFileReplace::failureLeavesFileAsBefore()
{
    QFETCH(Kind, kind);
    QFETCH(bool, existed);
    QFETCH(Fault, fault);
    QFETCH(QString, text);
    const ReplaceEntry entry = stage(kind, "bin/tool", fault);
    QVERIFY(existed ? writeFile(install("bin/tool"), m_Old, 0750) : QDir().mkpath(install("bin")));
    if (fault == Fault::NO_BACKUP)
        QVERIFY(writeFile(InstallJournal(install()).keptPath("bin/tool/in the way"), "x"));
    const QStringList before = pictureWithoutJournal(install());

    RollbackDataList parentJournal;
    FileReplaceTaskSpecification task(entry, &parentJournal, m_Config.get(), nullptr, 1.0);
    const QStringList messages = runTask(task);

    QCOMPARE(task.state(), TaskSpecification::FAILED);
    QCOMPARE(pictureWithoutJournal(install()), before);
    if (fault != Fault::NO_BACKUP)
        QVERIFY(!InstallJournal(install()).holdsKeptFiles());
    QVERIFY(parentJournal.isEmpty());
    bool named = false;
    for (const QString& m : messages)
        named = named || (m.startsWith(text) && m.contains("bin/tool"));
    QVERIFY2(named, qPrintable(messages.join('\n')));

    // A patch that does not apply, or gives the wrong file, is recorded for the next run.
    FailedPatchList failed(temp(QString()));
    QVERIFY(failed.load());
    if (kind == Kind::PATCH && fault != Fault::NO_BACKUP) {
        QCOMPARE(failed.entries().size(), 1);
        QVERIFY(failed.contains(FailedPatchList::Entry{entry.section, entry.target, entry.patch,
                                                       sha512(readFile(temp(entry.patch)))}));
    } else {
        QVERIFY(failed.entries().isEmpty());
    }
}

// Regression: on a full disk, a replacement that failed while another one held the room its
// undo needed lost the installed file (its kept copy had to be copied back). The old file is
// kept under a second name now, and the undo is one rename: it needs no room and is done at
// once, even with every byte taken.
void TestFileReplace::undoWithoutRoomIsLeftToTheList()
{
    if (::geteuid() != 0)
        QSKIP("Mounting a small tmpfs needs root");
    const QByteArray dir = QFile::encodeName(install());
    if (::mount("tmpfs", dir.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1024k") != 0)
        QSKIP("Cannot mount a tmpfs here");
    struct Unmount
    {
        QByteArray dir;
        ~Unmount() { ::umount2(dir.constData(), MNT_DETACH); }
    } unmount{dir};
    const ReplaceEntry entry = stage(Kind::GZIP, "bin/tool", Fault::NONE);
    QVERIFY(writeFile(install("bin/tool"), m_Old, 0750));
    const QStringList before = picture(install());
    // The list's journal: a directory it made, before any replacement.
    RollbackDataList parentJournal;
    QVERIFY(QDir().mkdir(install("made")));
    parentJournal.append(RollbackData(RollbackData::DIR_CREATE, install("made")));

    // Holds the only pool thread, so that the unpack starts after the room is taken.
    QThreadPool* pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    pool->setMaxThreadCount(1);
    QSemaphore go;
    pool->start([&go] { go.acquire(); });

    FileReplaceTaskSpecification task(entry, &parentJournal, m_Config.get(), nullptr, 1.0);
    QStringList messages;
    connect(&task, &TaskSpecification::message, this, [&messages](const QString& m) { messages << m; });
    task.execute();
    // Another replacement's new file, journalled already, takes all the room but a page: too
    // little for the new file or a copy of the old one.
    struct statvfs fs;
    QVERIFY(::statvfs(dir.constData(), &fs) == 0);
    const QString other = install("other.bin");
    const int fd = ::open(QFile::encodeName(other).constData(), O_WRONLY | O_CREAT, 0644);
    QVERIFY(fd >= 0);
    const bool taken = ::posix_fallocate(fd, 0, off_t(fs.f_bavail * fs.f_frsize) - 4096) == 0;
    ::close(fd);
    parentJournal.append(RollbackData(RollbackData::FILE_CREATE, other));
    go.release();
    QVERIFY(taken);
    QVERIFY(QTest::qWaitFor([&] { return task.state() >= TaskSpecification::FINISHED; }, 120000));
    pool->setMaxThreadCount(threads);

    QCOMPARE(task.state(), TaskSpecification::FAILED);
    QVERIFY2(!messages.join('\n').contains("warning: rollback"), qPrintable(messages.join('\n')));
    QCOMPARE(readFile(install("bin/tool")), m_Old);
    QCOMPARE(parentJournal.size(), 2);

    QVERIFY(parentJournal.rollback(nullptr));
    QCOMPARE(pictureWithoutJournal(install()), before);
}

void TestFileReplace::executableBits_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("before");   // mode of the installed file; -1: none
    QTest::addColumn<int>("expected"); // mode after the replacement

    QTest::newRow("client program") << "vlrclient_linux_amd64" << -1 << 0755;
    QTest::newRow("library so.5") << "lib/libx.so.5" << -1 << 0755;
    QTest::newRow("library so.1.2 is no match") << "lib/libx.so.1.2" << -1 << 0644;
    QTest::newRow("text file") << "readme.txt" << -1 << 0644;
    QTest::newRow("script outside the lists keeps its bits") << "scripts/helper.sh" << 0750 << 0750;
    // Never writable for everyone, whatever it was before.
    QTest::newRow("world-writable updater") << "update" << 0777 << 0755;
    QTest::newRow("library closed to others") << "lib/libx.so" << 0700 << 0755;
}

void TestFileReplace::executableBits()
{
    QFETCH(QString, target);
    QFETCH(int, before);
    QFETCH(int, expected);
    const ReplaceEntry entry = stageCopy(target, "new content");
    const QString dest = install(target);
    QVERIFY(before >= 0 ? writeFile(dest, "old content", before)
                        : QDir().mkpath(QFileInfo(dest).path()));

    FileReplaceTaskSpecification task(entry, nullptr, m_Config.get(), nullptr, 1.0);
    const QStringList messages = runTask(task);

    QVERIFY2(task.state() == TaskSpecification::FINISHED, qPrintable(messages.join('\n')));
    QCOMPARE(QString::number(modeOf(dest), 8), QString::number(expected, 8));
    QCOMPARE(messages.contains(QString("Set executable flag on %1").arg(dest)), expected == 0755);
}

void TestFileReplace::listCreatesDirectoriesFirst_data()
{
    QTest::addColumn<QStringList>("targets");
    QTest::addColumn<QStringList>("dirs"); // expected directory tasks, in order

    QTest::newRow("missing directories")
        << QStringList{"x/f3", "a/b/c/f1", "a/b/f2", "top.txt", "x/f4"}
        << QStringList{"a/b", "a/b/c", "x"};
    QTest::newRow("none missing") << QStringList{"top.txt", "second.txt"} << QStringList{};
}

void TestFileReplace::listCreatesDirectoriesFirst()
{
    QFETCH(QStringList, targets);
    QFETCH(QStringList, dirs);
    QList<ReplaceEntry> replaces;
    for (const QString& target : qAsConst(targets))
        replaces << stageCopy(target, target.toUtf8());
    QList<DeleteEntry> deletes;

    ListProbe list(&replaces, &deletes, m_Config.get(), nullptr, 0.4);
    const QStringList messages = runTask(list);

    QVERIFY2(list.state() == TaskSpecification::FINISHED, qPrintable(messages.join('\n')));
    QCOMPARE(messages.value(0), QString("Starting file updates"));
    for (const QString& target : qAsConst(targets))
        QCOMPARE(readFile(install(target)), target.toUtf8());
    const QList<TaskSpecification*> tasks = list.tasks();
    QCOMPARE(tasks.size(), dirs.size() + targets.size());
    for (int i = 0; i < dirs.size(); ++i) {
        auto* dirTask = qobject_cast<DirCreateTaskSpecification*>(tasks[i]);
        QVERIFY(dirTask);
        QCOMPARE(PathPeek::of(dirTask), install(dirs[i]));
        QCOMPARE(dirTask->weight(), 0.1 / dirs.size());
    }
    const qreal share = (dirs.isEmpty() ? 1.0 : 0.9) / targets.size();
    for (int i = dirs.size(); i < tasks.size(); ++i) {
        QVERIFY(qobject_cast<FileReplaceTaskSpecification*>(tasks[i]));
        QCOMPARE(tasks[i]->weight(), share);
    }
    QCOMPARE(list.progress(), 0.4);
}

void TestFileReplace::listFailureLeavesInstallationAsBefore_data()
{
    QTest::addColumn<QString>("bad");   // the failing part of the release
    QTest::addColumn<QString>("named"); // what the messages must name
    QTest::addColumn<bool>("started");  // work was done and is rolled back

    QTest::newRow("patch does not apply") << "patch" << "lib/p.so" << true;
    QTest::newRow("corrupt container") << "container" << "lib/c.so" << true;
    QTest::newRow("wrong digest in a new directory") << "digest" << "bad/dir/w.txt" << true;
    QTest::newRow("directory cannot be created") << "dir" << "long/" << true;
    QTest::newRow("file in the way") << "blocker" << "install/blocker" << false;
}

void TestFileReplace::listFailureLeavesInstallationAsBefore()
{
    QFETCH(QString, bad);
    QFETCH(QString, named);
    QFETCH(bool, started);
    QVERIFY(writeFile(install("keep.bin"), m_Old, 0750));
    QVERIFY(writeFile(install("lib/c.so"), m_Old, 0755));
    QVERIFY(writeFile(install("lib/p.so"), "not the old file", 0755));
    QVERIFY(writeFile(install("blocker"), "a file", 0644));

    // Two good replacements first: at least one of them is done when the bad one fails.
    QList<ReplaceEntry> replaces{stageCopy("new/dir/a.txt", "a"), stageCopy("keep.bin", m_New)};
    if (bad == "patch")
        replaces << stage(Kind::PATCH, "lib/p.so", Fault::NONE);
    else if (bad == "container")
        replaces << stage(Kind::LZMA2, "lib/c.so", Fault::CORRUPT);
    else if (bad == "digest")
        replaces << stage(Kind::COPY, "bad/dir/w.txt", Fault::WRONG_DIGEST);
    else if (bad == "dir") { // a name too long for the file system stops even root
        replaces << stage(Kind::GZIP, "f", Fault::NONE);
        replaces.last().target = "long/" + QString(300, 'n') + "/f";
    }
    else
        replaces << stageCopy("blocker/f", "f");
    QList<DeleteEntry> deletes{{"blocker/f", false}};
    const QStringList before = picture(install());

    FileReplaceListTaskSpecification list(&replaces, &deletes, m_Config.get(), nullptr, 0.4);
    const QStringList messages = runTask(list);

    QCOMPARE(list.state(), TaskSpecification::FAILED);
    QCOMPARE(picture(install()), before);
    QVERIFY2(messages.join('\n').contains(named), qPrintable(messages.join('\n')));
    QCOMPARE(messages.contains("rolling back file updates"), started);
    QVERIFY(!messages.join('\n').contains("warning: rollback"));
}

void TestFileReplace::pathInTheWay_data()
{
    QTest::addColumn<bool>("fileInTheWay"); // else a directory where the file goes
    QTest::addColumn<int>("deleteEntry");   // 0: none, 1: file entry, 2: directory entry
    QTest::addColumn<bool>("laterFailure");
    QTest::addColumn<bool>("succeeds");

    QTest::newRow("file to directory, deleted") << true << 1 << false << true;
    QTest::newRow("file to directory, not deleted") << true << 0 << false << false;
    QTest::newRow("file to directory, undone") << true << 1 << true << false;
    QTest::newRow("directory to file, deleted") << false << 2 << false << true;
    QTest::newRow("directory to file, not deleted") << false << 0 << false << false;
    // A file entry would not remove what the directory holds.
    QTest::newRow("directory to file, file entry only") << false << 1 << false << false;
    QTest::newRow("directory to file, undone") << false << 2 << true << false;
}

void TestFileReplace::pathInTheWay()
{
    QFETCH(bool, fileInTheWay);
    QFETCH(int, deleteEntry);
    QFETCH(bool, laterFailure);
    QFETCH(bool, succeeds);
    QList<ReplaceEntry> replaces;
    if (fileInTheWay) {
        QVERIFY(writeFile(install("plugins"), "old plugin file", 0640));
        replaces << stageCopy("plugins/p.dat", "new plugin");
    } else {
        QVERIFY(writeFile(install("plugins/old.txt"), "old", 0640));
        replaces << stageCopy("plugins", "new plugins file");
    }
    if (laterFailure)
        replaces << stage(Kind::COPY, "zzz.txt", Fault::WRONG_DIGEST);
    QList<DeleteEntry> deletes{{"other", false}};
    if (deleteEntry)
        deletes << DeleteEntry{"plugins", deleteEntry == 2};
    const QList<DeleteEntry> deletesBefore = deletes;
    const QStringList before = picture(install());

    FileReplaceListTaskSpecification list(&replaces, &deletes, m_Config.get(), nullptr, 0.4);
    const QStringList messages = runTask(list);

    if (!succeeds) {
        QCOMPARE(list.state(), TaskSpecification::FAILED);
        QCOMPARE(picture(install()), before);
        QVERIFY(deletes == deletesBefore);
        if (!laterFailure)
            QVERIFY2(messages.join('\n').contains(install("plugins")), qPrintable(messages.join('\n')));
        return;
    }
    QVERIFY2(list.state() == TaskSpecification::FINISHED, qPrintable(messages.join('\n')));
    const QStringList expected = fileInTheWay
        ? QStringList{"dir plugins 755", "file plugins/p.dat 644 " + sha512("new plugin").left(16)}
        : QStringList{"file plugins 644 " + sha512("new plugins file").left(16)};
    // The path moved aside stays in the committed journal's directory until the delete list ends it.
    QCOMPARE(pictureWithoutJournal(install()), expected);
    QList<InstallJournal::Record> records;
    QCOMPARE(InstallJournal(install()).read(&records), InstallJournal::ReadResult::OK);
    QCOMPARE(records.last().kind, InstallJournal::Record::COMMITTED);
    // Done here: the delete list must not remove what now stands at that path.
    QVERIFY(deletes == (QList<DeleteEntry>{{"other", false}}));
}

void TestFileReplace::listResetRollsBack()
{
    QVERIFY(writeFile(install("keep.bin"), m_Old, 0750));
    QList<ReplaceEntry> replaces{stageCopy("new/dir/a.txt", "a"), stage(Kind::LZMA2, "keep.bin", Fault::NONE)};
    QList<DeleteEntry> deletes;
    const QStringList before = picture(install());

    FileReplaceListTaskSpecification list(&replaces, &deletes, m_Config.get(), nullptr, 0.4);
    runTask(list);
    QCOMPARE(list.state(), TaskSpecification::FINISHED);
    QVERIFY(picture(install()) != before);

    list.reset();
    QCOMPARE(list.state(), TaskSpecification::IDLE);
    QCOMPARE(picture(install()), before);
}

QTEST_GUILESS_MAIN(TestFileReplace)
#include "tst_filereplace.moc"
