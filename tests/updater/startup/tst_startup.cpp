// Start-up and shutdown of whole processes: exit codes, log lines, clean-up of old files and
// the single-instance guard.
#include "UpdateMessage.pb.h"
#include "buildsettings.h"
#include "environmentguard.h"
#include "signedanswers.h"
#include "singleinstancechecker.h"
#include "testhttpserver.h"
#include "updateinidata.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray stableAnswer(int version, const char *versionString, const char *channelName = "stable")
{
    velloran::update::Versions versions;
    versions.set_licenseagreementid(1);
    auto *channel = versions.add_channels();
    channel->set_name(channelName);
    channel->set_version_number(version);
    channel->set_version_string(versionString);
    const std::string bytes = versions.SerializeAsString();
    const QByteArray answer(bytes.data(), int(bytes.size()));
    // An updater built to require signed answers gets them signed, as the release tool signs them.
    return BuildSettings::signedVersionsRequired() ? signedVersionAnswer(answer) : answer;
}

// How long a started program may take to reach a point: generous, since a sanitizer build on a
// loaded machine is slow, and waiting costs nothing when it gets there.
const int s_WaitMs = 60000;

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT

private:
    // Starts a program with a private temp directory, home and configuration directory.
    QProcess *start(const QString &program, const QStringList &args, const QString &home = QString(),
                    QProcess::ProcessChannelMode channels = QProcess::ForwardedErrorChannel);
    QString logText() const;
    bool waitForLog(const QString &text, int timeoutMs = s_WaitMs) const;
    // An installation with a copy of the harness and a session directory with another, whose
    // records say that the installation's step one handed the session for version over to it.
    void layOutHandedOverSession(int version);
    QString install() const { return m_Tmp->path() + QStringLiteral("/install"); }
    QString session() const { return m_Tmp->path() + QStringLiteral("/velloran_temp_0"); }
    QString program(const QString &dir) const { return dir + QStringLiteral("/update_harness"); }
    QString recordedDir(const QString &iniFile) const;
    QString runtimeDir() const { return m_Tmp->path() + QStringLiteral("/xdg"); }

    QScopedPointer<QTemporaryDir> m_Tmp;
    bool m_WithRuntimeDir = true; // started programs get runtimeDir() as XDG_RUNTIME_DIR
    TestHttpServer *m_Service = nullptr;
    TestHttpServer *m_Files = nullptr; // the file server of runs that get that far
    QList<QProcess *> m_Processes;

private slots:
    void init();
    void cleanup();
    void exitCodes_data();
    void exitCodes();
    void runOutcomeSetsExitStatus_data();
    void runOutcomeSetsExitStatus();
    void versionOnCommandLineStartsFromTimer();
    void versionFromServiceMakesConfigurationReady();
    void oldFilesAreRemoved();
    void secondInstanceHandsOver_data();
    void secondInstanceHandsOver();
    void otherUserRunsAlongside();
    void logBehindALinkIsNotWritten();
    void installedStartComesToTheClientRun();
    void installedStartAsksTheSessionUpdater();
    void killedClientRunIsContinuedOrRemoved_data();
    void killedClientRunIsContinuedOrRemoved();
};

