// The real program through a whole two-step update, as a user starts it: the installed updater
// fetches the new updater, restarts itself from the session directory with --clientupdate, and
// that second process installs the client and starts its start script. Offscreen, against a
// release built by the test and served over HTTP.
#include "installsnapshot.h"
#include "programsandbox.h"
#include "releasewriter.h"
#include "testfileserver.h"
#include "testrelease.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

using programsandbox::processesRunningFrom;
using programsandbox::readFile;
using programsandbox::writeFile;

constexpr int OLD_VERSION = 7000;
constexpr int NEW_VERSION = 7001;
constexpr int RUN_TIMEOUT_MS = 240000;

} // namespace

class tst_TwoStep : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void updatesUpdaterThenClient();

private:
    QString path(const QString &relative) const { return m_Sandbox->filePath(relative); }
    void publishRelease();
    QString updaterLog() const;

    std::unique_ptr<QTemporaryDir> m_Sandbox;
    std::unique_ptr<TestFileServer> m_Server;
    QByteArray m_Program; // the built updater
    QString m_Install;
    QString m_Marker;
};

void tst_TwoStep::init()
{
    m_Sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(m_Sandbox->isValid());
    QVERIFY(programsandbox::makeDirectories(m_Sandbox->path()));
    m_Install = path(QStringLiteral("install"));
    m_Marker = path(QStringLiteral("client-started"));
    m_Program = readFile(QStringLiteral(UPDATE_BINARY));
    QVERIFY(!m_Program.isEmpty());
    m_Server = std::make_unique<TestFileServer>();
    QVERIFY(m_Server->isListening());
    m_Server->setHandler(serveDirectory(path(QStringLiteral("served")), "/files/"));
}

void tst_TwoStep::cleanup()
{
    programsandbox::killProcessesRunningFrom(m_Sandbox->path());
    m_Server.reset();
    m_Sandbox.reset();
}

// The installed version: the updater (the built program with a trailer that makes it the old
// version; bytes after an ELF image do not matter to it), and the client's files.
void tst_TwoStep::publishRelease()
{
    const QByteArray oldUpdater = m_Program + "\nold version trailer\n";
    const QByteArray newUpdater = m_Program + "\nnew version trailer, a little longer\n";
    const QByteArray oldScript = "#!/bin/sh\necho old client\n";
    const QByteArray newScript = programsandbox::startScript(m_Marker);
    QVERIFY(writeFile(m_Install + "/update", oldUpdater, true));
    QVERIFY(writeFile(m_Install + "/vlrclient_runscript.sh", oldScript, true));
    QVERIFY(writeFile(m_Install + "/readme.txt", "old readme", false));
    QVERIFY(writeFile(m_Install + "/obsolete.txt", "goes away", false));

    const QByteArray oldHelper = readFile(QStringLiteral(VLR_TEST_DATA_DIR "/executable_pairs/old_elf64_x64.so"));
    const QByteArray newHelper = readFile(QStringLiteral(VLR_TEST_DATA_DIR "/executable_pairs/new_elf64_x64.so"));
    QVERIFY(!oldHelper.isEmpty() && !newHelper.isEmpty());
    QVERIFY(writeFile(m_Install + "/libupdatehelper.so", oldHelper, true));

    TestRelease release(path(QStringLiteral("served")), NEW_VERSION);
    using Kind = ReleaseWriter::Kind;
    // Step one: the updater's own product ini. One of its libraries comes as a patch of the
    // installed one.
    ReleaseWriter updaterIni(&release);
    QVERIFY(updaterIni.addFile("update", "update", newUpdater, Kind::GZIP));
    QVERIFY(updaterIni.addFile("update", "libupdatehelper.so", newHelper, Kind::LZMA2));
    QVERIFY2(updaterIni.addPatch("update", "libupdatehelper.so", oldHelper, newHelper, OLD_VERSION),
             qPrintable(updaterIni.errorString()));
    QVERIFY2(release.addProductIni(QStringLiteral("update_linux_amd64.ini"), updaterIni.text()),
             qPrintable(release.errorString()));
    // Step two: the client's product ini, which also carries the updater's files.
    ReleaseWriter clientIni(&release);
    QVERIFY(clientIni.addFile("client", "update", newUpdater, Kind::GZIP));
    QVERIFY(clientIni.addFile("client", "libupdatehelper.so", newHelper, Kind::LZMA2));
    QVERIFY(clientIni.addPatch("client", "libupdatehelper.so", oldHelper, newHelper, OLD_VERSION));
    QVERIFY(clientIni.addFile("client", "vlrclient_runscript.sh", newScript, Kind::LZMA2));
    QVERIFY(clientIni.addFile("client", "readme.txt", "new readme", Kind::PLAIN));
    clientIni.addLine("delete", "obsolete.txt", "1");
    QVERIFY2(release.addProductIni(QStringLiteral("vlr_client_linux_amd64.ini"), clientIni.text()),
             qPrintable(release.errorString()));
}

