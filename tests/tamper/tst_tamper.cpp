// Tampered and broken releases served to the real program, as a user starts it: changed after
// signing, signed with another key, a patch that does not apply, a version answer that names no
// release; and the attacks on trust beyond one signature: an older or the other product's signed
// ini served in place of the right one, stale, unsigned and forged version answers, downgrades,
// a missing RSA or Ed25519 signature and a forged key rotation. Every refused run must stop with a
// line naming what was wrong, leave the installation as it was and run nothing of the release;
// the legitimate cases (a signed downgrade, a genuine key rotation, an old-format release for an
// updater built without the new checks) must complete. Offscreen nobody answers the box of a failed run, so the
// test waits until the failed process has said why and gone quiet, then kills it.
#include "installsnapshot.h"
#include "programsandbox.h"
#include "packedfiles.h"
#include "releasewriter.h"
#include "testfileserver.h"
#include "testrelease.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <memory>

namespace {

using programsandbox::processesRunningFrom;
using programsandbox::readFile;
using programsandbox::writeFile;

constexpr int OLD_VERSION = 7000;
constexpr int NEW_VERSION = 7001;
// What the version service announces in the row without a version argument: nothing is
// published under it.
constexpr int UNPUBLISHED_VERSION = 7099;
// Only a hung run reaches these.
constexpr int RUN_TIMEOUT_MS = 240000;
constexpr int QUIET_POLLS = 6;
constexpr int POLL_MS = 250;

enum class Tamper {
    UPDATER_INI,        // the updater's product ini changed, its signature kept
    CLIENT_INI,         // the client's product ini changed, its signature kept
    OTHER_KEY,          // the client's product ini changed and signed with another key
    CONTAINER,          // an LZMA2 container replaced after signing
    PATCH,              // a patch replaced after signing
    GZIP,               // a gzip file replaced after signing
    PREINSTALL_PROGRAM, // the pre-install program replaced after signing
    PATCH_NOT_APPLYING, // signed, but the patch was made from another old file
    UNPUBLISHED,        // the version answer names a version without a release directory
    OLDER_INI,          // the updater ini of release 7000, signed, served as 7001's
    OTHER_PRODUCT_INI,  // the updater's signed ini served as the client's
    NO_ED25519_SIG,     // the updater ini without its Ed25519 signature
    NO_RSA_SIG,         // the updater ini without its RSA signature
    FORGED_ROTATION,    // signed with another Ed25519 key and a rotation that key signed itself
    ROTATION,           // signed with the successor key and a rotation the built-in key signed
    LEGACY_FORMAT,      // no [release] section, no Ed25519 signatures
    NONE,               // the release as published
};

// What the version service answers; with NO_QUERY the version is given on the command line.
enum class Answer { NO_QUERY, PLAIN, SIGNED, STALE, OTHER_KEY };

// Whether every thread of the process sleeps (false once it is gone).
bool allThreadsSleep(qint64 pid)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    const QStringList threads = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (threads.isEmpty())
        return false;
    for (const QString &thread : threads) {
        const QByteArray stat = readFile(tasks.filePath(thread + QStringLiteral("/stat")));
        // "tid (name) S ...": the name may hold blanks and parentheses.
        const int close = stat.lastIndexOf(')');
        if (close < 0 || close + 2 >= stat.size() || stat.at(close + 2) != 'S')
            return false;
    }
    return true;
}

// A library-like file of some size whose editions differ in a few bytes per line.
QByteArray voiceLibrary(const QByteArray &edition)
{
    QByteArray data;
    for (int i = 0; i < 800; ++i)
        data += "voice frame " + QByteArray::number(i * 7919 % 1000) + " of edition " + edition + '\n';
    return data;
}

// The differences between two snapshots, one path a line.
QStringList differences(const QMap<QString, InstalledFile> &before, const QMap<QString, InstalledFile> &after)
{
    QStringList lines;
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (!after.contains(it.key()))
            lines << QStringLiteral("gone: ") + it.key();
        else if (!(after.value(it.key()) == it.value()))
            lines << QStringLiteral("changed: ") + it.key();
    }
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (!before.contains(it.key()))
            lines << QStringLiteral("new: ") + it.key();
    }
    return lines;
}

} // namespace

Q_DECLARE_METATYPE(Tamper)
Q_DECLARE_METATYPE(Answer)

class tst_Tamper : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void brokenReleaseChangesNothing_data();
    void brokenReleaseChangesNothing();