void TestStartup::init()
{
    m_Tmp.reset(new QTemporaryDir);
    QVERIFY(m_Tmp->isValid());
    QDir(m_Tmp->path()).mkpath(QStringLiteral("home"));
    QDir(m_Tmp->path()).mkpath(QStringLiteral("config"));
    QDir(m_Tmp->path()).mkpath(QStringLiteral("xdg"));
    QVERIFY(QFile::setPermissions(runtimeDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    m_WithRuntimeDir = true;
    m_Service = new TestHttpServer(this);
    m_Service->holdRequests();
    m_Files = new TestHttpServer(this);
    m_Files->holdRequests();
}

void TestStartup::cleanup()
{
    for (QProcess *process : qAsConst(m_Processes)) {
        process->kill();
        process->waitForFinished(5000);
        delete process;
    }
    m_Processes.clear();
    // A run that got as far as the engine recorded its session next to the program (and, when
    // killed while writing it, left the lock file of the write).
    for (const char *program : {UPDATE_BINARY, HARNESS_BINARY, STANDIN_BINARY}) {
        const QDir dir = QFileInfo(QString::fromUtf8(program)).absoluteDir();
        QFile::remove(dir.filePath(QStringLiteral("update.ini")));
        QFile::remove(dir.filePath(QStringLiteral("update.ini.lock")));
    }
    delete m_Service;
    m_Service = nullptr;
    delete m_Files;
    m_Files = nullptr;
}

QProcess *TestStartup::start(const QString &program, const QStringList &args, const QString &home,
                             QProcess::ProcessChannelMode channels)
{
    auto *process = new QProcess;
    m_Processes.append(process);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), m_Tmp->path());
    env.insert(QStringLiteral("HOME"), home.isEmpty() ? m_Tmp->path() + QStringLiteral("/home") : home);
    env.insert(QStringLiteral("VLR_CONFIG_DIR"), m_Tmp->path() + QStringLiteral("/config"));
    if (m_WithRuntimeDir)
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
    else
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    env.insert(QStringLiteral("VLR_VERSION_URL"), m_Service->urlFor(QStringLiteral("/vlr-client-2")));
    // Downloads are held too: a run that gets that far stays under way.
    env.insert(QStringLiteral("VLR_DOWNLOAD_BASE"), m_Files->urlFor(QStringLiteral("/files")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(channels);
    process->start(program, args);
    return process;
}

QString TestStartup::logText() const
{
    QString text;
    const QDir dir(m_Tmp->path() + QStringLiteral("/velloran_update_log"));
    for (const QString &name : dir.entryList(QDir::Files, QDir::Name)) {
        QFile file(dir.absoluteFilePath(name));
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

bool TestStartup::waitForLog(const QString &text, int timeoutMs) const
{
    return QTest::qWaitFor([&] { return logText().contains(text); }, timeoutMs);
}

void TestStartup::exitCodes_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("logLines");
    QTest::addColumn<bool>("queried");

    QTest::newRow("version not a number")
        << QStringList{"client_linux_amd64", "abc"} << 0 << QByteArray() << 1
        << QStringList{"Harness closes box: \"Invalid version nr (abc)\"",
                       "Warning\t|\tFailed to parse command line options, aborting"}
        << false;
    // A failed query is a failure to a launcher, not a normal end.
    QTest::newRow("version query fails")
        << QStringList() << 500 << QByteArray() << 1
        << QStringList{"Harness closes box: \"Failed to query latest client\\nversion from update server.\""} << true;
    QTest::newRow("version answer over 1 MiB")
        << QStringList() << 200 << (stableAnswer(5000, "3.6.2") + QByteArray(1024 * 1024, '\0')) << 1
        << QStringList{"Version query: answer larger than 1048576 bytes, giving up",
                       "Harness closes box: \"Failed to query latest client\\nversion from update server.\""}
        << true;
    QTest::newRow("no version for the channel")
        << QStringList() << 200 << stableAnswer(7, "x", "beta") << 1
        << QStringList{"Harness closes box: \"Update server returned no version\""} << true;
    QTest::newRow("invalid version from the service")
        << QStringList() << 200 << stableAnswer(-1, "x") << 1
        << QStringList{"Harness closes box: \"Update server returned invalid version nr (4294967295)\""} << true;
}

void TestStartup::exitCodes()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    QFETCH(int, exitCode);
    QFETCH(QStringList, logLines);
    QFETCH(bool, queried);

    if (status != 0)
        m_Service->setResponse(status, answer);
    QProcess *process = start(QStringLiteral(HARNESS_BINARY), args);
    // Keep serving the version query while waiting.
    QTRY_VERIFY2_WITH_TIMEOUT(process->state() == QProcess::NotRunning, qPrintable(logText()), 30000);
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), exitCode);
    const QString log = logText();
    for (const QString &line : logLines)
        QVERIFY2(log.contains(line), qPrintable(log));
    QCOMPARE(!m_Service->requestedPaths().isEmpty(), queried);
}

// The window stays open after a failed run; closing it must still tell whoever started the
// updater that the update did not happen, while a user's abort is no failure.
void TestStartup::runOutcomeSetsExitStatus_data()
{
    QTest::addColumn<QByteArray>("close"); // when the stand-in user closes the window
    QTest::addColumn<int>("filesStatus");  // the file server's answer; 0: held, the run goes on
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("logLines");

    QTest::newRow("failed run, window closed after its box")
        << QByteArray("after-failure") << 404 << 1
        << QStringList{"Window: update_linux_amd64.ini._lzma2_ returned 404",
                       "Stand-in answers box: \"Update cancelled. Push \\\"Details\\\" to check reasons.\"",
                       "Stand-in closes the window"};
    QTest::newRow("run aborted by the user")
        << QByteArray("during-run") << 0 << 0
        << QStringList{"Stand-in closes the window",
                       "Stand-in answers box: \"<p>Update in progress.</p><p>Are you sure you want to abort?</p>\"",
                       "Window: User aborted update"};
}

