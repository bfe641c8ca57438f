// A full disk under the real program, through both steps of an update: the temporary directory
// or the installation directory lies on a small tmpfs that runs out of space half-way through a
// run. The run must fail with a message, leave the installation exactly as it was, and the next
// start, with space available again, must complete the update.
//
// A failed run shows a box and waits for someone to press it; offscreen nobody can. The test
// waits until the run has logged its failure (which it does after the rollback, once no work is
// under way any more) and then kills it.
#include "installsnapshot.h"
#include "programsandbox.h"
#include "releasewriter.h"
#include "testfileserver.h"
#include "testrelease.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

Q_DECLARE_METATYPE(ReleaseWriter::Kind)

namespace {

using programsandbox::processesRunningFrom;
using programsandbox::readFile;
using programsandbox::writeFile;

constexpr int NEW_VERSION = 7001;
constexpr int RUN_TIMEOUT_MS = 180000;
constexpr qint64 MiB = 1024 * 1024;

// The last line of a run that failed; it shows its box next.
const QString s_Cancelled = QStringLiteral("Window: Update cancelled");

// Data that no packer can shrink: a packed download is as large as the file it holds.
QByteArray incompressible(qint64 size, quint32 seed)
{
    QByteArray data(int(size), Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32 *>(data.data()), int(size / sizeof(quint32)));
    return data;
}

QString mountOptions(qint64 bytes)
{
    // tmpfs takes whole pages; k rounds up to them.
    return QStringLiteral("size=%1k,mode=0755").arg((bytes + 1023) / 1024);
}

bool mountTmpfs(const QString &dir, qint64 bytes, QString *error)
{
    const QByteArray options = mountOptions(bytes).toLatin1();
    if (::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                options.constData())
        == 0)
        return true;
    *error = QString::fromLocal8Bit(strerror(errno));
    return false;
}

// Grows or shrinks a mounted tmpfs, keeping its files.
bool resizeTmpfs(const QString &dir, qint64 bytes)
{
    const QByteArray options = mountOptions(bytes).toLatin1();
    return ::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs",
                   MS_REMOUNT | MS_NOSUID | MS_NODEV, options.constData())
        == 0;
}

qint64 freeBytes(const QString &dir)
{
    struct statvfs info;
    if (::statvfs(QFile::encodeName(dir).constData(), &info) != 0)
        return -1;
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

qint64 usedBytes(const QString &dir)
{
    struct statvfs info;
    if (::statvfs(QFile::encodeName(dir).constData(), &info) != 0)
        return -1;
    return qint64(info.f_blocks - info.f_bfree) * qint64(info.f_frsize);
}

// Takes all free space of dir's filesystem but `leave` bytes with the file `path`.
bool fillUp(const QString &dir, const QString &path, qint64 leave)
{
    const qint64 size = freeBytes(dir) - leave;
    if (size <= 0)
        return false;
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool allocated = ::posix_fallocate(fd, 0, off_t(size)) == 0;
    ::close(fd);
    return allocated;
}

// Everything but the session record, which a failed run keeps on purpose: the next start
// continues the session from it.
QMap<QString, InstalledFile> installation(const QString &dir)
{
    QMap<QString, InstalledFile> files = snapshot(dir);
    files.remove(QStringLiteral("update.ini"));
    return files;
}

} // namespace

class tst_DiskFull : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void tempDirFull_data();
    void tempDirFull();
    void installDirFull_data();
    void installDirFull();
    void noRoomForSessionRecord();
    void tempDirHoldsOnlyDownloads();

private:
    QString path(const QString &relative) const { return m_Sandbox->filePath(relative); }
    void mountSmall(const QString &dir, qint64 bytes);
    void installVersionOne();
    void publishRelease(ReleaseWriter::Kind voicesKind, bool newUpdater);
    void startUpdater();
    void awaitFailedRun(const QStringList &expected, const QString &lastLine = s_Cancelled);
    void completeUpdate();
    // Waits for the run started last to start the client and end.
    void awaitClient();
    // Checks that version 2 is installed and nothing but the log is left in the temporary directory.
    void checkVersionTwo();
    QString logs() const;

    std::unique_ptr<QTemporaryDir> m_Sandbox;
    std::unique_ptr<TestFileServer> m_Server;
    std::vector<std::unique_ptr<QProcess>> m_Runs;
    QStringList m_Mounts;
    QByteArray m_Program; // the built updater
    QString m_Install;
    QString m_Temp;
    QString m_Marker;
    QString m_Filler;
    // The first request of this path fills the temporary directory up to m_LeaveFree bytes.
    QByteArray m_FillAt;
    qint64 m_LeaveFree = 0;
    bool m_Filled = false;
    QMap<QString, InstalledFile> m_Before;
    QString m_FailedLog; // the log of the run that failed
    // Version 2 of the updater and of the large file, published by publishRelease().
    QByteArray m_NewUpdater;
    QByteArray m_NewVoices;
};