QString tst_TwoStep::updaterLog() const
{
    return programsandbox::logs(m_Sandbox->path(), 6000);
}

void tst_TwoStep::updatesUpdaterThenClient()
{
    publishRelease();

    QProcess stepOne;
    const QProcessEnvironment environment =
        programsandbox::environment(m_Sandbox->path(), m_Server->baseUrl());
    QVERIFY(programsandbox::startUpdater(stepOne, m_Sandbox->path(), environment,
                                         {"update_linux_amd64", QString::number(NEW_VERSION)}));

    // The file server answers from this event loop, so wait without blocking it.
    QVERIFY2(QTest::qWaitFor([&] { return stepOne.state() == QProcess::NotRunning; }, RUN_TIMEOUT_MS),
             qPrintable(updaterLog()));
    QCOMPARE(stepOne.exitStatus(), QProcess::NormalExit);
    QVERIFY2(stepOne.exitCode() == 0, qPrintable(updaterLog()));

    // Step two runs detached from the session directory and starts the client at its end.
    QVERIFY2(QTest::qWaitFor([&] { return QFile::exists(m_Marker); }, RUN_TIMEOUT_MS), qPrintable(updaterLog()));
    QVERIFY2(QTest::qWaitFor([&] { return processesRunningFrom(m_Sandbox->path()).isEmpty(); }, RUN_TIMEOUT_MS),
             qPrintable(updaterLog()));

    // The client was started from the installation, after its files were in place.
    QCOMPARE(readFile(m_Marker), m_Install.toUtf8() + "\nnew readme");
    QCOMPARE(readFile(m_Install + "/update"), m_Program + "\nnew version trailer, a little longer\n");
    QVERIFY(QFileInfo(m_Install + "/update").isExecutable());
    QCOMPARE(readFile(m_Install + "/readme.txt"), QByteArray("new readme"));
    QVERIFY(!QFile::exists(m_Install + "/obsolete.txt"));
    QStringList files;
    for (const QString &entry : snapshot(m_Install).keys())
        files << entry;
    // update.ini keeps no session: a later start begins afresh.
    files.removeAll(QStringLiteral("update.ini"));
    QCOMPARE(files, (QStringList{"libupdatehelper.so", "readme.txt", "update", "vlrclient_runscript.sh"}));
    QCOMPARE(readFile(m_Install + "/libupdatehelper.so"),
             readFile(QStringLiteral(VLR_TEST_DATA_DIR "/executable_pairs/new_elf64_x64.so")));
    const QString installedIni = m_Install + QStringLiteral("/update.ini");
    if (QFile::exists(installedIni))
        QVERIFY(!readFile(installedIni).contains("[current]"));

    // Both steps went through the web server. The library's patch, fetched by step one, lies in
    // the session directory with its digest and is not fetched again by step two.
    const QList<QByteArray> requested = m_Server->requestedPaths();
    const QByteArray base = "/files/" + QByteArray::number(NEW_VERSION) + "/";
    QCOMPARE(requested.count(base + "update/libupdatehelper.so.7000_patch_"), 1);
    QVERIFY(!requested.contains(base + "client/libupdatehelper.so.7000_patch_"));
    QVERIFY(requested.contains(base + "client/vlrclient_runscript.sh._lzma2_"));
    // Nothing of the session is left in the temporary directory.
    QStringList left = QDir(path(QStringLiteral("tmp"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    left.removeAll(QStringLiteral("velloran_update_log"));
    QCOMPARE(left, QStringList());
}

QTEST_MAIN(tst_TwoStep)
#include "tst_twostep.moc"