void TestStartup::runOutcomeSetsExitStatus()
{
    QFETCH(QByteArray, close);
    QFETCH(int, filesStatus);
    QFETCH(int, exitCode);
    QFETCH(QStringList, logLines);

    if (filesStatus != 0)
        m_Files->setResponse(filesStatus, QByteArray());
    const EnvironmentGuard standIn("VLR_STANDIN_CLOSE", close);
    QProcess *process = start(QStringLiteral(STANDIN_BINARY), {"update_linux_amd64", "5000"});
    // Keep serving the downloads while waiting.
    QTRY_VERIFY2_WITH_TIMEOUT(process->state() == QProcess::NotRunning, qPrintable(logText()), 30000);
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), exitCode);
    const QString log = logText();
    for (const QString &line : logLines)
        QVERIFY2(log.contains(line), qPrintable(line + QStringLiteral(" not in:\n") + log));
}

void TestStartup::versionOnCommandLineStartsFromTimer()
{
    QElapsedTimer clock;
    clock.start();
    start(QStringLiteral(UPDATE_BINARY), {"client_linux_amd64", "12345"});
    QVERIFY2(waitForLog(QStringLiteral("Debug\t|\tonStartUpdate false false")), qPrintable(logText()));
    QVERIFY(clock.elapsed() >= 1900); // the 2000 ms timer, not the ready signal
    QVERIFY(m_Service->requestedPaths().isEmpty());
    QVERIFY(!logText().contains(QLatin1String("getDefaultParameters")));
}

void TestStartup::versionFromServiceMakesConfigurationReady()
{
    m_Service->setResponse(200, stableAnswer(5000, "3.6.2"));
    start(QStringLiteral(UPDATE_BINARY), {});
    QVERIFY2(waitForLog(QStringLiteral("Received version from remote server: QPair(\"5000\",\"3.6.2\")")),
             qPrintable(logText()));
    QVERIFY2(waitForLog(QStringLiteral("onStartUpdate false false")), qPrintable(logText()));
    QCOMPARE(m_Service->requestedPaths(), QList<QByteArray>{"/vlr-client-2"});
}

void TestStartup::oldFilesAreRemoved()
{
    const QDir appDir(QFileInfo(QStringLiteral(HARNESS_BINARY)).absolutePath());
    const QStringList removed = {"_old_update", "_old_libQt5Core.so.5", "libQtGui.so.4", "old/_old_libqgif.so",
                                 "imageformats/_old_libqjpeg.so"};
    const QStringList kept = {"update_old", "_old_unknown", "imageformats/libqjpeg.so"};
    appDir.mkpath(QStringLiteral("old"));
    appDir.mkpath(QStringLiteral("imageformats"));
    for (const QString &name : removed + kept)
        QVERIFY(QFile(appDir.absoluteFilePath(name)).open(QIODevice::WriteOnly));

    QProcess *process = start(QStringLiteral(HARNESS_BINARY), {"client_linux_amd64", "abc"});
    QVERIFY(process->waitForFinished(30000));
    for (const QString &name : removed)
        QVERIFY2(!QFile::exists(appDir.absoluteFilePath(name)), qPrintable(name));
    for (const QString &name : kept)
        QVERIFY2(QFile::exists(appDir.absoluteFilePath(name)), qPrintable(name));
    QVERIFY(!appDir.exists(QStringLiteral("old"))); // emptied, so removed
    const QString log = logText();
    QVERIFY(log.contains(QStringLiteral("Remove old file: \"%1\"").arg(appDir.absoluteFilePath("_old_update"))));
    QVERIFY(log.contains(QStringLiteral("Remove Qt4 file: \"%1\"").arg(appDir.absoluteFilePath("libQtGui.so.4"))));
    QVERIFY(log.contains(QLatin1String("Removing old files done")));

    for (const QString &name : kept)
        QFile::remove(appDir.absoluteFilePath(name));
    appDir.rmdir(QStringLiteral("imageformats"));
}

// With a runtime directory the guard's socket lies there (a temporary directory on a FUSE file
// system cannot hold one), without one in the temporary directory; either way the second start
// finds the first.
void TestStartup::secondInstanceHandsOver_data()
{
    QTest::addColumn<bool>("withRuntimeDir");
    QTest::newRow("runtime directory") << true;
    QTest::newRow("no runtime directory") << false;
}

