// The session record in update.ini: validity rules, writing next to other groups, the copy
// for the new updater, and the end of a session.
#include "logcapture.h"
#include "updateinidata.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Writes the whole text to the path, replacing any earlier content. It returns true only if the
// file opened and every byte was written, so a short write counts as a failure. Tests use it to
// lay down hand-written ini contents that UpdateIniData then reads.
bool writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// Returns an empty array when the file cannot be opened, so a missing file and an empty one read
// the same. Tests compare raw bytes with it to see formatting that QSettings would hide, such as
// how the version number is written.
QByteArray readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Runs UpdateIniData against real files. Most cases work in a fresh temporary directory. Cases
// that use iniPath() write update.ini next to the test binary, which init and cleanup clear around
// every test.
class TestUpdateIni : public QObject
{
    Q_OBJECT

private:
    // Replaced in init before every test, so each test starts with an empty directory for
    // sessions, copies and unwritable paths. The directory it held before is deleted when reset
    // replaces it.
    QScopedPointer<QTemporaryDir> m_Dir;

private slots:
    void init();
    void cleanup();
    void iniPathIsNextToTheProgram();
    void get_data();
    void get();
    void getAcceptsNullPointers();
    void modifyKeepsOtherGroups();
    void modifyReportsUnwritableFile_data();
    void modifyReportsUnwritableFile();
    void modifyTempIniCopiesWithClientType();
    void modifyTempIniWithoutRecordWritesNothing();
    void modifyTempIniCarriesChannelAndNetworkSettings();
    void removeRecordKeepsSettings();
    void removeRecordDeletesFileWithOnlyTheRecord();
};

void TestUpdateIni::init()
{
    // A new directory per test keeps files such as a session's update.ini from one test out of the
    // next.
    m_Dir.reset(new QTemporaryDir);
    QVERIFY(m_Dir->isValid());
    // Removing the shared file first means a row without ini text really finds no file, even after
    // a test that failed before its cleanup ran.
    QFile::remove(UpdateIniData::iniPath());
}

void TestUpdateIni::cleanup()
{
    // The program directory is shared by every test of this binary: leave nothing there.
    QFile::remove(UpdateIniData::iniPath());
}

void TestUpdateIni::iniPathIsNextToTheProgram()
{
    // The path depends only on the program's directory, so every test in this binary reads and
    // writes one and the same file.
    QCOMPARE(UpdateIniData::iniPath(), QCoreApplication::applicationDirPath() + QStringLiteral("/update.ini"));
}

void TestUpdateIni::get_data()
{
    // get() replaces %DIR% with the temporary directory, so rows can name a directory that exists.
    // The "dir deleted" row appends a subdirectory that was never made.
    QTest::addColumn<QByteArray>("ini"); // %DIR% is an existing directory
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("vlrdir");

    // Going by these rows, get() accepts a record only with group current spelled exactly so, a
    // numeric version, a non-empty type and a dir that exists. vlrdir is optional and reads as
    // empty when absent.
    QTest::newRow("complete record")
        << QByteArray("[current]\nversion=5000\ndir=%DIR%\nvlrdir=/opt/vlr\ntype=update_linux_amd64\n")
        << true << 5000 << "/opt/vlr";
    QTest::newRow("without vlrdir")
        << QByteArray("[current]\nversion=5000\ndir=%DIR%\ntype=client_linux_amd64\n") << true << 5000 << "";
    // The empty ini makes get() skip the write, so together with init's removal there is no file
    // at all.
    QTest::newRow("no file") << QByteArray() << false << 0 << "";
    QTest::newRow("other groups only")
        << QByteArray("[Channel]\nbeta=true\n[update]\nproxy=http://p:1\n") << false << 0 << "";
    QTest::newRow("version abc")
        << QByteArray("[current]\nversion=abc\ndir=%DIR%\ntype=update_linux_amd64\n") << false << 0 << "";
    QTest::newRow("version missing")
        << QByteArray("[current]\ndir=%DIR%\ntype=update_linux_amd64\n") << false << 0 << "";
    QTest::newRow("type empty") << QByteArray("[current]\nversion=5000\ndir=%DIR%\ntype=\n") << false << 0 << "";
    QTest::newRow("dir empty")
        << QByteArray("[current]\nversion=5000\ndir=\ntype=update_linux_amd64\n") << false << 0 << "";
    QTest::newRow("dir deleted")
        << QByteArray("[current]\nversion=5000\ndir=%DIR%/deleted\ntype=update_linux_amd64\n") << false << 0 << "";
    QTest::newRow("keys in another group")
        << QByteArray("[Current]\nversion=5000\ndir=%DIR%\ntype=update_linux_amd64\n") << false << 0 << "";
}