private:
    QString path(const QString &relative) const { return m_Sandbox->filePath(relative); }
    // A script that appends `who` to the marker file when it runs.
    QByteArray markerScript(const QByteArray &who) const;
    // The same as the release publishes it, with room to spare for a forged one.
    QByteArray releaseScript(const QByteArray &who) const { return markerScript(who) + "# version 7001\n"; }
    bool runReleaseTool(const QStringList &arguments);
    // The program installed and published: the updater as built, or the one built without the
    // new checks.
    void useProgram(bool legacy);
    // The version service's answer naming `version` on the stable channel.
    QByteArray versionAnswer(Answer answer, int version);
    void installOldVersion();
    void publishRelease(Tamper tamper, int version = NEW_VERSION);
    // Signs a release file again, with the test RSA key and the Ed25519 key edKey.
    void resign(const QString &file, const QString &edKey);
    // Step one hands over, step two installs, the client starts.
    void waitForCompletion(QProcess &stepOne, const QByteArray &ran);
    void startUpdater(QProcess &process, const QStringList &arguments);
    // The log of step 1 (the updater run) or step 2 (the client run); empty if there is none.
    QString stepLog(int step) const;
    QString allLogs() const;
    // Waits until the process has sat still, its threads asleep and the log unchanged, for a
    // while; false if it ended instead.
    bool waitUntilQuiet(qint64 pid, int step);
    // Kills the updater processes and waits until they are gone.
    bool killOwnProcesses();

    QTemporaryDir m_Scratch; // the other keys and the version answer, for all rows
    QByteArray m_VersionAnswer;
    QByteArray m_BuiltProgram, m_LegacyProgram;
    QByteArray m_Program; // the updater of the row
    QByteArray m_OldUpdater, m_NewUpdater;
    QByteArray m_OldHelper, m_NewHelper;
    QByteArray m_OldVoice, m_NewVoice;

    std::unique_ptr<QTemporaryDir> m_Sandbox;
    std::unique_ptr<TestFileServer> m_Server;
    QString m_Install;
    QString m_Marker;
};