void TestStartup::secondInstanceHandsOver()
{
    QFETCH(bool, withRuntimeDir);
    m_WithRuntimeDir = withRuntimeDir;
    start(QStringLiteral(UPDATE_BINARY), {});
    QVERIFY2(waitForLog(QStringLiteral("parseCommandLineOptions")), qPrintable(logText()));
    QString name;
    {
        // The name depends on the home directory: the one the started program gets.
        const EnvironmentGuard home("HOME", QFile::encodeName(m_Tmp->path() + QStringLiteral("/home")));
        name = SingleInstanceChecker::serverName(QStringLiteral(UPDATE_BINARY));
    }
    const QString socketDir = withRuntimeDir ? runtimeDir() : m_Tmp->path();
    QVERIFY(QFileInfo::exists(socketDir + QLatin1Char('/') + name));
    const QDir otherDir(withRuntimeDir ? m_Tmp->path() : runtimeDir());
    QVERIFY(otherDir.entryList({"VLRClientUpdate*"}, QDir::System).isEmpty());
    QTest::qWait(1100); // a second start within the same second would share the log file's name

    // The first one holds its version query open: a second start that did not hand over would
    // not end by itself.
    QProcess *second = start(QStringLiteral(UPDATE_BINARY), {});
    QVERIFY(second->waitForFinished(30000));
    QCOMPARE(second->exitCode(), 0);
    QVERIFY2(logText().contains(QLatin1String("Detected other instance running, aborting")), qPrintable(logText()));
    QCOMPARE(m_Processes.first()->state(), QProcess::Running);
}

void TestStartup::otherUserRunsAlongside()
{
    start(QStringLiteral(UPDATE_BINARY), {});
    QVERIFY2(waitForLog(QStringLiteral("parseCommandLineOptions")), qPrintable(logText()));
    QTest::qWait(1100); // a second start within the same second would share the log file's name
    QTemporaryDir otherHome;
    QProcess *second = start(QStringLiteral(UPDATE_BINARY), {}, otherHome.path());
    // Past the guard (the command line is parsed after it) and still running: another user's
    // guard has another name.
    const auto bothPastTheGuard = [&] { return logText().count(QLatin1String("parseCommandLineOptions")) >= 2; };
    QVERIFY2(QTest::qWaitFor(bothPastTheGuard, s_WaitMs), qPrintable(logText()));
    QCOMPARE(second->state(), QProcess::Running);
    QVERIFY(!logText().contains(QLatin1String("Detected other instance running")));
}

