// The update engine driven through whole runs with a scripted root task: session record and
// temporary directory after success, failure and cancel, continuing and cleaning up earlier
// sessions, the statistics poll, and the proxy setting.
#include "configuration.h"
#include "drainpostedevents.h"
#include "environmentguard.h"
#include "inidownloadtaskspecification.h"
#include "logcapture.h"
#include "maintaskspecification.h"
#include "testroottask.h"
#include "updateengine.h"
#include "updateinidata.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// Everything the engine reports, as "kind:details" lines in the order emitted.
class Recorder
{
public:
    explicit Recorder(UpdateEngine *engine)
    {
        QObject::connect(engine, &UpdateEngine::fatalError, [this](const QString &t) { m_Events << "fatal:" + t; });
        QObject::connect(engine, &UpdateEngine::error, [this](const QString &t) { m_Events << "error:" + t; });
        QObject::connect(engine, &UpdateEngine::message, [this](const QString &t) { m_Events << "message:" + t; });
        QObject::connect(engine, &UpdateEngine::updateProgress,
                         [this](double done) { m_Events << QStringLiteral("progress:%1").arg(done); });
        QObject::connect(engine, &UpdateEngine::downloadProgress,
                         [this](qulonglong done, qulonglong total, qulonglong speed, bool downloading) {
                             m_Events << QStringLiteral("download:%1,%2,%3,%4")
                                             .arg(done).arg(total).arg(speed)
                                             .arg(downloading ? "true" : "false");
                         });
        QObject::connect(engine, &UpdateEngine::updateFinished, [this] { m_Events << QStringLiteral("finished"); });
        QObject::connect(engine, &UpdateEngine::updateCanceled, [this] { m_Events << QStringLiteral("canceled"); });
    }

    QStringList events() const { return m_Events; }
    bool ended() const
    {
        return m_Events.contains(QLatin1String("finished")) || m_Events.contains(QLatin1String("canceled"));
    }
    QStringList lastTwo() const { return m_Events.mid(m_Events.size() - 2); }
    void clear() { m_Events.clear(); }

private:
    QStringList m_Events;
};

TestEngine::Factory script(TestRootTask::Script script, TestRootTask **created = nullptr)
{
    return [script, created](UpdateEngine *engine) {
        auto *task = new TestRootTask(script, engine, 1.0);
        if (created)
            *created = task;
        return task;
    };
}

} // namespace

class TestEngine_ : public QObject
{
    Q_OBJECT

private:
    // A parsed configuration for run kind 0 (updater run) or 1 (client run).
    std::unique_ptr<Configuration> makeConfig(int runKind, int version);
    QString tempRoot() const { return m_Tmp->filePath(QStringLiteral("tmp")); }

    QScopedPointer<QTemporaryDir> m_Tmp;
    std::unique_ptr<EnvironmentGuard> m_Environment;

private slots:
    void init();
    void cleanup();
    void proxy_data();
    void proxy();
    void finishedUpdaterRunKeepsTempDir();
    void finishedClientRunRemovesSession();
    void failedRunKeepsSessionForTheSameVersion();
    void newVersionCleansUpPreviousSession();
    void failedRunFetchesTheProductIniAgain_data();
    void failedRunFetchesTheProductIniAgain();
    void cancelledRun();
    void unwritableRecord();
    void productEngineRunsTheMainTask();
    void endOfSessionKeepsUserSettings();
    void clientRunEndsTheInstallationRecord_data();
    void clientRunEndsTheInstallationRecord();
    void interruptedSessionIsContinuedOrRemoved_data();
    void interruptedSessionIsContinuedOrRemoved();
    void untrustedSessionDirStartsAfresh_data();
    void untrustedSessionDirStartsAfresh();
    void recordNamingAnotherDirectoryDeletesNothing_data();
    void recordNamingAnotherDirectoryDeletesNothing();
    void removeDirContentsLeavesSymlinks();
    void invalidProxyEndsTheProgram();
};