void TestUpdateIni::get()
{
    QFETCH(QByteArray, ini);
    QFETCH(bool, valid);
    QFETCH(int, version);
    QFETCH(QString, vlrdir);

    // QByteArray::replace changes ini in place. That is harmless here, since ini is this call's
    // own fetched copy.
    if (!ini.isEmpty())
        QVERIFY(writeText(UpdateIniData::iniPath(), ini.replace("%DIR%", m_Dir->path().toUtf8())));

    // Sentinels that no valid record yields. The invalid branch uses them to prove get() fills no
    // output at all when it returns false.
    int readVersion = -7;
    QString type = QStringLiteral("untouched");
    QString dir = QStringLiteral("untouched");
    QString readVlrdir = QStringLiteral("untouched");
    // Exactly one log line, starting with get and the quoted path, is expected whether or not the
    // record is valid.
    LogCapture log;
    QCOMPARE(UpdateIniData::get(&readVersion, &type, &dir, &readVlrdir), valid);
    QVERIFY2(log.lines().size() == 1 && log.lines().first().startsWith(
                 QStringLiteral("get \"%1\" ").arg(UpdateIniData::iniPath())), qPrintable(log.text()));
    if (!valid) {
        QCOMPARE(readVersion, -7);
        QCOMPARE(type, QStringLiteral("untouched"));
        QCOMPARE(dir, QStringLiteral("untouched"));
        QCOMPARE(readVlrdir, QStringLiteral("untouched"));
        return;
    }
    QCOMPARE(readVersion, version);
    QCOMPARE(dir, m_Dir->path());
    QCOMPARE(readVlrdir, vlrdir);
    // Only the suffix is checked because the rows hold both update_ and client_ types and the full
    // type is not a column.
    QVERIFY(type.endsWith(QLatin1String("_linux_amd64")));
}