bool tst_Tamper::runReleaseTool(const QStringList &arguments)
{
    QProcess tool;
    tool.start(QStringLiteral(VLR_RELEASE_BINARY), arguments);
    if (!tool.waitForFinished(120000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        qWarning() << "vlr-release" << arguments << "failed:" << tool.readAllStandardError();
        return false;
    }
    return true;
}

void tst_Tamper::initTestCase()
{
    QVERIFY(m_Scratch.isValid());
    QVERIFY(runReleaseTool({QStringLiteral("keygen"), m_Scratch.filePath(QStringLiteral("other_private.der")),
                            m_Scratch.filePath(QStringLiteral("other_public.der")),
                            m_Scratch.filePath(QStringLiteral("other_ed_private.der")),
                            m_Scratch.filePath(QStringLiteral("other_ed_public.der"))}));
    // The successor of the test Ed25519 key in a genuine rotation (its RSA pair is not used).
    QVERIFY(runReleaseTool({QStringLiteral("keygen"), m_Scratch.filePath(QStringLiteral("next_private.der")),
                            m_Scratch.filePath(QStringLiteral("next_public.der")),
                            m_Scratch.filePath(QStringLiteral("next_ed_private.der")),
                            m_Scratch.filePath(QStringLiteral("next_ed_public.der"))}));

    m_BuiltProgram = readFile(QStringLiteral(UPDATE_BINARY));
    m_LegacyProgram = readFile(QStringLiteral(UPDATE_LEGACY_BINARY));
    QVERIFY(!m_BuiltProgram.isEmpty() && !m_LegacyProgram.isEmpty());
    m_OldHelper = readFile(QStringLiteral(VLR_TEST_DATA_DIR "/executable_pairs/old_elf64_x64.so"));
    m_NewHelper = readFile(QStringLiteral(VLR_TEST_DATA_DIR "/executable_pairs/new_elf64_x64.so"));
    QVERIFY(!m_OldHelper.isEmpty() && !m_NewHelper.isEmpty());
    m_OldVoice = voiceLibrary("1.0");
    m_NewVoice = voiceLibrary("2.0");
}

void tst_Tamper::init()
{
    m_Sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(m_Sandbox->isValid());
    QVERIFY(programsandbox::makeDirectories(m_Sandbox->path(), {QStringLiteral("home")}));
    m_Install = path(QStringLiteral("install"));
    m_Marker = path(QStringLiteral("ran"));
    m_Server = std::make_unique<TestFileServer>();
    QVERIFY(m_Server->isListening());
    const TestFileServer::Handler files = serveDirectory(path(QStringLiteral("served")), "/files/");
    m_Server->setHandler([this, files](const QByteArray &requestPath, int attempt) {
        if (requestPath != "/vlr-client-2")
            return files(requestPath, attempt);
        TestFileServer::Reply reply;
        reply.body = m_VersionAnswer;
        return reply;
    });
}

void tst_Tamper::cleanup()
{
    // The updater's own account of the run; a failure message would be cut short.
    if (QTest::currentTestFailed())
        std::fprintf(stderr, "%s\n", qPrintable(allLogs()));
    // A failed run waits on its box for ever.
    const bool killed = killOwnProcesses();
    m_Server.reset();
    m_Sandbox.reset();
    QVERIFY(killed);
}

bool tst_Tamper::killOwnProcesses()
{
    programsandbox::killProcessesRunningFrom(m_Sandbox->path());
    return QTest::qWaitFor([this] { return processesRunningFrom(m_Sandbox->path()).isEmpty(); }, RUN_TIMEOUT_MS);
}

void tst_Tamper::useProgram(bool legacy)
{
    m_Program = legacy ? m_LegacyProgram : m_BuiltProgram;
    // Bytes after an ELF image do not matter to it: the trailers make two versions of it.
    m_OldUpdater = m_Program + "\nold version trailer\n";
    m_NewUpdater = m_Program + "\nnew version trailer, a little longer\n";
}

QByteArray tst_Tamper::versionAnswer(Answer answer, int version)
{
    const QString out = m_Scratch.filePath(QStringLiteral("answer"));
    QStringList arguments{QStringLiteral("versions"), QStringLiteral("--stable"),
                          QStringLiteral("%1:%1.0").arg(version), out};
    const QString keys = QStringLiteral(TEST_KEYS_DIR);
    switch (answer) {
    case Answer::NO_QUERY:
    case Answer::PLAIN:
        break;
    case Answer::SIGNED:
        arguments << "--key" << keys + "/test_private.der" << "--ed25519-key"
                  << keys + "/test_private_ed25519.der" << "--valid-for" << "1d";
        break;
    case Answer::STALE:
        // Signed properly, but its time is up (2001-09-09).
        arguments << "--key" << keys + "/test_private.der" << "--ed25519-key"
                  << keys + "/test_private_ed25519.der" << "--expires-at" << "1000000000";
        break;
    case Answer::OTHER_KEY:
        arguments << "--key" << m_Scratch.filePath(QStringLiteral("other_private.der")) << "--ed25519-key"
                  << m_Scratch.filePath(QStringLiteral("other_ed_private.der")) << "--valid-for" << "1d";
        break;
    }
    if (!runReleaseTool(arguments))
        return QByteArray();
    return readFile(out);
}

void tst_Tamper::resign(const QString &file, const QString &edKey)
{
    QVERIFY(runReleaseTool({QStringLiteral("sign"), QStringLiteral(TEST_KEYS_DIR "/test_private.der"), file,
                            QStringLiteral("--ed25519-key"), edKey}));
}

QByteArray tst_Tamper::markerScript(const QByteArray &who) const
{
    return "#!/bin/sh\necho " + who + " >> \"" + m_Marker.toUtf8() + "\"\n";
}

// Version 7000 as installed: the updater, a library of it, and the client's files.
void tst_Tamper::installOldVersion()
{
    QVERIFY(writeFile(m_Install + "/update", m_OldUpdater, true));
    QVERIFY(writeFile(m_Install + "/libupdatehelper.so", m_OldHelper, true));
    QVERIFY(writeFile(m_Install + "/vlrclient_runscript.sh", "#!/bin/sh\necho old client\n", true));
    QVERIFY(writeFile(m_Install + "/readme.txt", "old readme", false));
    QVERIFY(writeFile(m_Install + "/libvoice.so", m_OldVoice, true));
}

// Version 7001, as published and signed, then changed as the row asks. Everything that runs
// when it is installed (the new start script, the pre-install program, whatever a forger
// slips in) writes a line to the marker file.
void tst_Tamper::publishRelease(Tamper tamper, int version)
{
    TestRelease release(path(QStringLiteral("served")), version);
    const TestRelease::Format format =
        tamper == Tamper::LEGACY_FORMAT ? TestRelease::Format::LEGACY : TestRelease::Format::CURRENT;
    using Kind = ReleaseWriter::Kind;
    const QString updaterIniName = QStringLiteral("update_linux_amd64.ini");
    const QString clientIniName = QStringLiteral("vlr_client_linux_amd64.ini");

    ReleaseWriter updaterIni(&release);
    QVERIFY(updaterIni.addFile("update", "update", m_NewUpdater, Kind::GZIP));
    QVERIFY(updaterIni.addFile("update", "libupdatehelper.so", m_NewHelper, Kind::LZMA2));
    QVERIFY2(updaterIni.addPatch("update", "libupdatehelper.so", m_OldHelper, m_NewHelper, OLD_VERSION),
             qPrintable(updaterIni.errorString()));
    QVERIFY2(release.addProductIni(updaterIniName, updaterIni.text(), format), qPrintable(release.errorString()));

    ReleaseWriter clientIni(&release);
    QVERIFY(clientIni.addFile("client", "update", m_NewUpdater, Kind::GZIP));
    QVERIFY(clientIni.addFile("client", "libupdatehelper.so", m_NewHelper, Kind::LZMA2));
    QVERIFY(clientIni.addPatch("client", "libupdatehelper.so", m_OldHelper, m_NewHelper, OLD_VERSION));
    QVERIFY(clientIni.addFile("client", "vlrclient_runscript.sh", releaseScript("client"), Kind::LZMA2));
    QVERIFY(clientIni.addFile("client", "readme.txt", "new readme", Kind::PLAIN));
    QVERIFY(clientIni.addFile("client", "tools/prepare.sh", releaseScript("preinstall"), Kind::PLAIN));
    clientIni.addLine("preinstall", "tools/prepare.sh", "linux64");
    QVERIFY(clientIni.addFile("client", "libvoice.so", m_NewVoice, Kind::LZMA2));
    if (tamper == Tamper::PATCH_NOT_APPLYING) {
        // Made from an old file that was never installed, offered for the installed one.
        const QByteArray patch = packedfiles::ensemblePatch(voiceLibrary("1.1"), m_NewVoice);
        QVERIFY(!patch.isEmpty());
        const QString key = QStringLiteral("libvoice.so.%1_patch_").arg(OLD_VERSION);
        QVERIFY(release.writeFile(QStringLiteral("client/") + key, patch));
        clientIni.addLine("client", key,
                          QStringList{TestRelease::sha512(patch), QString::number(patch.size()),
                                      TestRelease::sha512(m_OldVoice), QString::number(m_OldVoice.size()),
                                      QStringLiteral("libvoice.so")}
                              .join(QStringLiteral("::")));
    } else {
        QVERIFY(clientIni.addPatch("client", "libvoice.so", m_OldVoice, m_NewVoice, OLD_VERSION));
    }
    QVERIFY2(release.addProductIni(clientIniName, clientIni.text(), format), qPrintable(release.errorString()));

    // A forged product ini: the original plus a program of the forger's, run before the
    // installation. Packed as the updater fetches it; the signature is left as it is.
    const auto forge = [&](const QString &iniName, ReleaseWriter writer, const QString &section) {
        QVERIFY(writer.addFile(section, "forged.sh", markerScript("forged"), Kind::PLAIN));
        writer.addLine("preinstall", "forged.sh", "linux64");
        QVERIFY(release.writeFile(iniName, writer.text()));
        QVERIFY2(release.pack(iniName, iniName + QStringLiteral("._lzma2_")), qPrintable(release.errorString()));
    };
    // Padded to the size of the file it replaces, so that only its digest can give it away.
    const auto replace = [&](const QString &relative, QByteArray data) {
        const qint64 size = QFileInfo(release.path(relative)).size();
        QVERIFY2(!data.isEmpty() && data.size() <= size, qPrintable(relative));
        data.append(int(size - data.size()), '\n');
        QVERIFY(release.writeFile(relative, data));
    };
    switch (tamper) {
    case Tamper::UPDATER_INI:
        forge(updaterIniName, updaterIni, QStringLiteral("update"));
        break;
    case Tamper::CLIENT_INI:
        forge(clientIniName, clientIni, QStringLiteral("client"));
        break;
    case Tamper::OTHER_KEY:
        forge(clientIniName, clientIni, QStringLiteral("client"));
        QVERIFY(runReleaseTool({QStringLiteral("sign"), m_Scratch.filePath(QStringLiteral("other_private.der")),
                                release.path(clientIniName)}));
        break;
    case Tamper::CONTAINER:
        replace(QStringLiteral("client/vlrclient_runscript.sh._lzma2_"),
                packedfiles::lzma2Packed(markerScript("forged")));
        break;
    case Tamper::PATCH:
        // A sound patch, only to another file.
        replace(QStringLiteral("update/libupdatehelper.so.%1_patch_").arg(OLD_VERSION),
                packedfiles::ensemblePatch(m_OldHelper, m_OldHelper + "forged"));
        break;
    case Tamper::GZIP:
        // Step one would start it as the new updater.
        replace(QStringLiteral("update/update.gz"), packedfiles::gzipped(markerScript("forged")));
        break;
    case Tamper::PREINSTALL_PROGRAM:
        replace(QStringLiteral("client/tools/prepare.sh"), markerScript("forged"));
        break;
    case Tamper::OLDER_INI: {
        // Release 7000's updater ini, as it was signed for 7000, in 7001's directory.
        TestRelease older(path(QStringLiteral("older")), OLD_VERSION);
        QVERIFY2(older.addProductIni(updaterIniName, updaterIni.text()), qPrintable(older.errorString()));
        for (const char *suffix : {"", "._lzma2_", ".sig", ".sig.ed25519"}) {
            QVERIFY(QFile::remove(release.path(updaterIniName + suffix)));
            QVERIFY(QFile::copy(older.path(updaterIniName + suffix), release.path(updaterIniName + suffix)));
        }
        break;
    }
    case Tamper::OTHER_PRODUCT_INI:
        for (const char *suffix : {"", "._lzma2_", ".sig", ".sig.ed25519"}) {
            QVERIFY(QFile::remove(release.path(clientIniName + suffix)));
            QVERIFY(QFile::copy(release.path(updaterIniName + suffix), release.path(clientIniName + suffix)));
        }
        break;
    case Tamper::NO_ED25519_SIG:
        QVERIFY(QFile::remove(release.path(updaterIniName + ".sig.ed25519")));
        break;
    case Tamper::NO_RSA_SIG:
        QVERIFY(QFile::remove(release.path(updaterIniName + ".sig")));
        break;
    case Tamper::FORGED_ROTATION:
    case Tamper::ROTATION: {
        const bool forged = tamper == Tamper::FORGED_ROTATION;
        const QString edKey = m_Scratch.filePath(forged ? QStringLiteral("other_ed_private.der")
                                                        : QStringLiteral("next_ed_private.der"));
        for (const QString &ini : {updaterIniName, clientIniName})
            resign(release.path(ini), edKey);
        const QString statement = release.path(QStringLiteral("ed25519_key_rotation"));
        if (forged) {
            // Claims to come from the built-in key, but only the forger's key signed it.
            const auto raw = [](const QString &der) { return readFile(der).right(32).toHex(); };
            QVERIFY(release.writeFile(QStringLiteral("ed25519_key_rotation"),
                                      "velloran ed25519 key rotation 1\nold="
                                          + raw(QStringLiteral(TEST_KEYS_DIR "/test_public_ed25519.der"))
                                          + "\nnew=" + raw(m_Scratch.filePath(QStringLiteral("other_ed_public.der")))
                                          + "\n"));
            resign(statement, edKey);
        } else {
            QVERIFY(runReleaseTool({QStringLiteral("rotate"), QStringLiteral("--key"),
                                    QStringLiteral(TEST_KEYS_DIR "/test_private.der"), QStringLiteral("--ed25519-key"),
                                    QStringLiteral(TEST_KEYS_DIR "/test_private_ed25519.der"),
                                    m_Scratch.filePath(QStringLiteral("next_ed_public.der")), statement}));
        }
        break;
    }
    case Tamper::PATCH_NOT_APPLYING:
    case Tamper::UNPUBLISHED:
    case Tamper::LEGACY_FORMAT:
    case Tamper::NONE:
        break;
    }
}

void tst_Tamper::waitForCompletion(QProcess &stepOne, const QByteArray &ran)
{
    QVERIFY2(QTest::qWaitFor([&] { return stepOne.state() == QProcess::NotRunning; }, RUN_TIMEOUT_MS),
             "step one did not end");
    QCOMPARE(stepOne.exitStatus(), QProcess::NormalExit);
    QCOMPARE(stepOne.exitCode(), 0);
    // The start script runs detached: it may write after the updater has ended.
    QVERIFY2(QTest::qWaitFor([&] { return readFile(m_Marker).endsWith("client\n"); }, RUN_TIMEOUT_MS),
             "the client was not started");
    QVERIFY2(QTest::qWaitFor([&] { return processesRunningFrom(m_Sandbox->path()).isEmpty(); }, RUN_TIMEOUT_MS),
             "step two did not end");
    QCOMPARE(readFile(m_Marker), ran);
    QCOMPARE(readFile(m_Install + "/libvoice.so"), m_NewVoice);
    QCOMPARE(readFile(m_Install + "/libupdatehelper.so"), m_NewHelper);
    QCOMPARE(readFile(m_Install + "/update"), m_NewUpdater);
    QCOMPARE(readFile(m_Install + "/readme.txt"), QByteArray("new readme"));
    QCOMPARE(readFile(m_Install + "/vlrclient_runscript.sh"), releaseScript("client"));
}

void tst_Tamper::startUpdater(QProcess &process, const QStringList &arguments)
{
    QProcessEnvironment environment =
        programsandbox::environment(m_Sandbox->path(), m_Server->baseUrl());
    environment.insert(QStringLiteral("HOME"), path(QStringLiteral("home")));
    environment.insert(QStringLiteral("VLR_VERSION_URL"), m_Server->baseUrl() + QStringLiteral("vlr-client-2"));
    QVERIFY(programsandbox::startUpdater(process, m_Sandbox->path(), environment, arguments));
}

QString tst_Tamper::stepLog(int step) const
{
    for (const QString &file : programsandbox::logFiles(m_Sandbox->path())) {
        const QString text = QString::fromUtf8(readFile(file));
        // Only the client run is started with --clientupdate.
        if (text.contains(QLatin1String("CLIENTUPDATE true")) == (step == 2))
            return text;
    }
    return QString();
}

QString tst_Tamper::allLogs() const
{
    return programsandbox::logs(m_Sandbox->path(), 6000);
}

bool tst_Tamper::waitUntilQuiet(qint64 pid, int step)
{
    int quiet = 0;
    int lastSize = -1;
    while (quiet < QUIET_POLLS) {
        if (!QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)))
            return false;
        QTest::qWait(POLL_MS);
        const int size = stepLog(step).size();
        quiet = allThreadsSleep(pid) && size == lastSize ? quiet + 1 : 0;
        lastSize = size;
    }
    return true;
}