void TestEngine_::init()
{
    m_Tmp.reset(new QTemporaryDir);
    QVERIFY(m_Tmp->isValid());
    QVERIFY(QDir(m_Tmp->path()).mkpath(QStringLiteral("tmp")));
    QVERIFY(QDir(m_Tmp->path()).mkpath(QStringLiteral("config")));
    // Session directories go below the test's own directory.
    m_Environment = std::make_unique<EnvironmentGuard>();
    m_Environment->set("TMPDIR", tempRoot().toLocal8Bit());
    m_Environment->set("VLR_CONFIG_DIR", m_Tmp->filePath(QStringLiteral("config")).toLocal8Bit());
    QFile::remove(UpdateIniData::iniPath());
}

void TestEngine_::cleanup()
{
    // The program directory is shared by every test of this binary: leave nothing there.
    QFile::remove(UpdateIniData::iniPath());
    QDir().rmdir(UpdateIniData::iniPath());
    m_Environment.reset();
}

std::unique_ptr<Configuration> TestEngine_::makeConfig(int runKind, int version)
{
    auto config = std::make_unique<Configuration>();
    const QString flag = runKind == 0 ? QStringLiteral("--nouser") : QStringLiteral("--clientupdate");
    const bool parsed = config->parseCommandLineOptions(
        {"update", flag, Configuration::clientTypeFor(runKind), QString::number(version)});
    if (!parsed || !config->isReady())
        qWarning() << "configuration not ready";
    return config;
}

void TestEngine_::proxy_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");

    QTest::newRow("empty: no proxy") << "" << true << int(QNetworkProxy::NoProxy) << "" << 0;
    QTest::newRow("host and port") << "http://proxy.example:8080" << true << int(QNetworkProxy::HttpProxy)
                                   << "proxy.example" << 8080;
    QTest::newRow("no port: 3128") << "http://proxy.example" << true << int(QNetworkProxy::HttpProxy)
                                   << "proxy.example" << 3128;
    QTest::newRow("user info and path ignored") << "https://user:secret@proxy.example:81/some/path" << true
                                                << int(QNetworkProxy::HttpProxy) << "proxy.example" << 81;
    QTest::newRow("scheme ignored") << "socks5://10.0.0.1:1080" << true << int(QNetworkProxy::HttpProxy)
                                    << "10.0.0.1" << 1080;
    QTest::newRow("percent-encoded host") << "http://pro%78y.example:9000" << true << int(QNetworkProxy::HttpProxy)
                                          << "proxy.example" << 9000;
    QTest::newRow("port out of range") << "http://proxy.example:99999" << false << 0 << "" << 0;
    QTest::newRow("unterminated IPv6 host") << "http://[::1:8080" << false << 0 << "" << 0;
    QTest::newRow("no scheme, so no host") << "proxy.example:8080" << false << 0 << "" << 0;
    QTest::newRow("scheme only") << "http://" << false << 0 << "" << 0;
}

void TestEngine_::proxy()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(int, type);
    QFETCH(QString, host);
    QFETCH(int, port);

    {
        QSettings settings(UpdateIniData::iniPath(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("update/proxy"), text);
    }
    auto config = makeConfig(0, 5000);
    UpdateEngine engine(config.get(), nullptr);
    // The window connects only after construction; the report must still reach it.
    Recorder recorder(&engine);
    const QNetworkProxy proxy = engine.network()->proxy();
    if (valid) {
        QCOMPARE(int(proxy.type()), type);
        QCOMPARE(proxy.hostName(), host);
        QCOMPARE(int(proxy.port()), port);
        QVERIFY(proxy.user().isEmpty());
        QVERIFY(proxy.password().isEmpty());
        QVERIFY(drainPostedEvents()); // the report of an invalid proxy is queued
        QCOMPARE(recorder.events(), QStringList());
        return;
    }
    // Left unset: the manager's default.
    QCOMPARE(int(proxy.type()), int(QNetworkProxy::DefaultProxy));
    const QString fatal = QStringLiteral("fatal:'%1' is an invalid proxy specification").arg(text);
    QTRY_COMPARE(recorder.events(), QStringList{fatal});
    // A run never starts without the configured proxy, and the report is not repeated.
    QVERIFY(!engine.initialize());
    QCOMPARE(engine.state(), UpdateEngine::State::PRE_INIT);
    QCOMPARE(recorder.events(), QStringList{fatal});
}

