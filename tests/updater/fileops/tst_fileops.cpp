/*
 * Tests the directory-create, copy, rename, single-delete and delete-list tasks against real
 * files. init gives every test function and every data row a fresh temporary directory, and
 * makeTree fills it from short spec lines. A task is then built on paths inside that directory and
 * executed, and the outcome is judged by the task state, the messages gathered through
 * collectMessages, the rollback journal and what is left on disk. Copy and delete-list tasks are
 * awaited with waitEnded; directory-create, rename and single-delete tasks are checked right after
 * execute() returns. cleanup waits for the global thread pool before the directory is removed, so
 * no pooled work still touches it.
 */
#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "downloadreplacelists.h"
#include "filecopytaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filedeletetaskspecification.h"
#include "filerenametaskspecification.h"
#include "fileopstestutil.h"
#include "rollback.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <algorithm>
#include <memory>

// Every test works in a fresh directory: "inst" stands for the installation directory,
// "outside" for anything beside it that a deletion must never reach.
class TestFileOps : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void dirCreate_data();
    void dirCreate();
    void dirCreateFailureKeepsOuterDirsJournalled();

    void copy_data();
    void copy();

    void renameJournalsAndRollsBack();
    void renameCreatesMissingDirectory();
    void renameFailure();

    void deleteOne_data();
    void deleteOne();

    void deleteListBuildsAtStart();
    void deleteListEmptyFinishesAtOnce();
    void deleteListStaysInsideInstallation_data();
    void deleteListStaysInsideInstallation();
    void deleteListWithRelativeInstallDir();

private:
    // Every file name the tests hand to a task goes through here, so tasks only ever see paths
    // under the test directory.
    QString path(const QString& relative) const { return m_Dir->path() + "/" + relative; }
    // QFileInfo::exists follows symlinks, so a link whose target is gone counts as missing; that
    // is why some checks also ask isSymLink().
    bool exists(const QString& relative) const { return QFileInfo(path(relative)).exists(); }
    // Builds a tree from lines "d:dir", "f:file" (content "x") and "l:link>target" (target
    // relative to the test directory, or absolute).
    bool makeTree(const QStringList& spec) const;
    QStringList journalPaths(const RollbackDataList& journal) const;
    static void collectMessages(TaskSpecification* task, QStringList* into);

    std::unique_ptr<QTemporaryDir> m_Dir;
};

// Lines are handled in order, and the first failure stops the build with a warning, leaving
// earlier entries in place. The two-character prefix picks the kind and the rest is the path; an
// unknown prefix counts as a failure. 'f:' makes missing parent directories but 'l:' does not, so
// a spec lists the link's directory first, as in {"d:inst", "l:inst/link>outside/dir"}.
bool TestFileOps::makeTree(const QStringList& spec) const
{
    for (const QString& line : spec) {
        const QString what = line.mid(2);
        bool ok = false;
        if (line.startsWith("d:")) {
            ok = QDir().mkpath(path(what));
        } else if (line.startsWith("f:")) {
            ok = QDir().mkpath(QFileInfo(path(what)).path()) && writeFile(path(what), "x");
        } else if (line.startsWith("l:")) {
            // Everything before the first '>' names the link and everything after it is the
            // target: 'inst/a/link>outside/dir' gives the link inst/a/link pointing at
            // outside/dir.
            const QString link = what.section('>', 0, 0);
            QString target = what.section('>', 1);
            // A relative target is turned into an absolute path under the test directory, so the
            // link resolves the same way wherever it sits.
            if (!target.startsWith('/'))
                target = path(target);
            ok = QFile::link(target, path(link));
        }
        if (!ok) {
            qWarning() << "makeTree failed at" << line;
            return false;
        }
    }
    return true;
}

// Keeps the journal's order and maps each entry to a path relative to the test directory, so rows
// can compare against short names such as 'a/b'.
QStringList TestFileOps::journalPaths(const RollbackDataList& journal) const
{
    QStringList out;
    for (const RollbackData& entry : journal)
        out << QDir(m_Dir->path()).relativeFilePath(entry.path());
    return out;
}

void TestFileOps::collectMessages(TaskSpecification* task, QStringList* into)
{
    // The task itself is the context object, so the connection ends with the task. If the signal
    // is emitted from another thread it is queued, and such messages arrive only while the test
    // processes events, as waitEnded does.
    QObject::connect(task, &TaskSpecification::message, task,
                     [into](const QString& m) { into->append(m); });
}