void tst_Tamper::brokenReleaseChangesNothing_data()
{
    QTest::addColumn<Tamper>("tamper");
    // The updater built without the new checks (plain answers, no Ed25519 key).
    QTest::addColumn<bool>("legacy");
    QTest::addColumn<Answer>("answer");
    // The version the answer names and the release is published as.
    QTest::addColumn<int>("version");
    // The version the installation's update.ini records as installed (0: none).
    QTest::addColumn<int>("installed");
    // The step that fails: 0 none (the update completes), 1 the updater run, 2 the client run
    // (step one succeeds first).
    QTest::addColumn<int>("failingStep");
    // A line of that step's log that names what was wrong.
    QTest::addColumn<QString>("reason");
    // What ran of the release before the failure.
    QTest::addColumn<QByteArray>("ran");

    const QString badSignature = QStringLiteral("^.*Window: Signature check failed for .*/%1$");
    QTest::newRow("updater ini changed") << Tamper::UPDATER_INI << false << Answer::NO_QUERY << NEW_VERSION << 0 << 1
                                         << badSignature.arg(QStringLiteral("update_linux_amd64\\.ini"))
                                         << QByteArray();
    QTest::newRow("client ini changed") << Tamper::CLIENT_INI << false << Answer::NO_QUERY << NEW_VERSION << 0 << 2
                                        << badSignature.arg(QStringLiteral("vlr_client_linux_amd64\\.ini"))
                                        << QByteArray();
    QTest::newRow("signed with another key") << Tamper::OTHER_KEY << false << Answer::NO_QUERY << NEW_VERSION << 0 << 2
                                             << badSignature.arg(QStringLiteral("vlr_client_linux_amd64\\.ini"))
                                             << QByteArray();
    QTest::newRow("container changed") << Tamper::CONTAINER << false << Answer::NO_QUERY << NEW_VERSION << 0 << 2
                                       << badSignature.arg(QStringLiteral("vlrclient_runscript\\.sh\\._lzma2_"))
                                       << QByteArray();
    QTest::newRow("patch changed") << Tamper::PATCH << false << Answer::NO_QUERY << NEW_VERSION << 0 << 1
                                   << badSignature.arg(QStringLiteral("libupdatehelper\\.so\\.7000_patch_"))
                                   << QByteArray();
    QTest::newRow("gzip file changed") << Tamper::GZIP << false << Answer::NO_QUERY << NEW_VERSION << 0 << 1 << badSignature.arg(QStringLiteral("update\\.gz"))
                                       << QByteArray();
    QTest::newRow("pre-install program changed") << Tamper::PREINSTALL_PROGRAM << false << Answer::NO_QUERY << NEW_VERSION << 0 << 2
                                                 << badSignature.arg(QStringLiteral("tools/prepare\\.sh"))
                                                 << QByteArray();
    // Nothing in it is forged: its own pre-install program runs before the installation, as
    // it must, and the patch fails only when it is applied.
    QTest::newRow("patch does not apply")
        << Tamper::PATCH_NOT_APPLYING << false << Answer::NO_QUERY << NEW_VERSION << 0 << 2
        << QStringLiteral("^.*Window: Could not patch '.*/\\.velloran_rollback/kept/libvoice\\.so' to '.*/libvoice\\.so'$")
        << QByteArray("preinstall\n");
    QTest::newRow("version without release")
        << Tamper::UNPUBLISHED << false << Answer::SIGNED << UNPUBLISHED_VERSION << 0 << 1
        << QStringLiteral("^.*Window: update_linux_amd64\\.ini\\._lzma2_ returned 404$") << QByteArray();

    // Trust beyond one signature.
    const QString window = QStringLiteral("^.*Window: %1$");
    const QString fatal = QStringLiteral("^.*Fatal error: %1$");
    QTest::newRow("older signed release under a newer number")
        << Tamper::OLDER_INI << false << Answer::NO_QUERY << NEW_VERSION << 0 << 1
        << window.arg(QStringLiteral("The product ini is the one of version 7000, file update_linux_amd64\\.ini, "
                                     "but version 7001, file update_linux_amd64\\.ini was asked for"))
        << QByteArray();
    QTest::newRow("product ini of the other product")
        << Tamper::OTHER_PRODUCT_INI << false << Answer::NO_QUERY << NEW_VERSION << 0 << 2
        << window.arg(QStringLiteral("The product ini is the one of version 7001, file update_linux_amd64\\.ini, "
                                     "but version 7001, file vlr_client_linux_amd64\\.ini was asked for"))
        << QByteArray();
    QTest::newRow("stale answer replayed after expiry")
        << Tamper::NONE << false << Answer::STALE << NEW_VERSION << 0 << 1
        << fatal.arg(QStringLiteral("The version service's answer expired on 2001-09-09 01:46:40 UTC")) << QByteArray();
    QTest::newRow("unsigned answer")
        << Tamper::NONE << false << Answer::PLAIN << NEW_VERSION << 0 << 1
        << fatal.arg(QStringLiteral("The version service's answer is not signed")) << QByteArray();
    QTest::newRow("answer signed with another key")
        << Tamper::NONE << false << Answer::OTHER_KEY << NEW_VERSION << 0 << 1
        << fatal.arg(QStringLiteral("The version service's answer is not signed with the release key \\(its RSA signature does not verify.*\\)"))
        << QByteArray();
    QTest::newRow("plain downgrade answer")
        << Tamper::NONE << true << Answer::PLAIN << 6999 << 7000 << 1
        << fatal.arg(QStringLiteral("The version service names version 6999, older than the installed version "
                                    "7000\\. A downgrade needs a signed answer\\."))
        << QByteArray();
    QTest::newRow("signed downgrade answer installs")
        << Tamper::NONE << false << Answer::SIGNED << 6999 << 7000 << 0 << QString() << QByteArray("preinstall\nclient\n");
    QTest::newRow("RSA signature without Ed25519")
        << Tamper::NO_ED25519_SIG << false << Answer::NO_QUERY << NEW_VERSION << 0 << 1
        << window.arg(QStringLiteral("update_linux_amd64\\.ini\\.sig\\.ed25519 returned 404")) << QByteArray();
    QTest::newRow("Ed25519 signature without RSA")
        << Tamper::NO_RSA_SIG << false << Answer::NO_QUERY << NEW_VERSION << 0 << 1
        << window.arg(QStringLiteral("update_linux_amd64\\.ini\\.sig returned 404")) << QByteArray();
    QTest::newRow("forged key rotation")
        << Tamper::FORGED_ROTATION << false << Answer::NO_QUERY << NEW_VERSION << 0 << 1
        << window.arg(QStringLiteral("Key rotation refused: it is not signed by the old Ed25519 key \\(the Ed25519 signature does not verify\\)"))
        << QByteArray();
    QTest::newRow("genuine key rotation installs")
        << Tamper::ROTATION << false << Answer::SIGNED << NEW_VERSION << 0 << 0 << QString()
        << QByteArray("preinstall\nclient\n");
    QTest::newRow("old-format release, updater without the new checks")
        << Tamper::LEGACY_FORMAT << true << Answer::PLAIN << NEW_VERSION << 0 << 0 << QString()
        << QByteArray("preinstall\nclient\n");
}

