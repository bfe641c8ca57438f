#include "rollback.h"
#include "taskdoubles.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

class TestRollback : public QObject
{
    Q_OBJECT

private slots:
    void undoesNewestFirst();
    void failedStepsAreReportedAndTheRestGoesOn();
    void failureTexts_data();
    void failureTexts();
    void nullReporterStillUndoes();
    void restorePutsBackBytesAndMode_data();
    void restorePutsBackBytesAndMode();
    void restoreReplacesThePathInOneStep_data();
    void restoreReplacesThePathInOneStep();
    void overwrittenFileIsNeverDeleted_data();
    void overwrittenFileIsNeverDeleted();
    void reporterWithoutMessageSignal();

private:
    static bool touch(const QString& path) { QFile f(path); return f.open(QIODevice::WriteOnly); }
};

// Journal: directory D created, file f created in D, file g renamed to g_old.
void TestRollback::undoesNewestFirst()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString d = tmp.filePath("D"), f = tmp.filePath("D/f");
    const QString g = tmp.filePath("g"), gOld = tmp.filePath("g_old");
    QVERIFY(QDir().mkdir(d));
    QVERIFY(touch(f));
    QVERIFY(touch(g));
    QVERIFY(QFile::rename(g, gOld));

    // Built the way the replace tasks do: a task's own journal merged into its parent's.
    RollbackDataList journal, taskJournal;
    journal.append(RollbackData(RollbackData::DIR_CREATE, d));
    taskJournal.append(RollbackData(RollbackData::FILE_CREATE, f));
    taskJournal.append(RollbackData(RollbackData::FILE_RENAME, g, gOld));
    journal += taskJournal;
    QCOMPARE(journal.size(), 3);

    FakeTask reporter("reporter", nullptr, nullptr, 1.0);
    QSignalSpy messages(&reporter, &TaskSpecification::message);
    // D can only go once f is gone, so a wrong order shows as a failure.
    QVERIFY(journal.rollback(&reporter));
    QCOMPARE(messages.count(), 0);
    QVERIFY(QFile::exists(g));
    QVERIFY(!QFile::exists(gOld));
    QVERIFY(!QFile::exists(f));
    QVERIFY(!QFileInfo::exists(d));
    QVERIFY(journal.isEmpty());

    // A second undo, like that of an empty journal, does nothing and succeeds.
    QVERIFY(journal.rollback(&reporter));
    QCOMPARE(messages.count(), 0);
}

void TestRollback::failedStepsAreReportedAndTheRestGoesOn()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString d = tmp.filePath("D"), f = tmp.filePath("D/f");
    const QString g = tmp.filePath("g"), gOld = tmp.filePath("g_old");
    QVERIFY(QDir().mkdir(d));
    // f is a directory, so removing it as a file fails even for root; D then is not empty.
    QVERIFY(QDir().mkdir(f));
    QVERIFY(touch(gOld));

    RollbackDataList journal;
    journal.append(RollbackData(RollbackData::DIR_CREATE, d));
    journal.append(RollbackData(RollbackData::FILE_CREATE, f));
    journal.append(RollbackData(RollbackData::FILE_RENAME, g, gOld));

    FakeTask reporter("reporter", nullptr, nullptr, 1.0);
    QSignalSpy messages(&reporter, &TaskSpecification::message);
    QVERIFY(!journal.rollback(&reporter));
    QCOMPARE(messages.count(), 2);
    QCOMPARE(messages.at(0).at(0).toString(),
             QString("warning: rollback create file %1 failed").arg(f));
    QCOMPARE(messages.at(1).at(0).toString(),
             QString("warning: rollback create dir %1 failed").arg(d));
    QVERIFY(QFile::exists(g)); // the rename was still undone
    QVERIFY(journal.isEmpty());
}

void TestRollback::failureTexts_data()
{
    QTest::addColumn<int>("op");
    QTest::addColumn<QString>("expected"); // %1 = path, %2 = former path

    // The rename text names the rename being undone in its first direction: former, then new.
    QTest::newRow("renamed file gone") << int(RollbackData::FILE_RENAME)
                                       << "warning: rollback rename %2 to %1 failed";
    QTest::newRow("created file gone") << int(RollbackData::FILE_CREATE)
                                       << "warning: rollback create file %1 failed";
    QTest::newRow("created dir gone") << int(RollbackData::DIR_CREATE)
                                      << "warning: rollback create dir %1 failed";
    QTest::newRow("kept copy gone") << int(RollbackData::FILE_RESTORE)
                                    << "warning: rollback restore file %1 failed";
}

