// The installation journal on disk and the recovery at start: the record format, journals cut
// short at every byte or damaged, and an installation interrupted at each stage, finished or
// undone to exactly one version.
#include "durablefiles.h"
#include "installjournal.h"
#include "installrecovery.h"
#include "installtestutil.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <zlib.h>

using namespace installtest;
using Record = InstallJournal::Record;

Q_DECLARE_METATYPE(InstallRecovery::Outcome)

namespace {

// How far an installation got before the power went.
enum class Stage {
    PLAN_TORN,          // the plan's own write was cut short; nothing changed
    PLAN_TORN_BUT_KEPT, // the same, yet a kept file lies there (someone cut the journal)
    PLANNED,            // the plan is on disk; nothing changed yet
    HALF_REPLACED,      // one file replaced, the updater not yet
    WRITER_LEFT_OVER,   // as PLANNED, with a writer's temporary file beside the updater
    ALL_REPLACED,       // every file in place and verified, the commit mark not yet written
    COMMITTED,          // committed, the deletion not yet done
    KEPT_FILE_DELETED,  // half replaced, and someone deleted the kept old version
    DAMAGED,            // a record in the middle of the journal does not check
    ENDING,             // the installation ended: its journal is gone, its kept files not yet
};

} // namespace

Q_DECLARE_METATYPE(Stage)

class TestInstallJournal : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void recordsRoundTrip();
    void recordsRejected_data();
    void recordsRejected();
    void cutShortAtEveryByte();
    void damageInTheMiddle();
    void beginRefusesAnEarlierJournal();

    void recovery_data();
    void recovery();
    void nothingToRecover();

private:
    QString install(const QString& rel = QString()) const
    {
        return m_Dir->path() + "/install" + (rel.isEmpty() ? QString() : "/" + rel);
    }
    QString source(const QString& rel) const { return m_Dir->path() + "/new/" + rel; }
    // Version 1 installed; version 2's files staged beside it.
    void makeVersions();
    QList<Record> plan() const;
    // Replaces an installed file as the installer does: old kept under its second name, the
    // new one renamed over it.
    void replace(const QString& rel, bool keep);

    std::unique_ptr<QTemporaryDir> m_Dir;
    QStringList m_Version1;
    QStringList m_Version2;
};

void TestInstallJournal::init()
{
    m_Dir = std::make_unique<QTemporaryDir>();
    QVERIFY2(m_Dir->isValid(), qPrintable(m_Dir->errorString()));
    QVERIFY(QDir().mkpath(install()));
}

void TestInstallJournal::recordsRoundTrip()
{
    const QList<Record> records{
        {Record::BEGIN, "7001", QString()},
        {Record::KEEP, "bin/update", QString(128, 'a')},
        {Record::CREATE, "dir with\ttab/new\nline %41 Ünïcödé", "ff"},
        {Record::MAKE_DIR, "a/b", QString()},
        {Record::MOVE_ASIDE, "plugins", "0"},
        {Record::DELETE, "old", "dir"},
        {Record::PLANNED, QString(), QString()},
        {Record::COMMITTED, QString(), QString()},
    };
    for (const Record& record : records) {
        const QByteArray line = InstallJournal::encode(record);
        QVERIFY2(!line.contains('\n'), line.constData());
        Record back{Record::BEGIN, QString(), QString()};
        QVERIFY2(InstallJournal::decode(line, &back), line.constData());
        QVERIFY(back == record);
    }
}

void TestInstallJournal::recordsRejected_data()
{
    QTest::addColumn<QByteArray>("line");
    const QByteArray good = InstallJournal::encode({Record::KEEP, "bin/update", "ab"});
    QByteArray flipped = good;
    flipped[3] = 'X';
    QTest::newRow("checksum does not match") << flipped;
    QTest::newRow("cut short") << good.left(good.size() - 1);
    QTest::newRow("no checksum") << QByteArray("keep\tbin/update\tab");
    const auto withPath = [](Record::Kind kind, const QString& path, const QString& extra = {}) {
        return InstallJournal::encode({kind, path, extra});
    };
    // A journal can name only paths inside the installation, outside its own directory.
    QTest::newRow("parent directory") << withPath(Record::CREATE, "../outside");
    QTest::newRow("parent in the middle") << withPath(Record::CREATE, "a/../../outside");
    QTest::newRow("absolute") << withPath(Record::KEEP, "/etc/passwd");
    QTest::newRow("not clean") << withPath(Record::MAKE_DIR, "a//b");
    QTest::newRow("empty path") << withPath(Record::DELETE, "");
    QTest::newRow("journal's own directory") << withPath(Record::DELETE, ".velloran_rollback/kept");
    QTest::newRow("aside name with a slash") << withPath(Record::MOVE_ASIDE, "p", "../x");
    const QByteArray unknown = "rename\ta\tb";
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(unknown.constData()), uInt(unknown.size()));
    QTest::newRow("unknown kind")
        << unknown + '\t' + QByteArray::number(qulonglong(crc), 16).rightJustified(8, '0');
}