void TestFileOps::init()
{
    // QtTest calls init before every data row too, so rows never see each other's files.
    m_Dir = std::make_unique<QTemporaryDir>();
    QVERIFY2(m_Dir->isValid(), qPrintable(m_Dir->errorString()));
}

void TestFileOps::cleanup()
{
    // Waits first, so no pooled work still writes into the directory while it is being removed.
    QThreadPool::globalInstance()->waitForDone();
    m_Dir.reset();
}

void TestFileOps::dirCreate_data()
{
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<QString>("dir");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("journal"); // relative to the test directory, in order
    QTest::addColumn<QString>("message");     // %1 is the test directory

    // Only directories the task makes are journalled. With 'a' present, 'a/b/c' journals 'a/b'
    // then 'a/b/c', and never 'a'.
    QTest::newRow("parents created outermost first") << QStringList{"d:a"} << "a/b/c" << true
                                                      << QStringList{"a/b", "a/b/c"} << "";
    // A trailing slash adds no empty last component: only 'a/b' is created and journalled.
    QTest::newRow("trailing slash") << QStringList{"d:a"} << "a/b/" << true
                                    << QStringList{"a/b"} << "";
    // An existing directory is a success with nothing to journal and no message.
    QTest::newRow("exists already") << QStringList{"d:a/b"} << "a/b" << true << QStringList{}
                                    << "";
    // A regular file at the target is a failure, and the message names the blocking path.
    QTest::newRow("file in the way")
        << QStringList{"f:a/b"} << "a/b" << false << QStringList{}
        << "Could not create dir '%1/a/b' because it already exists and is not a dir";
    // The path reported is the blocking parent 'a', not the requested 'a/b/c'. Nothing is
    // journalled, because no directory was made.
    QTest::newRow("file in the way of a parent")
        << QStringList{"f:a"} << "a/b/c" << false << QStringList{}
        << "Could not create dir '%1/a' because it already exists and is not a dir";
}

void TestFileOps::dirCreate()
{
    QFETCH(QStringList, tree);
    QFETCH(QString, dir);
    QFETCH(bool, ok);
    QFETCH(QStringList, journal);
    QFETCH(QString, message);
    QVERIFY(makeTree(tree));

    RollbackDataList rollback;
    DirCreateTaskSpecification task(path(dir), &rollback, nullptr, 1.0);
    QStringList messages;
    collectMessages(&task, &messages);
    task.execute(); // fast operation: ended before execute() returns
    QCOMPARE(task.state(), ok ? TaskSpecification::FINISHED : TaskSpecification::FAILED);
    QCOMPARE(journalPaths(rollback), journal);
    // The template's %1 becomes the test directory; an empty template means the task must stay
    // silent.
    QCOMPARE(messages, message.isEmpty() ? QStringList{} : QStringList{message.arg(m_Dir->path())});
    if (!ok)
        return;
    QVERIFY(QFileInfo(path(dir)).isDir());
    // Every journalled entry must be a directory creation, whatever its depth.
    for (const RollbackData& entry : rollback)
        QCOMPARE(entry.op(), int(RollbackData::DIR_CREATE));

    // Undoing from the end removes the innermost first, which is the only order that works.
    QVERIFY(rollback.rollback(nullptr));
    // The created directories are gone, yet every entry of the starting tree, such as 'a' in the
    // first row, must survive the rollback.
    for (const QString& created : journal)
        QVERIFY2(!exists(created), qPrintable(created));
    for (const QString& line : tree)
        QVERIFY2(exists(line.mid(2)), qPrintable(line));
}