void TestEngine_::finishedUpdaterRunKeepsTempDir()
{
    auto config = makeConfig(0, 5000);
    TestEngine engine(config.get(), script(TestRootTask::Script::FINISH));
    Recorder recorder(&engine);
    LogCapture log;

    QVERIFY(engine.initialize());
    QVERIFY(log.contains(QStringLiteral("update.ini not found")));
    QCOMPARE(engine.state(), UpdateEngine::State::POST_INIT);
    QVERIFY(engine.isActive());
    const QString tempDir = config->tempDir();
    QCOMPARE(tempDir, tempRoot() + QStringLiteral("/velloran_temp_0"));
    QCOMPARE(config->installDir(), QCoreApplication::applicationDirPath());
    int version = 0;
    QString type;
    QString dir;
    QString vlrdir;
    QVERIFY(UpdateIniData::get(&version, &type, &dir, &vlrdir));
    QCOMPARE(version, 5000);
    QCOMPARE(type, QStringLiteral("update_linux_amd64"));
    QCOMPARE(dir, tempDir);
    QCOMPARE(vlrdir, QCoreApplication::applicationDirPath());

    QVERIFY(engine.startUpdate());
    QCOMPARE(engine.state(), UpdateEngine::State::RUNNING);
    QTRY_VERIFY(recorder.ended());
    QCOMPARE(recorder.events(), (QStringList{
        "message:Test run started", "progress:0.5", "progress:1",
        "message:Update successfully finished", "download:0,0,0,false", "finished"}));
    QCOMPARE(engine.state(), UpdateEngine::State::FINISHED);
    QVERIFY(!engine.isActive());
    QVERIFY(QFileInfo(tempDir).isDir());
    // The record stays: should the new updater never complete the session, the next start
    // continues or removes it.
    QVERIFY(UpdateIniData::get(&version, nullptr, &dir, nullptr));
    QCOMPARE(version, 5000);
    QCOMPARE(dir, tempDir);
}

void TestEngine_::finishedClientRunRemovesSession()
{
    auto config = makeConfig(1, 5000);
    TestEngine engine(config.get(), script(TestRootTask::Script::FINISH));
    Recorder recorder(&engine);
    QVERIFY(engine.initialize());
    const QString tempDir = config->tempDir();
    QVERIFY(writeText(tempDir + "/vlr_client_linux_amd64.ini", "x"));
    QVERIFY(writeText(tempDir + "/.hidden", "x"));
    QVERIFY(QDir(tempDir).mkpath("lib/plugins"));
    QVERIFY(writeText(tempDir + "/lib/plugins/libx.so", "x"));

    QVERIFY(engine.startUpdate());
    QTRY_VERIFY(recorder.ended());
    QCOMPARE(recorder.events(), (QStringList{
        "message:Test run started", "progress:0.5", "progress:1", "message:Remove temporary files...",
        "message:Temporary files removed.", "message:Update successfully finished", "download:0,0,0,false",
        "finished"}));
    QVERIFY(!QFileInfo::exists(tempDir));
    // The session record is gone; the file keeps the version the installation now holds.
    QSettings record(UpdateIniData::iniPath(), QSettings::IniFormat);
    QCOMPARE(record.childGroups(), QStringList{"installed"});
    QCOMPARE(UpdateIniData::installedVersion(UpdateIniData::iniPath()), 5000);
}