void TestRollback::failureTexts()
{
    QFETCH(int, op);
    QFETCH(QString, expected);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString path = tmp.filePath("missing"), former = tmp.filePath("before");
    const bool twoPaths = op == RollbackData::FILE_RENAME || op == RollbackData::FILE_RESTORE;
    const RollbackData entry = twoPaths ? RollbackData(op, former, path) : RollbackData(op, path);

    FakeTask reporter("reporter", nullptr, nullptr, 1.0);
    QSignalSpy messages(&reporter, &TaskSpecification::message);
    QVERIFY(!entry.rollback(&reporter));
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages.at(0).at(0).toString(), expected.arg(path, former));
}

void TestRollback::nullReporterStillUndoes()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString f = tmp.filePath("f");
    QVERIFY(touch(f));
    RollbackDataList journal;
    journal.append(RollbackData(RollbackData::FILE_CREATE, tmp.filePath("never made")));
    journal.append(RollbackData(RollbackData::FILE_CREATE, f));
    QVERIFY(!journal.rollback(nullptr));
    QVERIFY(!QFile::exists(f));
    QVERIFY(journal.isEmpty());
}

void TestRollback::reporterWithoutMessageSignal()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QObject plain;
    QTest::ignoreMessage(QtWarningMsg,
                         "Warning: message signal was not found in RollbackData::message");
    QVERIFY(!RollbackData(RollbackData::FILE_CREATE, tmp.filePath("x")).rollback(&plain));
}

void TestRollback::restorePutsBackBytesAndMode_data()
{
    QTest::addColumn<QString>("now"); // what lies at the path when the journal is undone

    QTest::newRow("nothing (the new file was removed)") << "absent";
    QTest::newRow("a partial file") << "partial";
    QTest::newRow("a link") << "link";
}

void TestRollback::restorePutsBackBytesAndMode()
{
    QFETCH(QString, now);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString kept = tmp.filePath("kept"), path = tmp.filePath("installed");
    const QString elsewhere = tmp.filePath("elsewhere");
    const QFileDevice::Permissions mode =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
        | QFileDevice::ReadGroup | QFileDevice::ExeGroup; // 0750
    {
        QFile f(kept);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write("previous\0content", 16), qint64(16));
    }
    QVERIFY(QFile::setPermissions(kept, mode));
    QVERIFY(touch(elsewhere));
    if (now == "partial") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("prev");
    } else if (now == "link") {
        QVERIFY(QFile::link(elsewhere, path));
    }

    RollbackDataList journal;
    journal.append(RollbackData(RollbackData::FILE_RESTORE, kept, path));
    FakeTask reporter("reporter", nullptr, nullptr, 1.0);
    QSignalSpy messages(&reporter, &TaskSpecification::message);
    QVERIFY(journal.rollback(&reporter));
    QCOMPARE(messages.count(), 0);

    QFile restored(path);
    QVERIFY(!QFileInfo(path).isSymLink());
    QVERIFY(restored.open(QIODevice::ReadOnly));
    QCOMPARE(restored.readAll(), QByteArray("previous\0content", 16));
    QCOMPARE(QFile::permissions(path) & 0x7077, mode); // owner, group, other
    // A link is replaced, never written through.
    QFile other(elsewhere);
    QVERIFY(other.open(QIODevice::ReadOnly));
    QCOMPARE(other.size(), qint64(0));
}

// Regression: the restore removed the new file and then copied the kept one, so that a run
// killed during the copy (of a large file) left the installed file missing or cut short. Now
// the kept copy (or a complete copy of it) takes the path's place by one rename.
void TestRollback::restoreReplacesThePathInOneStep_data()
{
    QTest::addColumn<bool>("otherFileSystem"); // the kept copy lies on another file system

    QTest::newRow("kept copy beside the installation") << false;
    QTest::newRow("kept copy on another file system") << true;
}