void TestInstallJournal::recordsRejected()
{
    QFETCH(QByteArray, line);
    Record record{Record::BEGIN, QString(), QString()};
    QVERIFY(!InstallJournal::decode(line, &record));
}

// A power cut during any write of the journal leaves a prefix of it: every prefix reads as the
// records it holds whole, never as damage.
void TestInstallJournal::cutShortAtEveryByte()
{
    makeVersions();
    InstallJournal journal(install());
    QString error;
    QVERIFY2(journal.begin(plan(), &error), qPrintable(error));
    QVERIFY2(journal.commit(&error), qPrintable(error));
    QList<Record> full;
    QCOMPARE(journal.read(&full), InstallJournal::ReadResult::OK);
    QCOMPARE(full.size(), plan().size() + 2);
    QCOMPARE(full.last().kind, Record::COMMITTED);

    const QByteArray bytes = readFile(journal.journalPath());
    for (int cut = 0; cut <= bytes.size(); ++cut) {
        QVERIFY(writeFile(journal.journalPath(), bytes.left(cut)));
        QList<Record> records;
        QCOMPARE(journal.read(&records), InstallJournal::ReadResult::OK);
        const int whole = bytes.left(cut).count('\n');
        QCOMPARE(records.size(), whole);
        QVERIFY(records == full.mid(0, whole));
    }
    // Zeros where the lost bytes were (a file system that kept the length) read the same.
    QVERIFY(writeFile(journal.journalPath(), bytes.left(bytes.size() - 20) + QByteArray(20, '\0')));
    QList<Record> records;
    QCOMPARE(journal.read(&records), InstallJournal::ReadResult::OK);
    QCOMPARE(records.size(), full.size() - 1);
}

void TestInstallJournal::damageInTheMiddle()
{
    makeVersions();
    InstallJournal journal(install());
    QString error;
    QVERIFY(journal.begin(plan(), &error));
    QByteArray bytes = readFile(journal.journalPath());
    const int second = bytes.indexOf('\n') + 1;
    bytes[second + 2] = bytes[second + 2] == 'z' ? 'y' : 'z';
    QVERIFY(writeFile(journal.journalPath(), bytes));
    QList<Record> records;
    QCOMPARE(journal.read(&records), InstallJournal::ReadResult::DAMAGED);
}

void TestInstallJournal::beginRefusesAnEarlierJournal()
{
    makeVersions();
    InstallJournal journal(install());
    QString error;
    QVERIFY(journal.begin(plan(), &error));
    const QByteArray first = readFile(journal.journalPath());
    QVERIFY(!journal.begin(plan(), &error));
    QVERIFY2(error.contains(journal.directory()), qPrintable(error));
    QCOMPARE(readFile(journal.journalPath()), first);
}

void TestInstallJournal::makeVersions()
{
    QVERIFY(writeFile(install("readme.txt"), "readme 1", 0644));
    QVERIFY(writeFile(install("bin/update"), "updater 1", 0755));
    QVERIFY(writeFile(install("gone.txt"), "deleted by version 2", 0644));
    QVERIFY(writeFile(install("plugins"), "a file where version 2 has a directory", 0640));
    m_Version1 = picture(install());

    QVERIFY(writeFile(source("readme.txt"), "readme 2", 0644));
    QVERIFY(writeFile(source("bin/update"), "updater 2", 0755));
    QVERIFY(writeFile(source("plugins/p.dat"), "plugin 2", 0644));
    m_Version2 = QStringList{
        "dir bin 755",
        "dir plugins 755",
        "file bin/update 755 " + sha512("updater 2").left(16),
        "file plugins/p.dat 644 " + sha512("plugin 2").left(16),
        "file readme.txt 644 " + sha512("readme 2").left(16),
    };
}

QList<Record> TestInstallJournal::plan() const
{
    return {
        {Record::BEGIN, "2", QString()},
        {Record::MOVE_ASIDE, "plugins", "0"},
        {Record::MAKE_DIR, "plugins", QString()},
        {Record::KEEP, "readme.txt", sha512("readme 2")},
        {Record::KEEP, "bin/update", sha512("updater 2")},
        {Record::CREATE, "plugins/p.dat", sha512("plugin 2")},
        {Record::DELETE, "gone.txt", QString()},
    };
}

void TestInstallJournal::replace(const QString& rel, bool keep)
{
    InstallJournal journal(install());
    if (keep)
        QVERIFY(DurableFiles::keepFile(install(rel), journal.keptPath(rel)));
    QVERIFY(DurableFiles::copyFile(source(rel), install(rel)));
}