void TestFileOps::dirCreateFailureKeepsOuterDirsJournalled()
{
    // No directory part at all.
    {
        // A bare relative name with no directory part fails at once. A null journal is accepted
        // here, and nothing appears in the working directory.
        DirCreateTaskSpecification task("just_a_name", nullptr, nullptr, 1.0);
        QStringList messages;
        collectMessages(&task, &messages);
        task.execute();
        QCOMPARE(task.state(), TaskSpecification::FAILED);
        QCOMPARE(messages, QStringList{"Could not create dir just_a_name"});
        QVERIFY(!QFileInfo::exists("just_a_name"));
    }
    // mkdir refused (even for root) below /proc.
    {
        RollbackDataList rollback;
        DirCreateTaskSpecification task("/proc/vlr_fileops_test/x", &rollback, nullptr, 1.0);
        QStringList messages;
        collectMessages(&task, &messages);
        task.execute();
        QCOMPARE(task.state(), TaskSpecification::FAILED);
        // The message names the first directory that could not be made, not the full requested
        // path. Since that was the very first mkdir, nothing is journalled.
        QCOMPARE(messages, QStringList{"unable to create dir /proc/vlr_fileops_test"});
        QVERIFY(rollback.isEmpty());
    }
    // The outer directory is made, the inner one cannot be: the outer stays journalled so that
    // the caller's rollback removes it. A long name makes mkdir fail after the parent exists.
    {
        RollbackDataList rollback;
        // 300 characters exceed the 255-byte file name limit of common Linux filesystems.
        const QString tooLong(300, QLatin1Char('n'));
        DirCreateTaskSpecification task(path("a/") + tooLong, &rollback, nullptr, 1.0);
        QStringList messages;
        collectMessages(&task, &messages);
        task.execute();
        QCOMPARE(task.state(), TaskSpecification::FAILED);
        QCOMPARE(messages, QStringList{"unable to create dir " + path("a/") + tooLong});
        QCOMPARE(journalPaths(rollback), QStringList{"a"});
    }
}

void TestFileOps::copy_data()
{
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<bool>("ok");

    QTest::newRow("new target") << QStringList{"f:src"} << true;
    // Replaced in one rename once the copy is complete: an installed file is never missing.
    QTest::newRow("target exists") << QStringList{"f:src", "f:dst"} << true;
    // A directory at the target makes the copy fail, and the directory must be left as it was.
    QTest::newRow("directory in the way") << QStringList{"f:src", "d:dst"} << false;
    // Empty tree: the source does not exist, so the copy fails and no target appears.
    QTest::newRow("source missing") << QStringList{} << false;
}

void TestFileOps::copy()
{
    QFETCH(QStringList, tree);
    QFETCH(bool, ok);
    QVERIFY(makeTree(tree));
    // Distinct content lets the check tell the copied bytes apart from makeTree's 'x'. Rows
    // without a source skip this step.
    QVERIFY(!exists("src") || writeFile(path("src"), "source bytes"));
    // As a plain copy: a new file takes the source's bits (a shipped program stays runnable),
    // a replaced one keeps its own.
    const QFile::Permissions sourceMode = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup;
    const QFile::Permissions targetMode = QFile::ReadOwner | QFile::WriteOwner;
    QVERIFY(!exists("src") || QFile::setPermissions(path("src"), sourceMode));
    // Only a regular file counts as a replacement; in the directory row, its mode is not touched.
    const bool replacing = QFileInfo(path("dst")).isFile();
    QVERIFY(!replacing || QFile::setPermissions(path("dst"), targetMode));
    // Captured to show that a failed copy leaves the target as it was. readFile gives an empty
    // array both for a missing target and for a directory.
    const QByteArray before = readFile(path("dst"));

    RollbackDataList rollback;
    FileCopyTaskSpecification task(&rollback, path("src"), path("dst"), nullptr, 1.0);
    QStringList messages;
    collectMessages(&task, &messages);
    task.execute();
    // Unlike directory creation, the copy is not assumed to have ended when execute() returns, so
    // the test waits for it.
    QVERIFY(waitEnded(task));
    QCOMPARE(task.state(), ok ? TaskSpecification::FINISHED : TaskSpecification::FAILED);
    if (ok) {
        QCOMPARE(readFile(path("dst")), QByteArray("source bytes"));
        // The user bits mirror the owner bits for the owner: only owner, group and others are compared.
        QCOMPARE(QFile::permissions(path("dst")) & 0x7077, replacing ? targetMode : sourceMode);
        QCOMPARE(messages, QStringList{"Copied file '" + path("dst") + "'"});
        // A replaced target is journalled the same way as a new one: exactly one FILE_CREATE entry
        // for the target path.
        QCOMPARE(rollback.size(), 1);
        QCOMPARE(rollback.at(0).op(), int(RollbackData::FILE_CREATE));
        QCOMPARE(rollback.at(0).path(), path("dst"));
    } else {
        QCOMPARE(readFile(path("dst")), before); // an existing target is left as it was
        QCOMPARE(messages,
                 QStringList{"Could not copy '" + path("src") + "' to '" + path("dst") + "'"});
        // On failure nothing is journalled, so a later rollback has nothing of this task to undo.
        QVERIFY(rollback.isEmpty());
    }
}