void tst_DiskFull::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("Mounting a small tmpfs needs root; run as root to test a full disk.");
    QTemporaryDir probe;
    QVERIFY(probe.isValid());
    QString error;
    if (!mountTmpfs(probe.path(), 64 * 1024, &error))
        QSKIP(qPrintable(QStringLiteral("Cannot mount a tmpfs here (%1); a full disk is not tested.").arg(error)));
    ::umount2(QFile::encodeName(probe.path()).constData(), MNT_DETACH);
    m_Program = readFile(QStringLiteral(UPDATE_BINARY));
    QVERIFY(!m_Program.isEmpty());
}

void tst_DiskFull::init()
{
    m_Sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(m_Sandbox->isValid());
    QVERIFY(programsandbox::makeDirectories(m_Sandbox->path()));
    m_Install = path(QStringLiteral("install"));
    m_Temp = path(QStringLiteral("tmp"));
    m_Marker = path(QStringLiteral("client-started"));
    m_Filler = m_Temp + QStringLiteral("/filler");
    m_FillAt.clear();
    m_Filled = false;
    m_Server = std::make_unique<TestFileServer>();
    QVERIFY(m_Server->isListening());
    const TestFileServer::Handler serve = serveDirectory(path(QStringLiteral("served")), "/files/");
    m_Server->setHandler([this, serve](const QByteArray &requested, int attempt) {
        // Before the first byte of the download is written.
        if (attempt == 0 && !m_FillAt.isEmpty() && requested == m_FillAt)
            m_Filled = fillUp(m_Temp, m_Filler, m_LeaveFree);
        return serve(requested, attempt);
    });
}

void tst_DiskFull::cleanup()
{
    // The messages of a failed check are cut short: the whole logs explain it.
    if (QTest::currentTestFailed())
        fprintf(stderr, "%s\n", qPrintable(logs()));
    // A run that hangs (a box nobody answers) must not keep a mount busy.
    programsandbox::killProcessesRunningFrom(m_Sandbox->path());
    for (const std::unique_ptr<QProcess> &run : m_Runs)
        run->waitForFinished(10000);
    m_Runs.clear();
    m_Server.reset();
    for (const QString &dir : qAsConst(m_Mounts)) {
        if (::umount(QFile::encodeName(dir).constData()) != 0)
            ::umount2(QFile::encodeName(dir).constData(), MNT_DETACH);
    }
    m_Mounts.clear();
    m_Sandbox.reset();
}

void tst_DiskFull::mountSmall(const QString &dir, qint64 bytes)
{
    QString error;
    QVERIFY2(mountTmpfs(dir, bytes, &error), qPrintable(error));
    m_Mounts << dir;
}

// Version 1 as installed: the updater (the built program with a trailer that makes it the old
// version; bytes after an ELF image do not matter to it) and the client's files, one of them
// large.
void tst_DiskFull::installVersionOne()
{
    QVERIFY(writeFile(m_Install + "/update", m_Program + "\nold version trailer\n", true));
    QVERIFY(writeFile(m_Install + "/vlrclient_runscript.sh", "#!/bin/sh\necho old client\n", true));
    QVERIFY(writeFile(m_Install + "/readme.txt", "old readme", false));
    QVERIFY(writeFile(m_Install + "/obsolete.txt", "goes away", false));
    QVERIFY(writeFile(m_Install + "/voices.pak", incompressible(1 * MiB, 1), false));
    m_Before = installation(m_Install);
}