void tst_Tamper::brokenReleaseChangesNothing()
{
    QFETCH(Tamper, tamper);
    QFETCH(bool, legacy);
    QFETCH(Answer, answer);
    QFETCH(int, version);
    QFETCH(int, installed);
    QFETCH(int, failingStep);
    QFETCH(QString, reason);
    QFETCH(QByteArray, ran);

    useProgram(legacy);
    installOldVersion();
    if (installed != 0)
        QVERIFY(writeFile(m_Install + "/update.ini", "[installed]\nversion=" + QByteArray::number(installed) + "\n", false));
    // The answer of the unpublished row names a version that nothing is published under.
    publishRelease(tamper, tamper == Tamper::UNPUBLISHED ? NEW_VERSION : version);
    if (QTest::currentTestFailed())
        return;
    m_VersionAnswer = versionAnswer(answer, version);
    QVERIFY(answer == Answer::NO_QUERY || !m_VersionAnswer.isEmpty());
    QMap<QString, InstalledFile> before = snapshot(m_Install);

    // Without a version argument the updater asks the version service.
    const QStringList versionArguments{QStringLiteral("update_linux_amd64"), QString::number(version)};
    QProcess stepOne;
    startUpdater(stepOne, answer == Answer::NO_QUERY ? versionArguments : QStringList());
    if (QTest::currentTestFailed())
        return;

    if (failingStep == 0) {
        waitForCompletion(stepOne, ran);
        // The installation records the version it now holds.
        QVERIFY(readFile(m_Install + "/update.ini").contains("[installed]\nversion=" + QByteArray::number(version) + "\n"));
        return;
    }

    // The file server answers from this event loop: every wait keeps it running.
    if (failingStep == 2) {
        QVERIFY2(QTest::qWaitFor([&] { return stepOne.state() == QProcess::NotRunning; }, RUN_TIMEOUT_MS),
                 "step one did not end");
        QCOMPARE(stepOne.exitStatus(), QProcess::NormalExit);
        QCOMPARE(stepOne.exitCode(), 0);
    }
    const auto failureShown = [&] {
        // A refused version answer ends the run with a fatal error box, before the update.
        return stepLog(failingStep).contains(QLatin1String("Window: Update cancelled"))
            || stepLog(failingStep).contains(QLatin1String("Fatal error: "))
            || processesRunningFrom(m_Sandbox->path()).isEmpty();
    };
    QVERIFY2(QTest::qWaitFor(failureShown, RUN_TIMEOUT_MS), "the failed run showed no cancellation");
    // The failed step waits on its box: it neither reported success (exit 0, hand-over) nor
    // crashed, and nothing else of ours runs.
    const QList<qint64> running = processesRunningFrom(m_Sandbox->path());
    QCOMPARE(running.size(), 1);
    if (failingStep == 1)
        QCOMPARE(running.first(), stepOne.processId());
    QVERIFY2(waitUntilQuiet(running.first(), failingStep), "the failed run ended");
    QCOMPARE(processesRunningFrom(m_Sandbox->path()), running);

    const QString log = stepLog(failingStep);
    QVERIFY2(QRegularExpression(reason, QRegularExpression::MultilineOption).match(log).hasMatch(),
             qPrintable(reason + QStringLiteral(" not in the log")));
    QVERIFY(!log.contains(QLatin1String("Window: Update successfully finished")));
    if (failingStep == 1)
        QVERIFY2(stepLog(2).isEmpty(), "step one handed over");
    if (tamper == Tamper::UNPUBLISHED) {
        const QList<QByteArray> requested = m_Server->requestedPaths();
        QVERIFY(requested.contains("/vlr-client-2"));
        QVERIFY(requested.contains("/files/" + QByteArray::number(UNPUBLISHED_VERSION)
                                   + "/update_linux_amd64.ini._lzma2_"));
    }

    QVERIFY(killOwnProcesses());
    QVERIFY(QTest::qWaitFor([&] { return stepOne.state() == QProcess::NotRunning; }, RUN_TIMEOUT_MS));
    QMap<QString, InstalledFile> after = snapshot(m_Install);
    // The session record, which lets the next start continue the session; a refused version
    // answer ends the run before a session begins.
    const bool refusedAnswer = reason.contains(QLatin1String("Fatal error:"));
    QCOMPARE(readFile(m_Install + QStringLiteral("/update.ini")).contains("[current]"), !refusedAnswer);
    after.remove(QStringLiteral("update.ini"));
    before.remove(QStringLiteral("update.ini"));
    QVERIFY2(after == before, qPrintable(differences(before, after).join(QLatin1Char('\n'))));
    QCOMPARE(readFile(m_Marker), ran);

    if (tamper != Tamper::PATCH_NOT_APPLYING)
        return;

    // The next start continues the session: the patch is remembered as failed, so the library
    // comes whole this time and the update completes.
    QVERIFY(QDir(path(QStringLiteral("tmp"))).rename(QStringLiteral("velloran_update_log"),
                                                    QStringLiteral("first_run_logs")));
    const QByteArray whole = "/files/" + QByteArray::number(NEW_VERSION) + "/client/libvoice.so._lzma2_";
    QVERIFY(!m_Server->requestedPaths().contains(whole));
    QProcess again;
    startUpdater(again, versionArguments);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(QTest::qWaitFor([&] { return again.state() == QProcess::NotRunning; }, RUN_TIMEOUT_MS),
             "step one did not end");
    QCOMPARE(again.exitStatus(), QProcess::NormalExit);
    QCOMPARE(again.exitCode(), 0);
    // The start script runs detached: it may write after the updater has ended.
    QVERIFY2(QTest::qWaitFor([&] { return readFile(m_Marker).endsWith("client\n"); }, RUN_TIMEOUT_MS),
             "the client was not started");
    QVERIFY2(QTest::qWaitFor([&] { return processesRunningFrom(m_Sandbox->path()).isEmpty(); }, RUN_TIMEOUT_MS),
             "step two did not end");
    QCOMPARE(readFile(m_Marker), QByteArray("preinstall\npreinstall\nclient\n"));
    QCOMPARE(m_Server->requestedPaths().count(whole), 1);
    QCOMPARE(readFile(m_Install + "/libvoice.so"), m_NewVoice);
    QCOMPARE(readFile(m_Install + "/libupdatehelper.so"), m_NewHelper);
    QCOMPARE(readFile(m_Install + "/update"), m_NewUpdater);
    QCOMPARE(readFile(m_Install + "/readme.txt"), QByteArray("new readme"));
    QCOMPARE(readFile(m_Install + "/vlrclient_runscript.sh"), releaseScript("client"));
}

QTEST_MAIN(tst_Tamper)
#include "tst_tamper.moc"