void TestFileOps::renameJournalsAndRollsBack()
{
    QVERIFY(makeTree({"f:old"}));
    RollbackDataList rollback;
    // The rename is checked right after execute(), without waiting.
    FileRenameTaskSpecification task(path("old"), path("new"), &rollback, nullptr, 1.0);
    task.execute();
    QCOMPARE(task.state(), TaskSpecification::FINISHED);
    QVERIFY(!exists("old"));
    QVERIFY(exists("new"));
    QCOMPARE(rollback.size(), 1);
    // The entry keeps both the former and the new path, which is what the rollback below uses to
    // move the file back.
    QCOMPARE(rollback.at(0).op(), int(RollbackData::FILE_RENAME));
    QCOMPARE(rollback.at(0).formerPath(), path("old"));
    QCOMPARE(rollback.at(0).path(), path("new"));

    QVERIFY(rollback.rollback(nullptr));
    QVERIFY(exists("old"));
    QVERIFY(!exists("new"));
}

void TestFileOps::renameCreatesMissingDirectory()
{
    QVERIFY(makeTree({"f:old"}));
    // A null journal is accepted, and the missing 'sub' directory is made before the move; the
    // content 'x' comes from makeTree.
    FileRenameTaskSpecification task(path("old"), path("sub/new"), nullptr, nullptr, 1.0);
    task.execute();
    QCOMPARE(task.state(), TaskSpecification::FINISHED);
    QCOMPARE(readFile(path("sub/new")), QByteArray("x"));
}

void TestFileOps::renameFailure()
{
    RollbackDataList rollback;
    // The source was never created, so the rename must fail with a message and leave the journal
    // empty.
    FileRenameTaskSpecification task(path("missing"), path("new"), &rollback, nullptr, 1.0);
    QStringList messages;
    collectMessages(&task, &messages);
    task.execute();
    QCOMPARE(task.state(), TaskSpecification::FAILED);
    QCOMPARE(messages,
             QStringList{"Could not rename '" + path("missing") + "' to '" + path("new") + "'"});
    QVERIFY(rollback.isEmpty());
}

