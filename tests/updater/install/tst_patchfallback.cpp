// A release whose patch is broken, served over HTTP to whole runs of the update engine: the
// first run fails on the patch and leaves the installation as it was; the next run of the same
// session, with the release unchanged, downloads the file whole and completes. Without the
// record of the failed patch every run would choose the same patch and fail the same way.
#include "configuration.h"
#include "environmentguard.h"
#include "failedpatchlist.h"
#include "installtestutil.h"
#include "testfileserver.h"
#include "testrelease.h"
#include "updateengine.h"
#include "updateinidata.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace installtest;

namespace {

// Each row publishes a release to a local file server, records a session in the update ini, and
// then drives the update engine twice through run(). The release's ini lists the target both as an
// LZMA2 container and as a patch from OLD_VERSION, and the patch is broken in one of the two ways
// that Broken names. init builds the sandbox directories, the environment variables and the server
// that publish and run depend on. cleanup removes the ini so that no row inherits a session, then
// resets the server before the directory it serves. The first run must fail on the patch and leave
// one failed-patch entry, and the second must fetch the container.
constexpr int OLD_VERSION = 5000;
constexpr int NEW_VERSION = 5001;

// What is wrong with the patch the release lists.
enum class Broken {
    DOES_NOT_APPLY, // not a patch at all, listed with its true digest
    WRONG_RESULT,   // a sound patch, but it produces other bytes than the listed file
};

// What one engine run leaves: whether updateFinished fired, every message and error text in the
// order emitted, and the server paths requested during this run only.
struct RunOutcome
{
    bool finished = false;
    QStringList messages;
    QList<QByteArray> requests;
};

} // namespace

// Lets Broken serve as a data column that QFETCH reads.
Q_DECLARE_METATYPE(Broken)

class TestPatchFallback : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void secondRunDownloadsWhole_data();
    void secondRunDownloadsWhole();

private:
    // Valid only between init and cleanup, because cleanup resets m_Sandbox.
    QString path(const QString& relative) const { return m_Sandbox->filePath(relative); }
    // Publishes the release of the run kind: `target` as an LZMA2 container and as a broken
    // patch from `oldContent`, plus a plain file. Returns the server path of the container.
    QByteArray publish(int runKind, const QString& target, const QByteArray& oldContent,
                       const QByteArray& newContent, Broken broken);
    // Returns finished false with no requests when the command line is rejected or the engine
    // fails to initialize or start.
    RunOutcome run(int runKind);

    std::unique_ptr<EnvironmentGuard> m_Environment;
    std::unique_ptr<QTemporaryDir> m_Sandbox;
    std::unique_ptr<TestFileServer> m_Server;
    QString m_Install;
    QString m_Session;
};