// Another user may put a link where the shared log directory belongs: nothing is written
// through it, and the program runs on without a log, silently.
void TestStartup::logBehindALinkIsNotWritten()
{
    const QString elsewhere = m_Tmp->path() + QStringLiteral("/elsewhere");
    QVERIFY(QDir().mkdir(elsewhere));
    QVERIFY(QFile::link(elsewhere, m_Tmp->path() + QStringLiteral("/velloran_update_log")));
    QProcess *process = start(QStringLiteral(HARNESS_BINARY), {"client_linux_amd64", "abc"}, QString(),
                              QProcess::MergedChannels);
    QVERIFY(process->waitForFinished(30000));
    QCOMPARE(process->exitCode(), 1);
    // (A sanitizer build adds its own report to the output; the toolkit's complaint is what
    // must not be there.)
    const QByteArray output = process->readAll();
    QVERIFY2(!output.contains("device not open"), output.constData());
    QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void TestStartup::layOutHandedOverSession(int version)
{
    QVERIFY(QDir().mkdir(install()));
    QVERIFY(QDir().mkdir(session()));
    QVERIFY(QFile::setPermissions(session(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    QVERIFY(QFile::copy(QStringLiteral(HARNESS_BINARY), program(install())));
    QVERIFY(QFile::copy(QStringLiteral(HARNESS_BINARY), program(session())));
    QVERIFY(UpdateIniData::modify(version, session(), install(), "update_linux_amd64",
                                  install() + QStringLiteral("/update.ini")));
    QVERIFY(UpdateIniData::modify(version, session(), install(), "client_linux_amd64",
                                  session() + QStringLiteral("/update.ini")));
}

QString TestStartup::recordedDir(const QString &iniFile) const
{
    return QSettings(iniFile, QSettings::IniFormat).value(QStringLiteral("current/dir")).toString();
}

// While the new updater runs the client run from the session directory, a start of the
// installed updater must not begin a session of its own in the same installation.
void TestStartup::installedStartComesToTheClientRun()
{
    layOutHandedOverSession(5000);
    start(program(session()), {"--clientupdate", "client_linux_amd64", "5000", "#"});
    QVERIFY2(waitForLog(QStringLiteral("Also guarding \"%1\"").arg(program(install()))), qPrintable(logText()));
    QVERIFY2(waitForLog(QStringLiteral("Guarding \"VLRClientUpdate")), qPrintable(logText()));
    QTest::qWait(1100); // a second start within the same second would share the log file's name

    QProcess *installed = start(program(install()), {"update_linux_amd64", "5000"});
    QVERIFY(installed->waitForFinished(30000));
    QCOMPARE(installed->exitCode(), 0);
    QVERIFY2(logText().contains(QLatin1String("Detected other instance running, aborting")), qPrintable(logText()));
    QCOMPARE(m_Processes.first()->state(), QProcess::Running);
    QCOMPARE(recordedDir(install() + QStringLiteral("/update.ini")), session());
    QVERIFY(!QDir(m_Tmp->path()).exists(QStringLiteral("velloran_temp_1")));
}

// The new updater may not hold the installation's guard yet (or found it taken): the updater it
// runs from the recorded session directory is asked too.
void TestStartup::installedStartAsksTheSessionUpdater()
{
    layOutHandedOverSession(5000);
    QString name;
    {
        // The name depends on the home directory: the one the started program gets.
        const EnvironmentGuard home("HOME", QFile::encodeName(m_Tmp->path() + QStringLiteral("/home")));
        name = SingleInstanceChecker::serverName(program(session()));
    }
    QLocalServer sessionUpdater;
    // The programs keep their sockets in their runtime directory.
    QVERIFY(sessionUpdater.listen(runtimeDir() + QLatin1Char('/') + name));
    QByteArray received;
    connect(&sessionUpdater, &QLocalServer::newConnection, this, [&] {
        QLocalSocket *socket = sessionUpdater.nextPendingConnection();
        connect(socket, &QLocalSocket::readyRead, this, [&received, socket] { received += socket->readAll(); });
    });

    QProcess *installed = start(program(install()), {"update_linux_amd64", "5000"});
    QTRY_VERIFY2_WITH_TIMEOUT(installed->state() == QProcess::NotRunning, qPrintable(logText()), s_WaitMs);
    QCOMPARE(installed->exitCode(), 0);
    QCOMPARE(received, QByteArray("#"));
    QVERIFY2(logText().contains(QLatin1String("Detected other instance running, aborting")), qPrintable(logText()));
    QVERIFY(!logText().contains(QLatin1String("initalizeStart")));
}

// A client run killed in the middle leaves its session directory; the installation's record
// still names it, so the next start continues it (same version) or removes it (another one).
void TestStartup::killedClientRunIsContinuedOrRemoved_data()
{
    QTest::addColumn<int>("nextVersion");
    QTest::addColumn<bool>("continued");
    QTest::newRow("same version: continued") << 5000 << true;
    QTest::newRow("another version: removed") << 5001 << false;
}

void TestStartup::killedClientRunIsContinuedOrRemoved()
{
    QFETCH(int, nextVersion);
    QFETCH(bool, continued);
    layOutHandedOverSession(5000);
    QFile downloaded(session() + QStringLiteral("/downloaded._lzma2_"));
    QVERIFY(downloaded.open(QIODevice::WriteOnly));
    downloaded.close();
    QProcess *stepTwo = start(program(session()), {"--clientupdate", "client_linux_amd64", "5000", "#"});
    QVERIFY2(waitForLog(QStringLiteral("Starting update")), qPrintable(logText()));
    stepTwo->kill();
    QVERIFY(stepTwo->waitForFinished(30000));
    QTest::qWait(1100); // a second start within the same second would share the log file's name

    start(program(install()), {"update_linux_amd64", QString::number(nextVersion)});
    if (continued) {
        QVERIFY2(waitForLog(QStringLiteral("Continuing previous session")), qPrintable(logText()));
        QVERIFY2(waitForLog(QStringLiteral("initalizeStart \"%1\"").arg(session())), qPrintable(logText()));
        QVERIFY(QFile::exists(downloaded.fileName()));
    } else {
        QVERIFY2(waitForLog(QStringLiteral("Cleaning up previous session")), qPrintable(logText()));
        QVERIFY2(waitForLog(QStringLiteral("initalizeStart \"\" \"\"")), qPrintable(logText()));
        QVERIFY(!QFile::exists(downloaded.fileName()));
    }
    // One session directory either way (a new session may take the removed one's name).
    QTRY_COMPARE_WITH_TIMEOUT(recordedDir(install() + QStringLiteral("/update.ini")), session(), s_WaitMs);
    QCOMPARE(QDir(m_Tmp->path()).entryList({"velloran_temp_*"}, QDir::Dirs), QStringList{"velloran_temp_0"});
}

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