void TestFileOps::deleteOne_data()
{
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("recursive");
    QTest::addColumn<bool>("reportFailure");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("message"); // %1 is the full path of target; empty: none
    QTest::addColumn<QStringList>("gone");
    QTest::addColumn<QStringList>("kept");

    // Files beside the installation that the link rows point into. Each of those rows lists
    // something from here under kept, to prove it was not reached.
    const QStringList outside{"d:outside/dir", "f:outside/dir/keep", "f:outside/file"};

    QTest::newRow("file") << QStringList{"f:inst/f", "f:inst/g"} << "inst/f" << false << true
                          << true << "Deleted file '%1'" << QStringList{"inst/f"}
                          << QStringList{"inst/g"};
    // Parents that become empty are removed upward after the target: 'b' and 'a' go, but 'inst'
    // stays because 'keep' is still in it.
    QTest::newRow("empty dir and parents that become empty")
        << QStringList{"d:inst/a/b/c", "f:inst/keep"} << "inst/a/b/c" << false << true << true
        << "Deleted directory '%1'" << QStringList{"inst/a"} << QStringList{"inst/keep"};
    // Without recursion a non-empty directory is not removed. With reportFailure false this still
    // counts as success and emits no message.
    QTest::newRow("non-empty dir without recursion is left")
        << QStringList{"f:inst/a/f"} << "inst/a" << false << false << true << ""
        << QStringList{} << QStringList{"inst/a/f"};
    // Same tree with reportFailure true: the task fails and says so.
    QTest::newRow("non-empty dir without recursion, failure reported")
        << QStringList{"f:inst/a/f"} << "inst/a" << false << true << false
        << "Could not delete '%1'" << QStringList{} << QStringList{"inst/a/f"};
    // Recursive deletion removes files and empty subdirectories alike, and 'inst' survives because
    // of 'keep'.
    QTest::newRow("recursive") << QStringList{"f:inst/a/b/f", "d:inst/a/c", "f:inst/keep"}
                               << "inst/a" << true << true << true
                               << "Recursively deleted directory '%1'" << QStringList{"inst/a"}
                               << QStringList{"inst/keep"};
    // The link inside 'inst/a' is removed as an entry, while the directory it points to keeps its
    // file.
    QTest::newRow("recursive does not follow links inside")
        << (outside + QStringList{"d:inst/a", "l:inst/a/link>outside/dir"}) << "inst/a" << true
        << true << true << "Recursively deleted directory '%1'" << QStringList{"inst/a"}
        << QStringList{"outside/dir/keep"};
    // A missing target without failure reporting is a silent success.
    QTest::newRow("missing, silent") << QStringList{} << "inst/none" << false << false << true
                                     << "" << QStringList{} << QStringList{};
    // With reportFailure true a missing target fails, even though recursion is also on.
    QTest::newRow("missing, failure reported") << QStringList{} << "inst/none" << true << true
                                               << false << "Could not delete '%1'"
                                               << QStringList{} << QStringList{};
    // A link is removed itself, never what it points to.
    QTest::newRow("link to a directory outside, recursive")
        << (outside + QStringList{"d:inst", "l:inst/link>outside/dir"}) << "inst/link" << true
        << true << true << "Deleted directory '%1'" << QStringList{"inst/link"}
        << QStringList{"outside/dir/keep"};
    // Recursive or not, a link to a directory is reported as a deleted directory, never as a
    // recursive deletion.
    QTest::newRow("link to a directory outside, not recursive")
        << (outside + QStringList{"d:inst", "l:inst/link>outside/dir"}) << "inst/link" << false
        << true << true << "Deleted directory '%1'" << QStringList{"inst/link"}
        << QStringList{"outside/dir/keep"};
    // Even an empty directory behind the link survives; only the link is removed.
    QTest::newRow("link to an empty directory outside")
        << QStringList{"d:outside/empty", "d:inst", "l:inst/link>outside/empty"} << "inst/link"
        << false << true << true << "Deleted directory '%1'" << QStringList{"inst/link"}
        << QStringList{"outside/empty"};
    // A link to a file is reported as a deleted file, and the file itself stays.
    QTest::newRow("link to a file outside")
        << (outside + QStringList{"d:inst", "l:inst/link>outside/file"}) << "inst/link" << true
        << true << true << "Deleted file '%1'" << QStringList{"inst/link"}
        << QStringList{"outside/file"};
    // A link to nowhere is still removed and reported as a file. gone stays empty because exists()
    // is false for it either way, so the symlink check in deleteOne covers it.
    QTest::newRow("dangling link") << QStringList{"d:inst", "l:inst/link>nowhere"} << "inst/link"
                                   << false << true << true << "Deleted file '%1'"
                                   << QStringList{} << QStringList{};
}

void TestFileOps::deleteOne()
{
    QFETCH(QStringList, tree);
    QFETCH(QString, target);
    QFETCH(bool, recursive);
    QFETCH(bool, reportFailure);
    QFETCH(bool, ok);
    QFETCH(QString, message);
    QFETCH(QStringList, gone);
    QFETCH(QStringList, kept);
    QVERIFY(makeTree(tree));

    // Argument order: the failure-reporting flag, the path, then the recursion flag.
    FileDeleteTaskSpecification task(reportFailure, path(target), recursive, nullptr, 1.0);
    QStringList messages;
    collectMessages(&task, &messages);
    task.execute();
    QCOMPARE(task.state(), ok ? TaskSpecification::FINISHED : TaskSpecification::FAILED);
    // %1 in the template becomes the full target path; an empty template means no message at all.
    QCOMPARE(messages, message.isEmpty() ? QStringList{} : QStringList{message.arg(path(target))});
    // A dangling link does not "exist" for QFileInfo: look at the entry itself.
    QVERIFY(!QFileInfo(path(target)).isSymLink() || !ok);
    for (const QString& p : gone)
        QVERIFY2(!exists(p), qPrintable(p));
    for (const QString& p : kept)
        QVERIFY2(exists(p), qPrintable(p));
}