void TestUpdateIni::getAcceptsNullPointers()
{
    // The record names the existing temporary directory, so get() accepts it. Null output pointers
    // must then be skipped, and a single non-null one is still filled.
    QVERIFY(UpdateIniData::modify(42, m_Dir->path(), QString(), "update_linux_amd64", UpdateIniData::iniPath()));
    QVERIFY(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
    int version = 0;
    QVERIFY(UpdateIniData::get(&version, nullptr, nullptr, nullptr));
    QCOMPARE(version, 42);
}

void TestUpdateIni::modifyKeepsOtherGroups()
{
    const QString path = m_Dir->filePath(QStringLiteral("update.ini"));
    // An older current record sits after the Channel and update groups. modify must rewrite only
    // current's keys and leave the other groups' values intact.
    QVERIFY(writeText(path, "[Channel]\nbeta=true\nalphaRevno=77\n\n[update]\nproxy=http://proxy:8080\nstreams=3\n"
                            "\n[current]\nversion=1\ndir=/old\nvlrdir=\ntype=update_linux_amd64\n"));
    LogCapture log;
    // The log must be exactly two lines: the call with its quoted arguments, then the QSettings
    // status by name. vlrdir, which contains a space, must read back whole.
    QVERIFY(UpdateIniData::modify(5000, "/tmp/velloran_temp_3", "/opt/vlr client", "client_linux_amd64", path));
    QCOMPARE(log.lines(), (QStringList{
        QStringLiteral("modify \"%1\" 5000 \"/tmp/velloran_temp_3\" \"/opt/vlr client\" \"client_linux_amd64\"").arg(path),
        QStringLiteral("UpdateiniData::modify write result QSettings::NoError")}));

    QSettings settings(path, QSettings::IniFormat);
    QCOMPARE(settings.value("Channel/beta").toString(), QStringLiteral("true"));
    QCOMPARE(settings.value("Channel/alphaRevno").toString(), QStringLiteral("77"));
    QCOMPARE(settings.value("update/proxy").toString(), QStringLiteral("http://proxy:8080"));
    QCOMPARE(settings.value("update/streams").toString(), QStringLiteral("3"));
    QCOMPARE(settings.value("current/dir").toString(), QStringLiteral("/tmp/velloran_temp_3"));
    QCOMPARE(settings.value("current/vlrdir").toString(), QStringLiteral("/opt/vlr client"));
    QCOMPARE(settings.value("current/type").toString(), QStringLiteral("client_linux_amd64"));
    // Written as a decimal number.
    QVERIFY2(readText(path).contains("version=5000\n"), readText(path).constData());
}

void TestUpdateIni::modifyReportsUnwritableFile_data()
{
    // Both paths are relative to m_Dir and are created in modifyReportsUnwritableFile before the
    // call.
    QTest::addColumn<QString>("file");
    // Permissions do not stop root, so the paths are made unwritable by their form.
    QTest::newRow("path is a directory") << QStringLiteral("dir_named_update.ini");
    QTest::newRow("parent is a file") << QStringLiteral("plain_file/update.ini");
}

void TestUpdateIni::modifyReportsUnwritableFile()
{
    QFETCH(QString, file);
    // Both obstacles are made for every row, so a row only chooses which one the path runs into.
    QVERIFY(QDir(m_Dir->path()).mkpath(QStringLiteral("dir_named_update.ini")));
    QVERIFY(writeText(m_Dir->filePath(QStringLiteral("plain_file")), "x"));

    LogCapture log;
    // modify must return false and log AccessError instead of reporting success for a file it
    // could not write.
    QVERIFY(!UpdateIniData::modify(5000, m_Dir->path(), QString(), "update_linux_amd64", m_Dir->filePath(file)));
    QVERIFY2(log.contains(QStringLiteral("UpdateiniData::modify write result QSettings::AccessError")),
             qPrintable(log.text()));
}

void TestUpdateIni::modifyTempIniCopiesWithClientType()
{
    // The session directory must exist, because modifyTempIni writes update.ini inside it and the
    // copy's dir must equal it.
    const QString session = m_Dir->filePath(QStringLiteral("velloran_temp_0"));
    QVERIFY(QDir().mkpath(session));
    QVERIFY(UpdateIniData::modify(5000, session, "/opt/vlr", "update_linux_amd64", UpdateIniData::iniPath()));
    // The main file's bytes are kept to show modifyTempIni leaves it alone. The copy keeps
    // version, dir and vlrdir, but its type becomes client_linux_amd64 though the record says
    // update_linux_amd64.
    const QByteArray original = readText(UpdateIniData::iniPath());

    LogCapture log;
    QVERIFY(UpdateIniData::modifyTempIni(session));
    QCOMPARE(log.lines().first(), QStringLiteral("modifyTempIni \"%1/update.ini\"").arg(session));

    QSettings copy(session + QStringLiteral("/update.ini"), QSettings::IniFormat);
    QCOMPARE(copy.value("current/version").toInt(), 5000);
    QCOMPARE(copy.value("current/dir").toString(), session);
    QCOMPARE(copy.value("current/vlrdir").toString(), QStringLiteral("/opt/vlr"));
    QCOMPARE(copy.value("current/type").toString(), QStringLiteral("client_linux_amd64"));
    QCOMPARE(readText(UpdateIniData::iniPath()), original);
}

void TestUpdateIni::modifyTempIniWithoutRecordWritesNothing()
{
    // A non-numeric version makes the record invalid. modifyTempIni must then fail, log the read
    // failure and create no update.ini in the target directory.
    QVERIFY(writeText(UpdateIniData::iniPath(), "[current]\nversion=abc\ndir=/tmp\ntype=update_linux_amd64\n"));
    LogCapture log;
    QVERIFY(!UpdateIniData::modifyTempIni(m_Dir->path()));
    QVERIFY(log.contains(QStringLiteral("Failed to read existing update.ini")));
    QVERIFY(!QFile::exists(m_Dir->filePath(QStringLiteral("update.ini"))));
}

// Step two reads its channel, proxy and streams from the copy; an earlier copy's settings go.
void TestUpdateIni::modifyTempIniCarriesChannelAndNetworkSettings()
{
    const QString session = m_Dir->filePath(QStringLiteral("velloran_temp_0"));
    QVERIFY(QDir().mkpath(session));
    QVERIFY(writeText(UpdateIniData::iniPath(),
                      "[Channel]\nalpha=http://alpha.example/vlr\nalphaRevno=77\n\n"
                      "[update]\nproxy=http://proxy:8080\nstreams=3\n\n[other]\nkey=value\n"));
    // modify adds the current group to a main file that already holds Channel, update and an
    // unrelated group.
    QVERIFY(UpdateIniData::modify(5000, session, "/opt/vlr", "update_linux_amd64", UpdateIniData::iniPath()));
    const QString copyPath = session + QStringLiteral("/update.ini");
    // A stale copy with its own beta key and proxy. Afterwards the copy holds exactly the groups
    // Channel, current and update, Channel holds only the main file's keys, and the unrelated
    // group is not carried over.
    QVERIFY(writeText(copyPath, "[Channel]\nbeta=true\n\n[update]\nproxy=http://stale:1\n"));

    QVERIFY(UpdateIniData::modifyTempIni(session));

    QSettings copy(copyPath, QSettings::IniFormat);
    QCOMPARE(copy.childGroups(), (QStringList{"Channel", "current", "update"}));
    copy.beginGroup(QStringLiteral("Channel"));
    QCOMPARE(copy.childKeys(), (QStringList{"alpha", "alphaRevno"}));
    QCOMPARE(copy.value("alpha").toString(), QStringLiteral("http://alpha.example/vlr"));
    QCOMPARE(copy.value("alphaRevno").toInt(), 77);
    copy.endGroup();
    QCOMPARE(copy.value("update/proxy").toString(), QStringLiteral("http://proxy:8080"));
    QCOMPARE(copy.value("update/streams").toInt(), 3);
    QCOMPARE(copy.value("current/type").toString(), QStringLiteral("client_linux_amd64"));
    QCOMPARE(copy.value("current/version").toInt(), 5000);
}

void TestUpdateIni::removeRecordKeepsSettings()
{
    const QString path = m_Dir->filePath(QStringLiteral("update.ini"));
    QVERIFY(writeText(path, "[Channel]\nbeta=true\n\n[update]\nproxy=http://proxy:8080\n"));
    // removeRecord takes out the current group alone; the file stays with the user's Channel and
    // update settings.
    QVERIFY(UpdateIniData::modify(5000, m_Dir->path(), QString(), "update_linux_amd64", path));
    QVERIFY(UpdateIniData::removeRecord(path));
    QSettings settings(path, QSettings::IniFormat);
    QCOMPARE(settings.childGroups(), (QStringList{"Channel", "update"}));
    QCOMPARE(settings.value("update/proxy").toString(), QStringLiteral("http://proxy:8080"));
}

void TestUpdateIni::removeRecordDeletesFileWithOnlyTheRecord()
{
    const QString path = m_Dir->filePath(QStringLiteral("update.ini"));
    // A file that holds nothing but the record is deleted rather than left empty. A second
    // removeRecord on the missing file must still return true.
    QVERIFY(UpdateIniData::modify(5000, m_Dir->path(), QString(), "update_linux_amd64", path));
    QVERIFY(UpdateIniData::removeRecord(path));
    QVERIFY(!QFile::exists(path));
    QVERIFY(UpdateIniData::removeRecord(path)); // nothing to remove is no failure
    QVERIFY(!QFile::exists(path));
}

QTEST_GUILESS_MAIN(TestUpdateIni)
#include "tst_updateini.moc"