// Version 2: client files of which voices.pak grows fourfold, and a new updater or the installed
// one. The client's keys sort voices.pak last, so that it is replaced after the others.
void tst_DiskFull::publishRelease(ReleaseWriter::Kind voicesKind, bool newUpdater)
{
    m_NewUpdater = m_Program + (newUpdater ? "\nnew version trailer, a little longer\n" : "\nold version trailer\n");
    const QByteArray newScript = programsandbox::startScript(m_Marker);
    m_NewVoices = incompressible(4 * MiB, 2);

    TestRelease release(path(QStringLiteral("served")), NEW_VERSION);
    using Kind = ReleaseWriter::Kind;
    ReleaseWriter updaterIni(&release);
    QVERIFY(updaterIni.addFile("update", "update", m_NewUpdater, Kind::GZIP));
    QVERIFY2(release.addProductIni(QStringLiteral("update_linux_amd64.ini"), updaterIni.text()),
             qPrintable(release.errorString()));
    ReleaseWriter clientIni(&release);
    QVERIFY(clientIni.addFile("client", "update", m_NewUpdater, Kind::GZIP));
    QVERIFY(clientIni.addFile("client", "readme.txt", "new readme", Kind::PLAIN));
    QVERIFY(clientIni.addFile("client", "vlrclient_runscript.sh", newScript, Kind::LZMA2));
    QVERIFY2(clientIni.addFile("client", "voices.pak", m_NewVoices, voicesKind), qPrintable(clientIni.errorString()));
    clientIni.addLine("delete", "obsolete.txt", "1");
    QVERIFY2(release.addProductIni(QStringLiteral("vlr_client_linux_amd64.ini"), clientIni.text()),
             qPrintable(release.errorString()));
}

void tst_DiskFull::startUpdater()
{
    auto run = std::make_unique<QProcess>();
    const QProcessEnvironment environment =
        programsandbox::environment(m_Sandbox->path(), m_Server->baseUrl());
    QVERIFY(programsandbox::startUpdater(*run, m_Sandbox->path(), environment,
                                         {"update_linux_amd64", QString::number(NEW_VERSION)}));
    m_Runs.push_back(std::move(run));
}

QString tst_DiskFull::logs() const
{
    return programsandbox::logs(m_Sandbox->path(), 20000);
}

// Waits for the run that fails (until it has logged lastLine), checks what it logged, kills it
// in its box and checks that the installation is as before.
void tst_DiskFull::awaitFailedRun(const QStringList &expected, const QString &lastLine)
{
    QString &failedLog = m_FailedLog;
    failedLog.clear();
    const auto failed = [&] {
        for (const QString &file : programsandbox::logFiles(m_Sandbox->path())) {
            const QString text = QString::fromUtf8(readFile(file));
            if (text.contains(lastLine)) {
                failedLog = text;
                return true;
            }
        }
        return false;
    };
    // The file server answers from this event loop, so wait without blocking it. A run that
    // wrongly succeeds ends with the client started, or with no process left.
    QVERIFY2(QTest::qWaitFor([&] {
                 return failed() || QFile::exists(m_Marker) || processesRunningFrom(m_Sandbox->path()).isEmpty();
             }, RUN_TIMEOUT_MS),
             "the run neither failed nor ended");
    QVERIFY2(!QFile::exists(m_Marker), "the client was started");
    QVERIFY2(failed(), "the run ended without reporting a failure");

    for (const QString &pattern : expected)
        QVERIFY2(failedLog.contains(QRegularExpression(pattern)),
                 qPrintable(QStringLiteral("nothing like \"%1\" in the failed run's log").arg(pattern)));
    QVERIFY2(!failedLog.contains(QStringLiteral("Update successfully finished")), "the failed run reports success");

    // Only the failed run, waiting in its box, is left; nothing it started runs.
    const QList<qint64> running = processesRunningFrom(m_Sandbox->path());
    QCOMPARE(running.size(), 1);
    ::kill(pid_t(running.first()), SIGKILL);
    QVERIFY(QTest::qWaitFor([&] { return processesRunningFrom(m_Sandbox->path()).isEmpty(); }, RUN_TIMEOUT_MS));

    const QMap<QString, InstalledFile> after = installation(m_Install);
    QCOMPARE(after.keys(), m_Before.keys());
    for (auto it = m_Before.cbegin(); it != m_Before.cend(); ++it) {
        QVERIFY2(after.value(it.key()).content == it.value().content, qPrintable(it.key()));
        QCOMPARE(after.value(it.key()).permissions, it.value().permissions);
    }
}

// Starts the installed updater again and checks that it installs version 2 through both steps.
void tst_DiskFull::completeUpdate()
{
    startUpdater();
    awaitClient();
    if (!QTest::currentTestFailed())
        checkVersionTwo();
}