void TestFileOps::deleteListBuildsAtStart()
{
    QVERIFY(makeTree({"f:inst/a", "f:inst/b/c", "d:inst/empty", "f:inst/keep"}));
    Configuration config;
    // Delete entries are relative to the installation directory given here, so 'a' means inst/a.
    QVERIFY(config.initalizeStart(path("tmp"), path("inst")));
    QList<DeleteEntry> deletes;
    // The list is taken by pointer, so what counts is its content when the task runs, not at
    // construction.
    FileDeleteListTaskSpecification task(&deletes, &config, nullptr, 0.05);
    // Filled after construction, as the work-list computation does.
    deletes << DeleteEntry{"a", false} << DeleteEntry{"b", true} << DeleteEntry{"empty", false}
            << DeleteEntry{"missing", false};
    QStringList messages;
    collectMessages(&task, &messages);
    task.execute();
    QVERIFY(waitEnded(task));
    QCOMPARE(task.state(), TaskSpecification::FINISHED);
    // When finished, progress equals the last constructor argument, 0.05.
    QVERIFY(qFuzzyCompare(task.progress(), 0.05));
    // Messages follow list order after the opening line. 'missing' produces none: an absent entry
    // is skipped without a message and the task still finishes.
    QCOMPARE(messages, (QStringList{"Starting deleting files",
                                    "Deleted file '" + path("inst/a") + "'",
                                    "Recursively deleted directory '" + path("inst/b") + "'",
                                    "Deleted directory '" + path("inst/empty") + "'"}));
    QVERIFY(!exists("inst/a"));
    QVERIFY(!exists("inst/b"));
    QVERIFY(!exists("inst/empty"));
    // A file not named in the list is untouched.
    QVERIFY(exists("inst/keep"));
}

void TestFileOps::deleteListEmptyFinishesAtOnce()
{
    Configuration config;
    QVERIFY(config.initalizeStart(path("tmp"), path("inst")));
    QList<DeleteEntry> deletes;
    FileDeleteListTaskSpecification task(&deletes, &config, nullptr, 0.05);
    // Counted right after execute() with no waiting: an empty list must emit finished exactly once
    // before execute() returns.
    QSignalSpy finished(&task, &TaskSpecification::finished);
    task.execute();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(task.state(), TaskSpecification::FINISHED);
}

void TestFileOps::deleteListStaysInsideInstallation_data()
{
    QTest::addColumn<QString>("installDir"); // relative to the test directory
    QTest::addColumn<QString>("entry");      // %1 is the test directory
    QTest::addColumn<bool>("isDirectory");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QStringList>("gone");

    // The tree of every row: inst/{f, sub/f, real/f, inlink -> inst/real, outlink ->
    // outside/dir}, instlink -> inst, outside/{f, dir/f}.
    QTest::newRow("plain entry") << "inst" << "sub/f" << false << false
                                 << QStringList{"inst/sub/f"};
    // 'inlink' points at inst/real, so the file removed is inst/real/f, and the resolved path
    // stays inside.
    QTest::newRow("through a link that stays inside") << "inst" << "inlink/f" << false << false
                                                      << QStringList{"inst/real/f"};
    // The configured directory is itself a link to inst; 'sub' resolves inside it and is removed.
    QTest::newRow("installation directory given through a link")
        << "instlink" << "sub" << true << false << QStringList{"inst/sub"};
    // Naming the link itself is allowed: the link goes and outside/dir/f stays.
    QTest::newRow("link to a directory outside, the link itself")
        << "inst" << "outlink" << true << false << QStringList{"inst/outlink"};
    // Going through the outside link resolves to outside/dir/f, so the entry is refused.
    QTest::newRow("through a link to a directory outside")
        << "inst" << "outlink/f" << false << true << QStringList{};
    // A trailing '.' after the link still names the link, not the directory behind it, so only the
    // link is removed.
    QTest::newRow("trailing dot after a link names the link")
        << "inst" << "outlink/." << true << false << QStringList{"inst/outlink"};
    // A '..' that climbs out of inst is refused.
    QTest::newRow("dot-dot out of the installation")
        << "inst" << "../outside/f" << false << true << QStringList{};
    // 'sub/../..' ends at the test directory, above inst, so it is refused.
    QTest::newRow("dot-dot inside a path") << "inst" << "sub/../../outside" << true << true
                                           << QStringList{};
    // %1 is filled with the test directory, making an absolute path outside inst.
    QTest::newRow("absolute path") << "inst" << "%1/outside/f" << false << true
                                   << QStringList{};
    // The installation directory itself is never accepted as an entry.
    QTest::newRow("the installation directory itself") << "inst" << "." << true << true
                                                       << QStringList{};
    // An empty entry is refused as well.
    QTest::newRow("empty path") << "inst" << "" << true << true << QStringList{};
    // A '..' that ends inside inst is accepted: sub/../f removes inst/f.
    QTest::newRow("dot-dot that stays inside") << "inst" << "sub/../f" << false << false
                                               << QStringList{"inst/f"};
}