void TestEngine_::failedRunKeepsSessionForTheSameVersion()
{
    auto config = makeConfig(1, 5000);
    TestRootTask::Script current = TestRootTask::Script::FAIL;
    TestEngine engine(config.get(), [&current](UpdateEngine *e) { return new TestRootTask(current, e, 1.0); });
    Recorder recorder(&engine);
    QVERIFY(engine.initialize());
    const QString tempDir = config->tempDir();
    QVERIFY(writeText(tempDir + "/downloaded.lzma2", "verified earlier"));
    QVERIFY(engine.startUpdate());
    QTRY_VERIFY(recorder.ended());
    QCOMPARE(recorder.events(), (QStringList{"message:Test run started", "progress:0.5",
                                             "error:Download of update failed", "download:0,0,0,false",
                                             "canceled"}));
    QCOMPARE(engine.state(), UpdateEngine::State::CANCELED);
    QVERIFY(!engine.isActive());
    QVERIFY(QFile::exists(tempDir + "/downloaded.lzma2"));
    int version = 0;
    QVERIFY(UpdateIniData::get(&version, nullptr, nullptr, nullptr));
    QCOMPARE(version, 5000);

    // The window resets the engine and may start again: the same version continues the session.
    engine.resetAfterCancel();
    QCOMPARE(engine.state(), UpdateEngine::State::PRE_INIT);
    recorder.clear();
    auto again = makeConfig(1, 5000);
    TestEngine next(again.get(), script(TestRootTask::Script::FINISH));
    Recorder nextRecorder(&next);
    LogCapture log;
    QVERIFY(next.initialize());
    QVERIFY2(log.contains(QStringLiteral("Current version = 5000 / new version = 5000")), qPrintable(log.text()));
    QVERIFY(log.contains(QStringLiteral("Continuing previous session")));
    QCOMPARE(nextRecorder.events(), QStringList{"message:Previous update session for v. 5000 found"});
    QCOMPARE(again->tempDir(), tempDir);
    QVERIFY(QFile::exists(tempDir + "/downloaded.lzma2"));
    QStringList sessions = QDir(tempRoot()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(sessions, QStringList{"velloran_temp_0"});
}

void TestEngine_::failedRunFetchesTheProductIniAgain_data()
{
    QTest::addColumn<int>("runKind");
    QTest::addColumn<bool>("fail");
    QTest::addColumn<bool>("dropped");
    QTest::newRow("client run failed") << 1 << true << true;
    QTest::newRow("updater run failed") << 0 << true << true;
    QTest::newRow("client run cancelled by the user") << 1 << false << false;
}

// Regression: a client run that failed on its release (a file not matching its digest) kept the
// product ini, so every later start of the session failed the same way even once the server
// held a corrected release of that version.
void TestEngine_::failedRunFetchesTheProductIniAgain()
{
    QFETCH(int, runKind);
    QFETCH(bool, fail);
    QFETCH(bool, dropped);
    auto config = makeConfig(runKind, 5000);
    TestRootTask *task = nullptr;
    TestEngine engine(config.get(), script(fail ? TestRootTask::Script::FAIL
                                                : TestRootTask::Script::WAIT_FOR_CANCEL, &task));
    Recorder recorder(&engine);
    QVERIFY(engine.initialize());
    const QDir dir(config->tempDir());
    const QStringList ownIni{IniDownloadTaskSpecification::packedIniName(runKind),
                             IniDownloadTaskSpecification::productIniName(runKind),
                             IniDownloadTaskSpecification::signatureName(runKind)};
    const int otherKind = 1 - runKind;
    const QStringList kept{IniDownloadTaskSpecification::productIniName(otherKind),
                           IniDownloadTaskSpecification::signatureName(otherKind),
                           QStringLiteral("downloaded.lzma2")};
    for (const QString &name : ownIni + kept)
        QVERIFY(writeText(dir.filePath(name), "from an earlier run"));
    QVERIFY(engine.startUpdate());
    if (!fail)
        engine.cancelUpdate();
    QTRY_VERIFY(recorder.ended());
    QCOMPARE(engine.state(), UpdateEngine::State::CANCELED);
    for (const QString &name : ownIni)
        QVERIFY2(QFile::exists(dir.filePath(name)) != dropped, qPrintable(name));
    // The verified downloads, the other run's ini and the session itself stay.
    for (const QString &name : kept)
        QVERIFY2(QFile::exists(dir.filePath(name)), qPrintable(name));
    QVERIFY(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
}

void TestEngine_::newVersionCleansUpPreviousSession()
{
    auto config = makeConfig(0, 5000);
    TestEngine engine(config.get(), script(TestRootTask::Script::FAIL));
    Recorder recorder(&engine);
    QVERIFY(engine.initialize());
    const QString oldDir = config->tempDir();
    QVERIFY(QDir(oldDir).mkpath("sub"));
    QVERIFY(writeText(oldDir + "/sub/old.bin", "x"));
    QVERIFY(engine.startUpdate());
    QTRY_VERIFY(recorder.ended());

    auto newer = makeConfig(0, 5001);
    TestEngine next(newer.get(), script(TestRootTask::Script::FINISH));
    Recorder nextRecorder(&next);
    LogCapture log;
    QVERIFY(next.initialize());
    QVERIFY(log.contains(QStringLiteral("Current version = 5000 / new version = 5001")));
    QVERIFY(log.contains(QStringLiteral("Cleaning up previous session")));
    QCOMPARE(nextRecorder.events(),
             (QStringList{QStringLiteral("message:Cleanup previous session (v. 5000, %1) files...").arg(oldDir),
                          "message:Ok"}));
    QVERIFY(!QFile::exists(oldDir + "/sub/old.bin"));
    int version = 0;
    QString dir;
    QVERIFY(UpdateIniData::get(&version, nullptr, &dir, nullptr));
    QCOMPARE(version, 5001);
    QCOMPARE(dir, newer->tempDir());
    QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

void TestEngine_::cancelledRun()
{
    auto config = makeConfig(0, 5000);
    TestRootTask *task = nullptr;
    TestEngine engine(config.get(), script(TestRootTask::Script::WAIT_FOR_CANCEL, &task));
    Recorder recorder(&engine);
    QVERIFY(engine.initialize());
    engine.cancelUpdate(); // nothing runs yet
    QCOMPARE(engine.state(), UpdateEngine::State::POST_INIT);
    QVERIFY(engine.isActive());

    QVERIFY(engine.startUpdate());
    QVERIFY(task);
    task->setDownloadStatus(5, 10, 3, true);
    // The once-a-second poll reports what the task tree says.
    QTRY_VERIFY_WITH_TIMEOUT(recorder.events().contains("download:5,10,3,true"), 5000);
    recorder.clear();
    engine.cancelUpdate();
    QTRY_VERIFY(recorder.ended());
    QCOMPARE(recorder.events(), (QStringList{"message:User aborted update", "download:0,0,0,false", "canceled"}));
    QCOMPARE(engine.state(), UpdateEngine::State::CANCELED);
    QVERIFY(QFile::exists(UpdateIniData::iniPath()));
    QVERIFY(QFileInfo(config->tempDir()).isDir());
    engine.resetAfterCancel();
    QCOMPARE(engine.state(), UpdateEngine::State::PRE_INIT);
    QVERIFY(!engine.isActive());
}

void TestEngine_::unwritableRecord()
{
    // Root is not stopped by permissions: a directory in the file's place cannot be written.
    QVERIFY(QDir().mkpath(UpdateIniData::iniPath()));
    auto config = makeConfig(0, 5000);
    TestEngine engine(config.get(), script(TestRootTask::Script::FINISH));
    Recorder recorder(&engine);
    LogCapture log;
    QVERIFY(!engine.initialize());
    QVERIFY(log.contains(QStringLiteral("Failed to write to update.ini")));
    QCOMPARE(recorder.events(), QStringList{"error:Failed to write update.ini. The updater does not seem to "
                                            "have the required write permissions."});
    QCOMPARE(engine.state(), UpdateEngine::State::PRE_INIT);
    QVERIFY(!engine.isActive());
    // Regression: the session directory made for the run stayed, named by no record, and each
    // start left another one.
    QCOMPARE(QDir(tempRoot()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

void TestEngine_::productEngineRunsTheMainTask()
{
    auto config = makeConfig(0, 5000);
    UpdateEngine engine(config.get(), nullptr);
    Recorder recorder(&engine);
    QVERIFY(engine.initialize());
    QVERIFY(engine.startUpdate());
    QVERIFY(engine.findChild<MainTaskSpecification *>());
    QVERIFY(recorder.events().contains("message:Starting update process for updater"));
    engine.cancelUpdate();
    QTRY_VERIFY(recorder.ended());
    QCOMPARE(recorder.lastTwo(), (QStringList{"download:0,0,0,false", "canceled"}));
    QCOMPARE(engine.state(), UpdateEngine::State::CANCELED);
    engine.resetAfterCancel();
    QCOMPARE(engine.state(), UpdateEngine::State::PRE_INIT);
}

void TestEngine_::endOfSessionKeepsUserSettings()
{
    QVERIFY(writeText(UpdateIniData::iniPath(), "[Channel]\nbeta=true\n\n[update]\nstreams=3\n"));
    auto config = makeConfig(1, 5000);
    TestEngine engine(config.get(), script(TestRootTask::Script::FINISH));
    Recorder recorder(&engine);
    QVERIFY(engine.initialize());
    QVERIFY(engine.startUpdate());
    QTRY_VERIFY(recorder.ended());
    QCOMPARE(recorder.lastTwo(), (QStringList{"download:0,0,0,false", "finished"}));
    QSettings settings(UpdateIniData::iniPath(), QSettings::IniFormat);
    QCOMPARE(settings.childGroups(), (QStringList{"Channel", "installed", "update"}));
    QCOMPARE(settings.value("installed/version").toInt(), 5000);
    QCOMPARE(settings.value("Channel/beta").toString(), QStringLiteral("true"));
    QCOMPARE(settings.value("update/streams").toInt(), 3);
}

// The client run continues the session from its own copy of the record; the installation's
// record of it must go with the session, but only when it names that session.
void TestEngine_::clientRunEndsTheInstallationRecord_data()
{
    QTest::addColumn<bool>("namesThisSession");
    QTest::newRow("record of this session: removed") << true;
    QTest::newRow("record of another session: kept") << false;
}

void TestEngine_::clientRunEndsTheInstallationRecord()
{
    QFETCH(bool, namesThisSession);
    const QString install = m_Tmp->filePath(QStringLiteral("install"));
    const QString installIni = install + QStringLiteral("/update.ini");
    const QString session = tempRoot() + QStringLiteral("/velloran_temp_4");
    const QString other = tempRoot() + QStringLiteral("/velloran_temp_5");
    for (const QString &dir : {install, session, other})
        QVERIFY(QDir().mkpath(dir));
    QVERIFY(QFile::setPermissions(session, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    QVERIFY(writeText(installIni, "[Channel]\nbeta=true\n"));
    QVERIFY(UpdateIniData::modify(5000, namesThisSession ? session : other, install, "update_linux_amd64", installIni));
    // The copy the client run continues from.
    QVERIFY(UpdateIniData::modify(5000, session, install, "client_linux_amd64", UpdateIniData::iniPath()));

    auto config = makeConfig(1, 5000);
    TestEngine engine(config.get(), script(TestRootTask::Script::FINISH));
    Recorder recorder(&engine);
    QVERIFY(engine.initialize());
    QCOMPARE(config->tempDir(), session);
    QCOMPARE(config->installDir(), install);
    QVERIFY(engine.startUpdate());
    QTRY_VERIFY(recorder.ended());
    QCOMPARE(recorder.lastTwo(), (QStringList{"download:0,0,0,false", "finished"}));

    QVERIFY(!QFileInfo::exists(session));
    QSettings installed(installIni, QSettings::IniFormat);
    QCOMPARE(installed.value("Channel/beta").toString(), QStringLiteral("true"));
    QCOMPARE(installed.value("current/dir").toString(), namesThisSession ? QString() : other);
    QVERIFY(QFileInfo(other).isDir());
}

// Every way a run can end before the session is complete (the updater run handed over and the
// new updater was killed, failed or was cancelled) leaves a record that the next start from
// the installation continues for the same version and removes for another.
void TestEngine_::interruptedSessionIsContinuedOrRemoved_data()
{
    QTest::addColumn<int>("firstEnd"); // how the first run ended
    QTest::addColumn<int>("nextVersion");
    const int handedOver = int(TestRootTask::Script::FINISH);
    const int failed = int(TestRootTask::Script::FAIL);
    QTest::newRow("handed over, same version") << handedOver << 5000;
    QTest::newRow("handed over, another version") << handedOver << 5001;
    QTest::newRow("failed, same version") << failed << 5000;
    QTest::newRow("failed, another version") << failed << 5001;
}

void TestEngine_::interruptedSessionIsContinuedOrRemoved()
{
    QFETCH(int, firstEnd);
    QFETCH(int, nextVersion);
    {
        auto config = makeConfig(0, 5000);
        TestEngine engine(config.get(), script(TestRootTask::Script(firstEnd)));
        Recorder recorder(&engine);
        QVERIFY(engine.initialize());
        QVERIFY(writeText(config->tempDir() + "/update", "the new updater"));
        QVERIFY(engine.startUpdate());
        QTRY_VERIFY(recorder.ended());
    }
    const QString session = tempRoot() + QStringLiteral("/velloran_temp_0");
    QVERIFY(QFile::exists(session + "/update"));

    auto config = makeConfig(0, nextVersion);
    TestEngine engine(config.get(), script(TestRootTask::Script::FINISH));
    LogCapture log;
    QVERIFY(engine.initialize());
    const bool continued = nextVersion == 5000;
    QVERIFY2(log.contains(continued ? QStringLiteral("Continuing previous session")
                                    : QStringLiteral("Cleaning up previous session")), qPrintable(log.text()));
    QCOMPARE(QFile::exists(session + "/update"), continued);
    // A removed session's name is free for the new one: one session directory either way.
    QCOMPARE(config->tempDir(), session);
    QCOMPARE(QDir(tempRoot()).entryList({"velloran_temp_*"}, QDir::Dirs), QStringList{"velloran_temp_0"});
}

// Another user of the temp directory may own or write to the directory the record names (the
// first was removed by a clean-up of the temp directory, and theirs put in its place): it is
// neither continued, with the new updater then run from it, nor emptied.
void TestEngine_::untrustedSessionDirStartsAfresh_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("foreign");
    QTest::addColumn<bool>("continued");
    QTest::newRow("owned by another user") << 0700 << true << false;
    QTest::newRow("writable by the group") << 0770 << false << false;
    QTest::newRow("writable by others") << 0703 << false << false;
    QTest::newRow("private: continued") << 0700 << false << true;
    QTest::newRow("readable by others: continued") << 0755 << false << true;
}

void TestEngine_::untrustedSessionDirStartsAfresh()
{
    QFETCH(int, mode);
    QFETCH(bool, foreign);
    QFETCH(bool, continued);
    if (foreign && ::geteuid() != 0)
        QSKIP("giving a directory to another user needs root");
    const QString session = tempRoot() + QStringLiteral("/velloran_temp_0");
    QVERIFY(QDir().mkpath(session));
    QVERIFY(writeText(session + "/update", "a program of whoever owns the directory"));
    QCOMPARE(::chmod(QFile::encodeName(session).constData(), mode_t(mode)), 0);
    if (foreign)
        QCOMPARE(::chown(QFile::encodeName(session).constData(), 65534, 65534), 0);
    QVERIFY(UpdateIniData::modify(5000, session, QString(), "update_linux_amd64", UpdateIniData::iniPath()));

    auto config = makeConfig(0, 5000);
    TestEngine engine(config.get(), script(TestRootTask::Script::FINISH));
    Recorder recorder(&engine);
    QVERIFY(engine.initialize());
    if (continued) {
        QCOMPARE(config->tempDir(), session);
        QCOMPARE(recorder.events(), QStringList{"message:Previous update session for v. 5000 found"});
        return;
    }
    const QString fresh = tempRoot() + QStringLiteral("/velloran_temp_1");
    QCOMPARE(config->tempDir(), fresh);
    QCOMPARE(recorder.events(),
             (QStringList{QStringLiteral("message:Cleanup previous session (v. 5000, %1) files...").arg(session),
                          "message:Failed to remove directory"}));
    QVERIFY(QFile::exists(session + "/update"));
    QString dir;
    QVERIFY(UpdateIniData::get(nullptr, nullptr, &dir, nullptr));
    QCOMPARE(dir, fresh);
}

void TestEngine_::recordNamingAnotherDirectoryDeletesNothing_data()
{
    QTest::addColumn<bool>("throughLink");
    QTest::newRow("directory of another name") << false;
    QTest::newRow("link named like a session directory") << true;
}

void TestEngine_::recordNamingAnotherDirectoryDeletesNothing()
{
    QFETCH(bool, throughLink);
    const QString precious = m_Tmp->filePath(QStringLiteral("documents"));
    QVERIFY(QDir().mkpath(precious));
    QVERIFY(writeText(precious + "/thesis.odt", "years of work"));
    QString recorded = precious;
    if (throughLink) {
        recorded = m_Tmp->filePath(QStringLiteral("velloran_temp_7"));
        QVERIFY(QFile::link(precious, recorded));
    }
    QVERIFY(UpdateIniData::modify(4000, recorded, QString(), "update_linux_amd64", UpdateIniData::iniPath()));

    auto config = makeConfig(0, 5000);
    TestEngine engine(config.get(), script(TestRootTask::Script::FINISH));
    Recorder recorder(&engine);
    QVERIFY(engine.initialize());
    QCOMPARE(recorder.events(),
             (QStringList{QStringLiteral("message:Cleanup previous session (v. 4000, %1) files...").arg(recorded),
                          "message:Failed to remove directory"}));
    QVERIFY(QFile::exists(precious + "/thesis.odt"));
    QCOMPARE(config->tempDir(), tempRoot() + QStringLiteral("/velloran_temp_0"));
}

void TestEngine_::removeDirContentsLeavesSymlinks()
{
    const QString top = m_Tmp->filePath(QStringLiteral("top"));
    const QString outside = m_Tmp->filePath(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(top + "/sub/deeper"));
    QVERIFY(QDir().mkpath(top + "/withlink"));
    QVERIFY(QDir().mkpath(outside + "/inner"));
    for (const QString &file : {top + "/a.txt", top + "/.hidden", top + "/sub/b", top + "/sub/deeper/c",
                                outside + "/keep.txt", outside + "/inner/keep2.txt"})
        QVERIFY(writeText(file, "x"));
    QVERIFY(QFile::link(outside, top + "/linkdir"));
    QVERIFY(QFile::link(outside + "/keep.txt", top + "/linkfile"));
    QVERIFY(QFile::link(m_Tmp->filePath("nowhere"), top + "/withlink/broken"));

    UpdateEngine::removeDirContents(top);

    const QDir::Filters all = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    QCOMPARE(QDir(top).entryList(all, QDir::Name), (QStringList{"linkdir", "linkfile", "withlink"}));
    QCOMPARE(QDir(top + "/withlink").entryList(all), QStringList{"broken"});
    QVERIFY(QFileInfo(top + "/linkdir").isSymLink());
    QVERIFY(QFile::exists(outside + "/keep.txt"));
    QVERIFY(QFile::exists(outside + "/inner/keep2.txt"));
}

void TestEngine_::invalidProxyEndsTheProgram()
{
    // A copy of the program of its own, so that its update.ini concerns nobody else.
    const QString program = m_Tmp->filePath(QStringLiteral("update_harness"));
    QVERIFY(QFile::copy(QStringLiteral(HARNESS_BINARY), program));
    QVERIFY(writeText(m_Tmp->filePath(QStringLiteral("update.ini")), "[update]\nproxy=proxy.example:8080\n"));
    QVERIFY(QDir(m_Tmp->path()).mkpath(QStringLiteral("home")));

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), tempRoot());
    env.insert(QStringLiteral("HOME"), m_Tmp->filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("VLR_CONFIG_DIR"), m_Tmp->filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, {"client_linux_amd64", "5000"});
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 2);

    QString log;
    const QDir logDir(tempRoot() + QStringLiteral("/velloran_update_log"));
    for (const QString &name : logDir.entryList(QDir::Files)) {
        QFile file(logDir.filePath(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        log += QString::fromUtf8(file.readAll());
    }
    QVERIFY2(log.contains(QLatin1String(
                 "Harness closes box: \"'proxy.example:8080' is an invalid proxy specification\"")),
             qPrintable(log));
    // The run never started: no session was recorded.
    QVERIFY2(!log.contains(QLatin1String("initialize modifying update.ini")), qPrintable(log));
}

QTEST_MAIN(TestEngine_)
#include "tst_engine.moc"