void TestInstallJournal::recovery_data()
{
    QTest::addColumn<Stage>("stage");
    QTest::addColumn<InstallRecovery::Outcome>("outcome");
    QTest::addColumn<int>("version"); // 1 or 2: what the installation is afterwards; 0: untouched

    using O = InstallRecovery::Outcome;
    QTest::newRow("plan cut short") << Stage::PLAN_TORN << O::NOTHING_TO_DO << 1;
    QTest::newRow("plan cut short, kept file there") << Stage::PLAN_TORN_BUT_KEPT << O::FAILED << 0;
    QTest::newRow("planned, nothing changed") << Stage::PLANNED << O::ROLLED_BACK << 1;
    QTest::newRow("one file replaced") << Stage::HALF_REPLACED << O::ROLLED_BACK << 1;
    QTest::newRow("writer's temporary left over") << Stage::WRITER_LEFT_OVER << O::ROLLED_BACK << 1;
    QTest::newRow("all replaced, not committed") << Stage::ALL_REPLACED << O::COMPLETED << 2;
    QTest::newRow("committed") << Stage::COMMITTED << O::COMPLETED << 2;
    QTest::newRow("kept file deleted") << Stage::KEPT_FILE_DELETED << O::FAILED << 0;
    QTest::newRow("journal damaged") << Stage::DAMAGED << O::FAILED << 0;
    // Regression: a kill while the ended installation's directory was removed stopped every
    // later start, which took the kept files for a journal cut short.
    QTest::newRow("journal removed, kept files left") << Stage::ENDING << O::NOTHING_TO_DO << 2;
}

void TestInstallJournal::recovery()
{
    QFETCH(Stage, stage);
    QFETCH(InstallRecovery::Outcome, outcome);
    QFETCH(int, version);
    makeVersions();
    InstallJournal journal(install());
    QString error;
    QVERIFY2(journal.begin(plan(), &error), qPrintable(error));

    const bool moveAside = stage >= Stage::HALF_REPLACED && stage != Stage::WRITER_LEFT_OVER;
    if (moveAside) {
        QVERIFY(QFile::rename(install("plugins"), journal.asidePath("0")));
        QVERIFY(QDir().mkdir(install("plugins")));
        replace("readme.txt", true);
    }
    if (stage == Stage::ALL_REPLACED || stage == Stage::COMMITTED || stage == Stage::ENDING) {
        replace("bin/update", true);
        replace("plugins/p.dat", false);
    }
    if (stage == Stage::COMMITTED || stage == Stage::ENDING)
        QVERIFY(journal.commit(&error));
    if (stage == Stage::ENDING) {
        QVERIFY(QFile::remove(install("gone.txt")));
        QVERIFY(QFile::remove(journal.journalPath()));
    }
    if (stage == Stage::KEPT_FILE_DELETED)
        QVERIFY(QFile::remove(journal.keptPath("readme.txt")));
    if (stage == Stage::WRITER_LEFT_OVER)
        QVERIFY(writeFile(install("bin/update.velpatch-a1B2c3D4.tmp"), "half", 0644));
    if (stage == Stage::PLAN_TORN || stage == Stage::PLAN_TORN_BUT_KEPT) {
        const QByteArray bytes = readFile(journal.journalPath());
        QVERIFY(writeFile(journal.journalPath(), bytes.left(bytes.size() / 2)));
    }
    if (stage == Stage::PLAN_TORN_BUT_KEPT)
        QVERIFY(DurableFiles::keepFile(install("readme.txt"), journal.keptPath("readme.txt")));
    if (stage == Stage::DAMAGED) {
        QByteArray bytes = readFile(journal.journalPath());
        bytes[bytes.indexOf('\n') + 3] = '#';
        QVERIFY(writeFile(journal.journalPath(), bytes));
    }
    const QStringList before = picture(install());

    InstallRecovery recovery(install());
    QSignalSpy messages(&recovery, &InstallRecovery::message);
    QCOMPARE(recovery.run(), outcome);

    if (version == 0) {
        // Nothing is touched, and the failure names the journal.
        QCOMPARE(picture(install()), before);
        QVERIFY2(recovery.failure().contains(journal.journalPath()), qPrintable(recovery.failure()));
        return;
    }
    QCOMPARE(picture(install()), version == 1 ? m_Version1 : m_Version2);
    QVERIFY(!journal.directoryExists());
    // The window's log says what was done.
    if (outcome != InstallRecovery::Outcome::NOTHING_TO_DO)
        QCOMPARE(messages.size(), 2);
}

void TestInstallJournal::nothingToRecover()
{
    makeVersions();
    InstallRecovery recovery(install());
    QCOMPARE(recovery.run(), InstallRecovery::Outcome::NOTHING_TO_DO);
    QCOMPARE(picture(install()), m_Version1);
}

QTEST_GUILESS_MAIN(TestInstallJournal)
#include "tst_installjournal.moc"