void TestFileOps::deleteListStaysInsideInstallation()
{
    QFETCH(QString, installDir);
    QFETCH(QString, entry);
    QFETCH(bool, isDirectory);
    QFETCH(bool, refused);
    QFETCH(QStringList, gone);
    QVERIFY(makeTree({"f:inst/f", "f:inst/sub/f", "f:inst/real/f", "l:inst/inlink>inst/real",
                      "f:outside/f", "f:outside/dir/f", "l:inst/outlink>outside/dir",
                      "l:instlink>inst"}));
    // Every entry whose presence is checked afterwards. The two links inside inst are listed
    // themselves, so their removal is seen.
    const QStringList everything{"inst/f",       "inst/sub/f", "inst/real/f", "inst/inlink",
                                 "inst/outlink", "outside/f",  "outside/dir/f"};
    // Filled in before the refusal text below is built, so the expected message carries the real
    // absolute path.
    if (entry.contains("%1"))
        entry = entry.arg(m_Dir->path());

    Configuration config;
    QVERIFY(config.initalizeStart(path("tmp"), path(installDir)));
    QList<DeleteEntry> deletes{DeleteEntry{entry, isDirectory}};
    FileDeleteListTaskSpecification task(&deletes, &config, nullptr, 1.0);
    QStringList messages;
    collectMessages(&task, &messages);
    // Created before execute(), so the refusal line written to the log is captured.
    LogCapture log;
    task.execute();
    QVERIFY(waitEnded(task));
    // A refused entry does not stop the update.
    QCOMPARE(task.state(), TaskSpecification::FINISHED);
    const QString refusal =
        "Not deleting '" + entry + "': it is not inside the installation directory";
    // A refusal shows both as a task message and as a log line; accepted rows must produce
    // neither.
    QCOMPARE(messages.contains(refusal), refused);
    QCOMPARE(log.text().contains("Refusing to delete outside the installation directory"),
             refused);
    for (const QString& p : everything) {
        // A gone path also covers everything under it. 'inst/sub' marks 'inst/sub/f' as gone,
        // while 'inst/outlink' does not cover 'outside/dir/f'.
        const bool expectGone = std::any_of(gone.begin(), gone.end(), [&](const QString& g) {
            return p == g || p.startsWith(g + "/");
        });
        const QFileInfo info(path(p));
        // exists() || isSymLink() treats a link as present even when its target is missing.
        QVERIFY2((info.exists() || info.isSymLink()) != expectGone, qPrintable(p));
    }
}

void TestFileOps::deleteListWithRelativeInstallDir()
{
    QVERIFY(makeTree({"f:inst/f", "f:outside/f"}));
    const QString previous = QDir::currentPath();
    // The working directory becomes the test directory, so the relative paths below resolve inside
    // it.
    QVERIFY(QDir::setCurrent(m_Dir->path()));
    Configuration config;
    QVERIFY(config.initalizeStart("tmp", "inst"));
    QList<DeleteEntry> deletes{DeleteEntry{"f", false}, DeleteEntry{"../outside/f", false}};
    FileDeleteListTaskSpecification task(&deletes, &config, nullptr, 1.0);
    task.execute();
    // The result is stored and the working directory restored before QVERIFY. A failed QVERIFY
    // returns early and would otherwise leave the process in the test directory for later tests.
    const bool ended = waitEnded(task);
    QVERIFY(QDir::setCurrent(previous));
    QVERIFY(ended);
    // The outside entry is refused, but the task still finishes after removing inst/f.
    QCOMPARE(task.state(), TaskSpecification::FINISHED);
    QVERIFY(!exists("inst/f"));
    QVERIFY(exists("outside/f"));
}

QTEST_GUILESS_MAIN(TestFileOps)
#include "tst_fileops.moc"