void TestRollback::restoreReplacesThePathInOneStep()
{
    QFETCH(bool, otherFileSystem);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QScopedPointer<QTemporaryDir> keptDir(otherFileSystem ? new QTemporaryDir("/dev/shm/rollback-XXXXXX")
                                                          : new QTemporaryDir(tmp.filePath("kept-XXXXXX")));
    QVERIFY(keptDir->isValid());
    struct stat installStat, keptDirStat;
    QVERIFY(::stat(QFile::encodeName(tmp.path()).constData(), &installStat) == 0);
    QVERIFY(::stat(QFile::encodeName(keptDir->path()).constData(), &keptDirStat) == 0);
    if ((installStat.st_dev != keptDirStat.st_dev) != otherFileSystem)
        QSKIP("/dev/shm is not another file system here");

    const QString kept = keptDir->filePath("kept"), path = tmp.filePath("installed");
    const QByteArray previous(3 << 20, 'p'); // more than one block of the copy
    {
        QFile f(kept);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(previous), qint64(previous.size()));
        QFile n(path);
        QVERIFY(n.open(QIODevice::WriteOnly));
        QCOMPARE(n.write("new"), qint64(3));
    }
    const QFileDevice::Permissions mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner
        | QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther; // 0744
    QVERIFY(QFile::setPermissions(kept, mode));
    struct stat keptStat;
    QVERIFY(::stat(QFile::encodeName(kept).constData(), &keptStat) == 0);

    QVERIFY(RollbackData(RollbackData::FILE_RESTORE, kept, path).rollback(nullptr));

    QFile restored(path);
    QVERIFY(restored.open(QIODevice::ReadOnly));
    QVERIFY(restored.readAll() == previous);
    QCOMPARE(QFile::permissions(path) & 0x7077, mode);
    struct stat restoredStat;
    QVERIFY(::stat(QFile::encodeName(path).constData(), &restoredStat) == 0);
    if (!otherFileSystem) {
        // Moved, not copied: there was never a moment without a whole file at the path.
        QCOMPARE(restoredStat.st_ino, keptStat.st_ino);
        QVERIFY(!QFile::exists(kept));
    }
    // Nothing of the copy is left beside the installed file.
    QCOMPARE(QDir(tmp.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"installed"});
}

// Regression: a file that a replacement overwrote is journalled as created and as to be
// restored; undoing deleted it first and restored it after, so that a kill in between (or a
// failed restore) left no file at all.
void TestRollback::overwrittenFileIsNeverDeleted_data()
{
    QTest::addColumn<bool>("keptCopyThere");
    QTest::addColumn<QByteArray>("expected"); // at the path afterwards

    QTest::newRow("restored") << true << QByteArray("previous");
    QTest::newRow("kept copy lost: the new file stays") << false << QByteArray("new");
}

void TestRollback::overwrittenFileIsNeverDeleted()
{
    QFETCH(bool, keptCopyThere);
    QFETCH(QByteArray, expected);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString kept = tmp.filePath("kept"), path = tmp.filePath("installed");
    const QString created = tmp.filePath("created");
    for (const auto& [name, text] : {std::pair<QString, QByteArray>(kept, "previous"),
                                     {path, "new"}, {created, "new"}}) {
        QFile f(name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(text), qint64(text.size()));
    }
    if (!keptCopyThere)
        QVERIFY(QFile::remove(kept));

    // As a replacement journals it, followed by a file that did not exist before.
    RollbackDataList journal;
    journal.append(RollbackData(RollbackData::FILE_RESTORE, kept, path));
    journal.append(RollbackData(RollbackData::FILE_CREATE, path));
    journal.append(RollbackData(RollbackData::FILE_CREATE, created));
    FakeTask reporter("reporter", nullptr, nullptr, 1.0);
    QSignalSpy messages(&reporter, &TaskSpecification::message);
    QCOMPARE(journal.rollback(&reporter), keptCopyThere);
    QCOMPARE(messages.count(), keptCopyThere ? 0 : 1);
    QVERIFY(journal.isEmpty());

    QFile restored(path);
    QVERIFY(restored.open(QIODevice::ReadOnly));
    QCOMPARE(restored.readAll(), expected);
    QVERIFY(!QFile::exists(created));
}

QTEST_GUILESS_MAIN(TestRollback)
#include "tst_rollback.moc"