void TestPatchFallback::init()
{
    m_Sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(m_Sandbox->isValid());
    for (const char* dir : {"config", "tmp", "install", "served"})
        QVERIFY(QDir(m_Sandbox->path()).mkdir(QLatin1String(dir)));
    m_Install = path("install");
    m_Session = path("tmp/velloran_temp_0");
    QVERIFY(QDir().mkpath(m_Session));
    // Created ahead with owner-only access (0700), so the directory exists before
    // UpdateIniData::modify records it as the session.
    QVERIFY(QFile::setPermissions(m_Session, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    m_Environment = std::make_unique<EnvironmentGuard>();
    m_Environment->set("TMPDIR", path("tmp").toUtf8());
    m_Environment->set("VLR_CONFIG_DIR", path("config").toUtf8());

    m_Server = std::make_unique<TestFileServer>();
    QVERIFY(m_Server->isListening());
    m_Server->setHandler(serveDirectory(path("served"), "/files/"));
    // The base ends in "files", so a release file is fetched as /files/<version>/<section>/<name>,
    // the form that publish returns and the test compares against the request log.
    m_Environment->set("VLR_DOWNLOAD_BASE", m_Server->baseUrl().toUtf8() + "files");
}

void TestPatchFallback::cleanup()
{
    QFile::remove(UpdateIniData::iniPath());
    m_Server.reset();
    m_Sandbox.reset();
    m_Environment.reset();
}

QByteArray TestPatchFallback::publish(int runKind, const QString& target,
                                      const QByteArray& oldContent, const QByteArray& newContent,
                                      Broken broken)
{
    TestRelease release(path("served"), NEW_VERSION);
    // Run kind 0 is the updater run with section "update", and 1 is the client run with section
    // "client"; the ini name below follows the same choice.
    const QString section = runKind == 0 ? QStringLiteral("update") : QStringLiteral("client");
    QByteArray ini = "[" + section.toUtf8() + "]\n";
    const auto publishFile = [&](const QString& name, const QByteArray& data) {
        if (!release.writeFile(section + "/" + name, data))
            qWarning() << release.errorString();
    };
    // Each ini field is "<sha512>::<size>", the hex digest followed by the byte count.
    const auto field = [](const QByteArray& data) {
        return TestRelease::sha512(data).toUtf8() + "::" + QByteArray::number(data.size());
    };

    const QByteArray packed = lzma2Packed(newContent);
    const QString packedName = target + "._lzma2_";
    publishFile(packedName, packed);
    // A container line carries the packed file's field, then the unpacked file's field, then the
    // target path.
    ini += packedName.toUtf8() + "=" + field(packed) + "::" + field(newContent) + "::"
        + target.toUtf8() + "\n";

    QByteArray other = newContent;
    // Flips the lowest bit of the middle byte, for example byte 2000 of a 4000-byte file. A patch
    // built towards this variant applies cleanly but yields bytes whose digest differs from the
    // listed newContent.
    other[other.size() / 2] = char(other[other.size() / 2] ^ 0x01);
    const QByteArray patch = broken == Broken::DOES_NOT_APPLY
        ? QByteArray("these bytes are no patch at all, but they are what the release lists")
        : ensemblePatch(oldContent, other);
    // For example "lib/libvlr.so.5000_patch_"; the test rebuilds this same path by hand to look
    // for it among the requests.
    const QString patchName = target + "." + QString::number(OLD_VERSION) + "_patch_";
    publishFile(patchName, patch);
    // The patch line lists the patch's own field, then the field of oldContent, the file it
    // applies to, which matches the file the test installs.
    ini += patchName.toUtf8() + "=" + field(patch) + "::" + field(oldContent) + "::"
        + target.toUtf8() + "\n";

    publishFile("readme.txt", "new readme");
    // A plain file has a single field and no target.
    ini += "readme.txt=" + field("new readme") + "\n";

    const QString iniName = runKind == 0 ? QStringLiteral("update_linux_amd64.ini")
                                         : QStringLiteral("vlr_client_linux_amd64.ini");
    if (!release.addProductIni(iniName, ini))
        qWarning() << release.errorString();
    return "/files/" + QByteArray::number(NEW_VERSION) + "/" + section.toUtf8() + "/"
        + packedName.toUtf8();
}

RunOutcome TestPatchFallback::run(int runKind)
{
    RunOutcome outcome;
    const QString version = QString::number(NEW_VERSION);
    // The client run adds "--clientupdate" and a trailing "#"; the updater run does not.
    const QStringList arguments = runKind == 0
        ? QStringList{"update", "update_linux_amd64", version}
        : QStringList{"update", "--clientupdate", "client_linux_amd64", version, "#"};
    Configuration config;
    if (!config.parseCommandLineOptions(arguments) || !config.isReady())
        return outcome;
    // The server's request list accumulates across both runs, so its length is taken here and only
    // the tail is kept at the end.
    const int before = m_Server->requestedPaths().size();
    UpdateEngine engine(&config, nullptr);
    bool ended = false;
    connect(&engine, &UpdateEngine::message, this, [&](const QString& text) { outcome.messages << text; });
    // Errors and messages land in one list, so the failure text is found whichever signal carries
    // it.
    connect(&engine, &UpdateEngine::error, this, [&](const QString& text) { outcome.messages << text; });
    connect(&engine, &UpdateEngine::updateFinished, this, [&] { ended = outcome.finished = true; });
    // Any end other than updateFinished leaves finished false.
    connect(&engine, &UpdateEngine::updateCanceled, this, [&] { ended = true; });
    if (!engine.initialize() || !engine.startUpdate())
        return outcome;
    // Waits up to 180000 ms; a timeout adds a message so the QVERIFY2 output shows why the run
    // failed.
    if (!QTest::qWaitFor([&] { return ended; }, 180000))
        outcome.messages << QStringLiteral("the run did not end");
    outcome.requests = m_Server->requestedPaths().mid(before);
    return outcome;
}

void TestPatchFallback::secondRunDownloadsWhole_data()
{
    QTest::addColumn<int>("runKind");
    QTest::addColumn<Broken>("broken");
    QTest::addColumn<QString>("failure"); // start of the message that reports it

    QTest::newRow("client run, patch does not apply")
        << 1 << Broken::DOES_NOT_APPLY << "Could not patch";
    QTest::newRow("client run, patch gives the wrong file")
        << 1 << Broken::WRONG_RESULT << "Signature check failed for";
    QTest::newRow("updater run, patch does not apply")
        << 0 << Broken::DOES_NOT_APPLY << "Could not patch";
    QTest::newRow("updater run, patch gives the wrong file")
        << 0 << Broken::WRONG_RESULT << "Signature check failed for";
}

void TestPatchFallback::secondRunDownloadsWhole()
{
    QFETCH(int, runKind);
    QFETCH(Broken, broken);
    QFETCH(QString, failure);

    const QByteArray oldContent = fixture("old_elf64_x64.so");
    const QByteArray newContent = fixture("new_elf64_x64.so");
    QVERIFY(!oldContent.isEmpty() && !newContent.isEmpty());
    // The updater run replaces the updater binary itself, and the client run replaces a library of
    // the installation.
    const QString target = runKind == 0 ? QStringLiteral("update") : QStringLiteral("lib/libvlr.so");
    QVERIFY(writeFile(m_Install + "/" + target, oldContent, 0755));
    QVERIFY(writeFile(m_Install + "/readme.txt", "old readme"));
    const QByteArray container = publish(runKind, target, oldContent, newContent, broken);
    const QByteArray patch = "/files/" + QByteArray::number(NEW_VERSION) + "/"
        + (runKind == 0 ? "update" : "client") + "/" + target.toUtf8() + ".5000_patch_";
    const QString type = runKind == 0 ? QStringLiteral("update_linux_amd64")
                                      : QStringLiteral("client_linux_amd64");
    QVERIFY(UpdateIniData::modify(NEW_VERSION, m_Session, m_Install, type, UpdateIniData::iniPath()));
    const QStringList installBefore = picture(m_Install);
    // Where the run puts the file: the installation, or the new updater in the session.
    const QString produced = (runKind == 0 ? m_Session : m_Install) + "/" + target;

    const RunOutcome first = run(runKind);
    QVERIFY2(!first.finished, qPrintable(first.messages.join('\n')));
    // Matches a message that starts with the expected failure text and names the target later, for
    // example "Could not patch lib/libvlr.so".
    QVERIFY2(!first.messages.filter(QRegularExpression("^" + failure + ".*" + QRegularExpression::escape(target)))
                  .isEmpty(),
             qPrintable(first.messages.join('\n')));
    QVERIFY(first.requests.contains(patch));
    QVERIFY(!first.requests.contains(container));
    QCOMPARE(picture(m_Install), installBefore);
    // The session stays for the next start, with the patch recorded in it.
    QVERIFY(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
    FailedPatchList failed(m_Session);
    QVERIFY(failed.load());
    // Exactly one entry: the patch that failed, and nothing else from the release.
    QCOMPARE(failed.entries().size(), 1);

    const RunOutcome second = run(runKind);
    QVERIFY2(second.finished, qPrintable(second.messages.join('\n')));
    QVERIFY(second.requests.contains(container));
    QVERIFY(!second.requests.contains(patch));
    // The recorded patch is neither downloaded nor applied on the second run.
    QVERIFY(!second.messages.contains("Patching " + target));
    QCOMPARE(readFile(produced), newContent);
    // The client run installs in place and ends the session. The updater run assembles the new
    // updater in the session directory, so the installation and its old readme stay untouched.
    if (runKind == 1) {
        QCOMPARE(readFile(m_Install + "/readme.txt"), QByteArray("new readme"));
        QVERIFY(!QFileInfo::exists(m_Session)); // the session is over
    } else {
        QCOMPARE(picture(m_Install), installBefore);
    }
}

QTEST_GUILESS_MAIN(TestPatchFallback)
#include "tst_patchfallback.moc"