void tst_DiskFull::awaitClient()
{
    QVERIFY2(QTest::qWaitFor([&] { return QFile::exists(m_Marker); }, RUN_TIMEOUT_MS), "the client was not started");
    QVERIFY2(QTest::qWaitFor([&] { return processesRunningFrom(m_Sandbox->path()).isEmpty(); }, RUN_TIMEOUT_MS),
             "the update did not end");
}

void tst_DiskFull::checkVersionTwo()
{
    QCOMPARE(readFile(m_Marker), m_Install.toUtf8() + "\nnew readme");
    QVERIFY(readFile(m_Install + "/update") == m_NewUpdater);
    QVERIFY(QFileInfo(m_Install + "/update").isExecutable());
    QVERIFY(readFile(m_Install + "/voices.pak") == m_NewVoices);
    QVERIFY(!QFile::exists(m_Install + "/obsolete.txt"));
    QStringList files = installation(m_Install).keys();
    QCOMPARE(files, (QStringList{"readme.txt", "update", "vlrclient_runscript.sh", "voices.pak"}));
    QVERIFY(!readFile(m_Install + "/update.ini").contains("[current]"));
    QStringList left = QDir(m_Temp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    left.removeAll(QStringLiteral("velloran_update_log"));
    QCOMPARE(left, QStringList());
}

void tst_DiskFull::tempDirFull_data()
{
    QTest::addColumn<QString>("fillAt"); // a file of the release: its request fills the disk
    QTest::addColumn<bool>("downloadFits");
    QTest::addColumn<bool>("newUpdater");
    QTest::addColumn<QStringList>("expected");

    // The installed updater is up to date: step one copies it into the session directory to
    // start it from there, and finds no room.
    QTest::newRow("installed updater copied in step one")
        << "update_linux_amd64.ini.sig" << true << false
        << QStringList{"Window: Could not copy '[^']*/install/update' to '",
                       "Window: There is not enough free space in [^\\n]*/velloran_temp_"};
    // The new updater's download fits, the program unpacked from it does not.
    QTest::newRow("new updater unpacked in step one")
        << "update/update.gz" << true << true
        << QStringList{"Window: Could not unzip '[^']*/update.gz'",
                       "Window: There is not enough free space in [^\\n]*/velloran_temp_"};
    // Half the download fits, every attempt.
    QTest::newRow("client download in step two")
        << "client/voices.pak._lzma2_" << false << true
        << QStringList{"Window: (Error writing to file [^\\n]*/voices.pak._lzma2_|No space left on device)",
                       "Window: Unable to download client/voices.pak._lzma2_"};
}

// Regression: step two copied every installed file it wrote over into the session directory,
// so a temporary directory with room for the downloads only failed on every run. The old files
// are kept beside the installation now, under second names that take no room.
void tst_DiskFull::tempDirHoldsOnlyDownloads()
{
    mountSmall(m_Temp, 4 * qint64(m_Program.size()) + 64 * MiB);
    installVersionOne();
    publishRelease(ReleaseWriter::Kind::LZMA2, true);
    if (QTest::currentTestFailed())
        return;
    const QString last = QStringLiteral("client/voices.pak._lzma2_");
    const qint64 download = QFileInfo(path(QStringLiteral("served/%1/%2").arg(NEW_VERSION).arg(last))).size();
    QVERIFY(download > 0);
    m_LeaveFree = download + 1 * MiB;
    m_FillAt = QStringLiteral("/files/%1/%2").arg(NEW_VERSION).arg(last).toUtf8();

    startUpdater();
    awaitClient();
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(m_Filled, "the temporary directory was never filled");
    QVERIFY(QFile::remove(m_Filler));
    checkVersionTwo();
}

void tst_DiskFull::tempDirFull()
{
    QFETCH(QString, fillAt);
    QFETCH(bool, downloadFits);
    QFETCH(bool, newUpdater);
    QFETCH(QStringList, expected);

    // Room for a whole run until the filler takes it.
    mountSmall(m_Temp, 4 * qint64(m_Program.size()) + 64 * MiB);
    installVersionOne();
    publishRelease(ReleaseWriter::Kind::LZMA2, newUpdater);
    if (QTest::currentTestFailed())
        return;
    const qint64 download = QFileInfo(path(QStringLiteral("served/%1/%2").arg(NEW_VERSION).arg(fillAt))).size();
    QVERIFY(download > 0);
    m_LeaveFree = downloadFits ? download + 1 * MiB : download / 2;
    m_FillAt = QStringLiteral("/files/%1/%2").arg(NEW_VERSION).arg(fillAt).toUtf8();

    startUpdater();
    awaitFailedRun(expected);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(m_Filled, "the temporary directory was never filled");

    QVERIFY(QFile::remove(m_Filler));
    m_FillAt.clear();
    completeUpdate();
}

void tst_DiskFull::installDirFull_data()
{
    QTest::addColumn<ReleaseWriter::Kind>("kind");
    QTest::addColumn<bool>("newUpdater");
    QTest::addColumn<QString>("failure");

    // Every producer writes beside the old file and renames: the container's unpacker, the gzip
    // unpack and the copy.
    QTest::newRow("container") << ReleaseWriter::Kind::LZMA2 << false
                               << "Window: Could not unpack '[^']*/voices.pak._lzma2_'";
    QTest::newRow("gzip") << ReleaseWriter::Kind::GZIP << false << "Window: Could not unzip '[^']*/voices.pak.gz'";
    QTest::newRow("plain") << ReleaseWriter::Kind::PLAIN << false << "Window: Could not copy '[^']*/voices.pak'";
    // The new updater is written at the same time as the grown file: either may be the one
    // that finds no room, and the other must still be undone.
    QTest::newRow("beside the new updater") << ReleaseWriter::Kind::LZMA2 << true
                                            << "Window: Could not (unpack|unzip) '";
}

void tst_DiskFull::installDirFull()
{
    QFETCH(ReleaseWriter::Kind, kind);
    QFETCH(bool, newUpdater);
    QFETCH(QString, failure);

    // Room for version 1 and a little more, but not for the grown file.
    mountSmall(m_Install, 4 * qint64(m_Program.size()) + 64 * MiB);
    installVersionOne();
    publishRelease(kind, newUpdater);
    if (QTest::currentTestFailed())
        return;
    const qint64 versionOne = usedBytes(m_Install);
    QVERIFY(versionOne > 0);
    QVERIFY(resizeTmpfs(m_Install, versionOne + 1 * MiB));

    startUpdater();
    // The user is told what is wrong, not only which file failed.
    awaitFailedRun({failure, QStringLiteral("Window: There is not enough free space in [^\\n]*/install\\b"),
                    QStringLiteral("Window: rolling back file updates")});
    if (QTest::currentTestFailed())
        return;
    // The failure came after another file had been replaced: the grown file is the last to
    // start, once one of those before it has ended.
    const int rolledBack = m_FailedLog.indexOf(QStringLiteral("Window: rolling back file updates"));
    const QRegularExpression replaced(
        QStringLiteral("Window: (Copied file '[^']*/readme.txt'|Set executable flag on [^\\n]*/vlrclient_runscript.sh)"));
    const QRegularExpressionMatch first = replaced.match(m_FailedLog);
    QVERIFY2(first.hasMatch() && first.capturedStart() < rolledBack, "no replacement before the failure");

    QVERIFY(resizeTmpfs(m_Install, versionOne + 64 * MiB));
    completeUpdate();
}

// Not even the session record fits into the installation: the run stops before it starts, the
// user's settings in update.ini stay, and no session directory is left behind.
void tst_DiskFull::noRoomForSessionRecord()
{
    mountSmall(m_Install, 4 * qint64(m_Program.size()) + 64 * MiB);
    installVersionOne();
    const QByteArray settings = "[update]\nstreams=3\n";
    QVERIFY(writeFile(m_Install + "/update.ini", settings, false));
    publishRelease(ReleaseWriter::Kind::LZMA2, true);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(resizeTmpfs(m_Install, usedBytes(m_Install)));

    const QString failure = QStringLiteral("Window: Failed to write update.ini");
    startUpdater();
    awaitFailedRun({failure}, failure);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(readFile(m_Install + "/update.ini"), settings);

    QVERIFY(resizeTmpfs(m_Install, usedBytes(m_Install) + 64 * MiB));
    completeUpdate();
    QVERIFY(readFile(m_Install + "/update.ini").contains("streams=3"));
}

QTEST_MAIN(tst_DiskFull)
#include "tst_diskfull.moc"
