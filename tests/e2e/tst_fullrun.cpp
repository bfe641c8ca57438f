// Whole runs of the update engine against a release built by the test and served over HTTP:
// the updater run assembles the new updater in the session directory without touching the
// installation; the client run downloads, runs the install commands, replaces, patches and
// deletes, and ends with the installation equal to the release; a client run whose release
// is broken leaves the installation exactly as it was, and the next release completes.
#include "configuration.h"
#include "environmentguard.h"
#include "installsnapshot.h"
#include "releasewriter.h"
#include "testfileserver.h"
#include "testrelease.h"
#include "updateengine.h"
#include "updateinidata.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

// OLD_VERSION is the version the release's patches start from (addPatch's last argument).
// NEW_VERSION is the version published and recorded for the session.
constexpr int OLD_VERSION = 5000;
constexpr int NEW_VERSION = 5001;

// Yields an empty array when the fixture cannot be read; installOldVersion checks for that.
QByteArray readFixture(const char *name)
{
    QFile file(QStringLiteral(VLR_TEST_DATA_DIR "/executable_pairs/") + QLatin1String(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates missing parent directories and fails on a short write. Empty permissions leave the mode
// the file was created with; otherwise a failing setPermissions makes the call fail.
bool writeFile(const QString &path, const QByteArray &data, QFile::Permissions permissions = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        return false;
    file.close();
    return permissions == QFile::Permissions() || file.setPermissions(permissions);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A missing file reads as "<missing>" rather than as empty, so a comparison with expected
    // empty content still fails for an absent file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Carries the User flags beside the Owner flags, because QFileInfo::permissions() reports both for
// files the running user owns, and the tests compare against it.
const QFile::Permissions MODE_755 = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser
                                    | QFile::WriteUser | QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup
                                    | QFile::ReadOther | QFile::ExeOther;
// Lacks the Other bits. bin/helper.sh is installed with this mode to show that a replaced script
// keeps its mode.
const QFile::Permissions MODE_750 = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser
                                    | QFile::WriteUser | QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup;

// The program run before and after the installation: records its phase and the readme it sees.
const QByteArray INSTALL_SCRIPT = "#!/bin/sh\n"
                                  "dir=\"${2#--}\"\n"
                                  "echo \"${1#--} $(cat \"$dir/readme.txt\")\" >> \"$VLR_TEST_COMMAND_LOG\"\n";

// Everything the engine signalled during one run. finished is set only by updateFinished, so it
// stays false for a cancelled run or one that never started.
struct RunOutcome
{
    bool finished = false;
    QStringList messages;
    QStringList errors;
    QList<double> progress;
};

// The messages that open the steps of a run, in the order they came.
QStringList stepsOf(const QStringList &messages)
{
    // Only these exact texts count, and other messages such as "Patching update" are dropped. A
    // text may appear more than once, as the install condition does before and after the file
    // updates.
    static const QStringList openers{"Starting update process for updater", "Starting update process for client",
                                     "Download / check product ini", "Compiling download and replace list for updater",
                                     "Compiling download and replace list for client", "Downloading files",
                                     "No downloads needed", "Starting install condition", "Starting file updates",
                                     "Starting deleting files", "Update successfully finished"};
    QStringList steps;
    for (const QString &text : messages)
        if (openers.contains(text))
            steps << text;
    return steps;
}

} // namespace

// Runs the update engine inside this process against a fresh sandbox for each test. The sandbox
// holds config, tmp, install and served directories, a local file server, and environment
// variables pointing at them.
class tst_FullRun : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void updaterRunAssemblesNewUpdater();
    void clientRunInstallsRelease();
    void brokenClientReleaseChangesNothing();

private:
    QString path(const QString &relative) const { return m_Sandbox->filePath(relative); }
    void installOldVersion();
    // The client release of `version`; with `broken`, one container does not unpack.
    void publishClientRelease(int version, bool broken);
    // Publishes the updater both in full and as a patch from "old updater", the content
    // installOldVersion wrote, plus two more of the updater's files.
    void publishUpdaterRelease(int version);
    // A run of the given kind that continues the session recorded for `version`.
    RunOutcome run(int runKind, int version);

    std::unique_ptr<EnvironmentGuard> m_Environment;
    std::unique_ptr<QTemporaryDir> m_Sandbox;
    std::unique_ptr<TestFileServer> m_Server;
    QString m_Install;
    // The session directory recorded by UpdateIniData::modify; a completed client run is expected
    // to remove it.
    QString m_Session;
    // INSTALL_SCRIPT appends one line per command here, found through VLR_TEST_COMMAND_LOG.
    QString m_CommandLog;
};

void tst_FullRun::init()
{
    m_Sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(m_Sandbox->isValid());
    for (const char *dir : {"config", "tmp", "install", "served"})
        QVERIFY(QDir(m_Sandbox->path()).mkdir(QLatin1String(dir)));
    m_Install = path(QStringLiteral("install"));
    m_Session = path(QStringLiteral("tmp/velloran_temp_0"));
    QVERIFY(QDir().mkpath(m_Session));
    m_CommandLog = path(QStringLiteral("commands.log"));
    m_Environment = std::make_unique<EnvironmentGuard>();
    m_Environment->set("TMPDIR", path(QStringLiteral("tmp")).toUtf8());
    m_Environment->set("VLR_CONFIG_DIR", path(QStringLiteral("config")).toUtf8());
    m_Environment->set("VLR_TEST_COMMAND_LOG", m_CommandLog.toUtf8());

    m_Server = std::make_unique<TestFileServer>();
    QVERIFY(m_Server->isListening());
    m_Server->setHandler(serveDirectory(path(QStringLiteral("served")), "/files/"));
    // The download base ends in "files", matching the "/files/" prefix under which serveDirectory
    // serves the served directory.
    m_Environment->set("VLR_DOWNLOAD_BASE", m_Server->baseUrl().toUtf8() + "files");
    // Every test starts from the same version 1 installation.
    installOldVersion();
}

void tst_FullRun::cleanup()
{
    // Removed so that a session recorded by one test is not found by the next. The environment is
    // reset last, after the sandbox it points into is gone.
    QFile::remove(UpdateIniData::iniPath());
    m_Server.reset();
    m_Sandbox.reset();
    m_Environment.reset();
}

void tst_FullRun::installOldVersion()
{
    // Several entries set up a case the client run must handle. obsolete.txt and olddir are
    // deleted, kept.txt carries a delete code that is ignored, config turns from a file into a
    // directory, and libQt5Fake.so.5 stays unchanged.
    const struct
    {
        const char *path;
        QByteArray content;
        QFile::Permissions permissions;
    } files[] = {
        {"update", "old updater", MODE_755},
        {"vlrclient_linux_amd64", "old client", MODE_755},
        {"lib/libvlr.so", readFixture("old_elf64_x64.so"), MODE_755},
        {"readme.txt", "old readme", {}},
        {"data/unchanged.dat", "the same in both versions", {}},
        {"bin/helper.sh", "#!/bin/sh\necho old\n", MODE_750},
        {"obsolete.txt", "goes away", {}},
        {"olddir/a.txt", "goes away with its directory", {}},
        {"kept.txt", "its delete code is ignored", {}},
        {"libQt5Fake.so.5", "an updater library that does not change", {}},
        {"config", "a file that becomes a directory", {}},
    };
    for (const auto &file : files)
        QVERIFY(writeFile(m_Install + QLatin1Char('/') + QLatin1String(file.path), file.content, file.permissions));
    // Checked separately because writeFile accepts empty content: without the fixture, an empty
    // library would be installed without complaint.
    QVERIFY(!readFixture("old_elf64_x64.so").isEmpty());
}

void tst_FullRun::publishClientRelease(int version, bool broken)
{
    TestRelease release(path(QStringLiteral("served")), version);
    ReleaseWriter ini(&release);
    using Kind = ReleaseWriter::Kind;
    const QString s = QStringLiteral("client");
    QVERIFY2(ini.addFile(s, "vlrclient_linux_amd64", "new client", Kind::LZMA2), qPrintable(ini.errorString()));
    QVERIFY2(ini.addFile(s, "lib/libvlr.so", readFixture("new_elf64_x64.so"), Kind::LZMA2), qPrintable(ini.errorString()));
    // Both the full library and a patch from the OLD_VERSION fixture are published, and
    // clientRunInstallsRelease expects the run to report patching lib/libvlr.so.
    QVERIFY2(ini.addPatch(s, "lib/libvlr.so", readFixture("old_elf64_x64.so"), readFixture("new_elf64_x64.so"),
                          OLD_VERSION),
             qPrintable(ini.errorString()));
    QVERIFY(ini.addFile(s, "readme.txt", "new readme", Kind::PLAIN));
    QVERIFY(ini.addFile(s, "data/unchanged.dat", "the same in both versions", Kind::PLAIN));
    QVERIFY(ini.addFile(s, "bin/helper.sh", "#!/bin/sh\necho new\n", Kind::GZIP));
    QVERIFY(ini.addFile(s, "update", "new updater", Kind::GZIP));
    QVERIFY(ini.addFile(s, "tools/install.sh", INSTALL_SCRIPT, Kind::PLAIN));
    QVERIFY(ini.addFile(s, "plugins/new/libplugin.so", "a new plugin in a new directory", Kind::LZMA2));
    if (broken) {
        // Listed with its true digest, but not a container: the unpack fails mid-installation.
        const QByteArray garbage(4096, 'x');
        QVERIFY(release.writeFile(s + QStringLiteral("/lib/libzbroken.so._lzma2_"), garbage));
        // The line pairs the garbage's digest with its 4096 bytes, and the digest of "whatever"
        // with its 8 bytes, before the target path. The download therefore checks out, and only
        // the unpack fails.
        ini.addLine(s, "lib/libzbroken.so._lzma2_",
                    TestRelease::sha512(garbage) + "::4096::" + TestRelease::sha512("whatever") + "::8::lib/libzbroken.so");
    }
    // The two lines spell the platform in different cases, and the expected command log needs both
    // commands to run. INSTALL_SCRIPT strips a leading "--" from its phase and directory
    // arguments.
    ini.addLine("preinstall", "tools/install.sh", "linux64, pre::__VLR_DIR__");
    ini.addLine("postinstall", "tools/install.sh", "Linux64, post::__VLR_DIR__");
    ini.addLine("delete", "obsolete.txt", "1");
    ini.addLine("delete", "olddir", "2");
    // Delete codes 1, 2 and 11. The first two remove a file and a directory with its contents,
    // while kept.txt with 11 is expected to stay.
    ini.addLine("delete", "kept.txt", "11");
    QVERIFY(ini.addFile(s, "config/settings.ini", "now a directory holds it", Kind::PLAIN));
    // A file under config and the deletion of the file config come in the same release. The test
    // expects config/settings.ini afterwards, so the old file must give way to the directory.
    ini.addLine("delete", "config", "1");
    QVERIFY2(release.addProductIni(QStringLiteral("vlr_client_linux_amd64.ini"), ini.text()),
             qPrintable(release.errorString()));
}

void tst_FullRun::publishUpdaterRelease(int version)
{
    TestRelease release(path(QStringLiteral("served")), version);
    ReleaseWriter ini(&release);
    using Kind = ReleaseWriter::Kind;
    const QString s = QStringLiteral("update");
    QVERIFY(ini.addFile(s, "update", "new updater", Kind::LZMA2));
    QVERIFY(ini.addPatch(s, "update", "old updater", "new updater", OLD_VERSION));
    QVERIFY(ini.addFile(s, "translations/update_de.qm", "German texts", Kind::PLAIN));
    QVERIFY(ini.addFile(s, "libQt5Fake.so.5", "an updater library that does not change", Kind::PLAIN));
    QVERIFY2(release.addProductIni(QStringLiteral("update_linux_amd64.ini"), ini.text()),
             qPrintable(release.errorString()));
}

// runKind 0 starts the updater step for update_linux_amd64; any other value starts the client step
// with --clientupdate. A rejected command line, or an engine that does not initialize or start,
// returns finished false with nothing recorded.
RunOutcome tst_FullRun::run(int runKind, int version)
{
    RunOutcome outcome;
    const QStringList arguments = runKind == 0
        ? QStringList{"update", "update_linux_amd64", QString::number(version)}
        : QStringList{"update", "--clientupdate", "client_linux_amd64", QString::number(version), "#"};
    Configuration config;
    if (!config.parseCommandLineOptions(arguments) || !config.isReady())
        return outcome;
    UpdateEngine engine(&config, nullptr);
    bool ended = false;
    // The lambdas capture locals by reference. Their connections end with engine, which is
    // declared after outcome and destroyed first.
    connect(&engine, &UpdateEngine::message, this, [&](const QString &text) { outcome.messages << text; });
    connect(&engine, &UpdateEngine::error, this, [&](const QString &text) { outcome.errors << text; });
    connect(&engine, &UpdateEngine::updateProgress, this, [&](double done) { outcome.progress << done; });
    connect(&engine, &UpdateEngine::updateFinished, this, [&] { ended = outcome.finished = true; });
    // A cancelled run ends the wait too, but leaves finished false.
    connect(&engine, &UpdateEngine::updateCanceled, this, [&] { ended = true; });
    if (!engine.initialize() || !engine.startUpdate())
        return outcome;
    // qWaitFor keeps processing events while it waits, which the file server created in this
    // thread needs. After 180 s the outcome gets an error instead.
    if (!QTest::qWaitFor([&] { return ended; }, 180000))
        outcome.errors << QStringLiteral("the run did not end");
    return outcome;
}

void tst_FullRun::updaterRunAssemblesNewUpdater()
{
    publishUpdaterRelease(NEW_VERSION);
    // The run continues the session recorded here for NEW_VERSION, with m_Session and m_Install.
    QVERIFY(UpdateIniData::modify(NEW_VERSION, m_Session, m_Install, "update_linux_amd64", UpdateIniData::iniPath()));
    const auto before = snapshot(m_Install);

    const RunOutcome outcome = run(0, NEW_VERSION);
    QVERIFY2(outcome.finished, qPrintable((outcome.errors + outcome.messages).join('\n')));

    // An updater run must leave the installation untouched; everything it builds goes into
    // m_Session.
    QCOMPARE(snapshot(m_Install), before);
    QCOMPARE(stepsOf(outcome.messages),
             (QStringList{"Starting update process for updater", "Download / check product ini",
                          "Compiling download and replace list for updater", "Downloading files",
                          "Update successfully finished"}));
    // The weights of an updater run's steps add up to 1.15; the root's own end reports its weight.
    QCOMPARE(*std::max_element(outcome.progress.cbegin(), outcome.progress.cend()), 1.15);
    QCOMPARE(outcome.progress.last(), 1.0);
    // The new updater, patched from the installed one, with its other files beside it.
    QCOMPARE(readFile(m_Session + "/update"), QByteArray("new updater"));
    QCOMPARE(QFileInfo(m_Session + "/update").permissions(), MODE_755);
    QVERIFY(outcome.messages.contains(QStringLiteral("Patching update")));
    QCOMPARE(readFile(m_Session + "/translations/update_de.qm"), QByteArray("German texts"));
    QCOMPARE(readFile(m_Session + "/libQt5Fake.so.5"), QByteArray("an updater library that does not change"));
    // The record the new updater continues from.
    QSettings record(m_Session + "/update.ini", QSettings::IniFormat);
    QCOMPARE(record.value("current/version").toInt(), NEW_VERSION);
    // The record names the client type: the updater built here continues with the client step.
    QCOMPARE(record.value("current/type").toString(), QStringLiteral("client_linux_amd64"));
    QCOMPARE(record.value("current/vlrdir").toString(), m_Install);
}

void tst_FullRun::clientRunInstallsRelease()
{
    publishClientRelease(NEW_VERSION, false);
    QVERIFY(UpdateIniData::modify(NEW_VERSION, m_Session, m_Install, "client_linux_amd64", UpdateIniData::iniPath()));

    const RunOutcome outcome = run(1, NEW_VERSION);
    QVERIFY2(outcome.finished, qPrintable((outcome.errors + outcome.messages).join('\n')));

    const struct
    {
        const char *path;
        QByteArray content;
    } expected[] = {
        {"update", "new updater"},
        {"vlrclient_linux_amd64", "new client"},
        {"lib/libvlr.so", readFixture("new_elf64_x64.so")},
        {"readme.txt", "new readme"},
        {"data/unchanged.dat", "the same in both versions"},
        {"bin/helper.sh", "#!/bin/sh\necho new\n"},
        {"tools/install.sh", INSTALL_SCRIPT},
        {"plugins/new/libplugin.so", "a new plugin in a new directory"},
        {"kept.txt", "its delete code is ignored"},
        {"libQt5Fake.so.5", "an updater library that does not change"},
        {"config/settings.ini", "now a directory holds it"},
    };
    QStringList listed;
    for (const auto &file : expected) {
        // A wrong or missing file fails here with its content shown, a missing one as "<missing>".
        QCOMPARE(readFile(m_Install + "/" + file.path), file.content);
        listed << QLatin1String(file.path);
    }
    QVERIFY(outcome.messages.contains(QStringLiteral("Patching lib/libvlr.so")));
    QCOMPARE(stepsOf(outcome.messages),
             (QStringList{"Starting update process for client", "Download / check product ini",
                          "Compiling download and replace list for client", "Downloading files",
                          "Starting install condition", "Starting file updates", "Starting deleting files",
                          "Starting install condition", "Update successfully finished"}));
    // The weights of a client run's steps add up to 1.2; the root's own end reports its weight.
    QCOMPARE(*std::max_element(outcome.progress.cbegin(), outcome.progress.cend()), 1.2);
    QCOMPARE(outcome.progress.last(), 1.0);
    QVERIFY(!QFile::exists(m_Install + "/obsolete.txt"));
    QVERIFY(!QFile::exists(m_Install + "/olddir"));
    // Programs by name and libraries by suffix become executable; a replaced script keeps its mode.
    QCOMPARE(QFileInfo(m_Install + "/vlrclient_linux_amd64").permissions(), MODE_755);
    QCOMPARE(QFileInfo(m_Install + "/update").permissions(), MODE_755);
    QCOMPARE(QFileInfo(m_Install + "/plugins/new/libplugin.so").permissions(), MODE_755);
    QCOMPARE(QFileInfo(m_Install + "/bin/helper.sh").permissions(), MODE_750);
    // Nothing else is left in the installation (no backups, no temporary files) but its
    // update.ini, which records the version it now holds.
    QCOMPARE(readFile(m_Install + "/update.ini"), "[installed]\nversion=" + QByteArray::number(NEW_VERSION) + "\n");
    QStringList present;
    // Directories appear in the snapshot with a trailing '/' and are skipped. listed is sorted to
    // match the snapshot's sorted QMap keys.
    for (const QString &entry : snapshot(m_Install).keys())
        if (!entry.endsWith(QLatin1Char('/')) && entry != QLatin1String("update.ini"))
            present << entry;
    listed.sort();
    QCOMPARE(present, listed);

    // The commands ran before and after the files were replaced.
    QCOMPARE(readFile(m_CommandLog), QByteArray("pre old readme\npost new readme\n"));
    // The session is over.
    QVERIFY(!QFile::exists(m_Session));
    // The test expects get() to find no session recorded any more.
    QVERIFY(!UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
}

void tst_FullRun::brokenClientReleaseChangesNothing()
{
    publishClientRelease(NEW_VERSION, true);
    QVERIFY(UpdateIniData::modify(NEW_VERSION, m_Session, m_Install, "client_linux_amd64", UpdateIniData::iniPath()));
    // Taken after the session is recorded, so the comparison covers only what the failed run did.
    const auto before = snapshot(m_Install);

    const RunOutcome failed = run(1, NEW_VERSION);
    QVERIFY(!failed.finished);
    QVERIFY2(failed.messages.contains(QStringLiteral("rolling back file updates")), qPrintable(failed.messages.join('\n')));
    QVERIFY(failed.messages.contains(QStringLiteral("Could not unpack '%1/lib/libzbroken.so._lzma2_' to '%2/lib/libzbroken.so'")
                                         .arg(m_Session, m_Install)));
    const auto after = snapshot(m_Install);
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        QVERIFY2(after.value(it.key()) == it.value(), qPrintable(it.key()));
    QCOMPARE(after.keys(), before.keys());
    // Only the preinstall command ran: the failure came during the file updates, before
    // postinstall.
    QCOMPARE(readFile(m_CommandLog), QByteArray("pre old readme\n"));
    // The session stays for the next start.
    QVERIFY(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));

    // The fixed release comes as the next version, whose step one hands a new session to the
    // client run; that run completes.
    publishClientRelease(NEW_VERSION + 1, false);
    // A fresh session directory for the next version, as step one would hand over.
    const QString nextSession = path(QStringLiteral("tmp/velloran_temp_1"));
    QVERIFY(QDir().mkpath(nextSession));
    QVERIFY(UpdateIniData::modify(NEW_VERSION + 1, nextSession, m_Install, "client_linux_amd64",
                                  UpdateIniData::iniPath()));
    const RunOutcome next = run(1, NEW_VERSION + 1);
    QVERIFY2(next.finished, qPrintable((next.errors + next.messages).join('\n')));
    QCOMPARE(readFile(m_Install + "/lib/libvlr.so"), readFixture("new_elf64_x64.so"));
    QCOMPARE(readFile(m_Install + "/readme.txt"), QByteArray("new readme"));
    QVERIFY(!QFile::exists(nextSession));
}

QTEST_MAIN(tst_FullRun)
#include "tst_fullrun.moc"
