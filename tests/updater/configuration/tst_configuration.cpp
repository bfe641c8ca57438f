/*
 * Tests how Configuration parses the command line, picks an update channel from update.ini files,
 * resolves its directories, reads updater settings and creates its session temp directory.
 * initTestCase points the version query at a held test server, the download base at a fixed URL
 * and HOME at a temporary directory. init gives each test a fresh config directory, and cleanup
 * removes it along with any update.ini beside the program, so no row's files reach the next. A
 * started version query never gets an answer, so isReady() and the presence of an UpdateChecker
 * child show whether parsing began a query.
 */
#include "configuration.h"
#include "environmentguard.h"
#include "testhttpserver.h"
#include "updatechecker.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

// Set as VLR_DOWNLOAD_BASE; stable and beta rows expect baseUrl() to be this value plus a trailing
// '/'.
const QString kDownloadBase = QStringLiteral("http://files.test/updater-images/client");

// Truncates and rewrites the file as UTF-8. A failed open is recorded as a test failure, but
// QVERIFY2 returns only from this helper, so the caller goes on.
void writeIni(const QString &path, const QString &contents)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
    file.write(contents.toUtf8());
}

QString appIniPath()
{
    // The update.ini beside the test executable, which the channel rows call the install
    // directory. cleanup deletes it after each test.
    return QCoreApplication::applicationDirPath() + QStringLiteral("/update.ini");
}

} // namespace

class TestConfiguration : public QObject
{
    Q_OBJECT

private:
    // Serves as HOME, so Configuration::configDir() falls back to <home>/.vlrclient/ when
    // VLR_CONFIG_DIR is empty.
    QTemporaryDir m_Home;
    TestHttpServer m_VersionService;
    // Holds the variables set in initTestCase and init for the whole test case.
    EnvironmentGuard m_Environment;

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void commandLine_data();
    void commandLine();
    void channel_data();
    void channel();
    void configDirGetsTrailingSeparator();
    void alphaRevisionReplacesCommandLineVersion();
    void streams_data();
    void streams();
    void createTempDirSkipsExisting();
    void createTempDirGivesUpAfterThousand();
    void createTempDirIsNewAndPrivate_data();
    void createTempDirIsNewAndPrivate();
    void initalizeStartAdoptsDirectories();
    void clientTypeFor();
};

void TestConfiguration::initTestCase()
{
    QVERIFY(m_Home.isValid());
    // No version answer ever comes: a started query keeps the configuration waiting.
    m_VersionService.holdRequests();
    // Every query a Configuration starts goes to the held server, so none of them completes during
    // a test.
    m_Environment.set("VLR_VERSION_URL", m_VersionService.urlFor(QStringLiteral("/vlr-client-2")).toUtf8());
    m_Environment.set("VLR_DOWNLOAD_BASE", kDownloadBase.toUtf8());
    m_Environment.set("HOME", m_Home.path().toUtf8());
}

void TestConfiguration::init()
{
    // Recreated before each test because cleanup removes it recursively.
    QDir(m_Home.path()).mkpath(QStringLiteral("config"));
    m_Environment.set("VLR_CONFIG_DIR", (m_Home.path() + QStringLiteral("/config")).toUtf8());
}

void TestConfiguration::cleanup()
{
    QFile::remove(appIniPath());
    QDir(m_Home.path() + QStringLiteral("/config")).removeRecursively();
}

void TestConfiguration::commandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("ok");
    // 0 is the updater run and 1 the --clientupdate run; clientTypeFor maps these to the two type
    // strings below.
    QTest::addColumn<int>("runKind");
    QTest::addColumn<QString>("clientType");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("versionString");
    QTest::addColumn<bool>("queried"); // a version query was started, so not ready yet
    QTest::addColumn<QString>("fatal");

    const QString client = QStringLiteral("client_linux_amd64");
    const QString updater = QStringLiteral("update_linux_amd64");
    // With no arguments the defaults apply: updater type, version 0, and a version query is
    // started.
    QTest::newRow("no arguments") << QStringList() << true << 0 << updater << 0 << QString() << true << QString();
    QTest::newRow("type and version")
        << QStringList{client, "12345"} << true << 0 << client << 12345 << QString() << false << QString();
    QTest::newRow("lone type falls back to defaults")
        << QStringList{client} << true << 0 << updater << 0 << QString() << true << QString();
    QTest::newRow("three arguments fall back to defaults")
        << QStringList{"a", "b", "c"} << true << 0 << updater << 0 << QString() << true << QString();
    QTest::newRow("client run, # means no version string")
        << QStringList{"--clientupdate", client, "12345", "#"} << true << 1 << client << 12345 << QString() << false << QString();
    QTest::newRow("client run with version string")
        << QStringList{"--clientupdate", client, "12345", "3.6.2"} << true << 1 << client << 12345 << QString("3.6.2") << false << QString();
    QTest::newRow("client run alone")
        << QStringList{"--clientupdate"} << true << 1 << client << 0 << QString() << true << QString();
    QTest::newRow("nouser ignores a lone argument")
        << QStringList{"--nouser", "x"} << true << 0 << updater << 0 << QString() << true << QString();
    QTest::newRow("nouser ignores what follows the version string")
        << QStringList{"--nouser", client, "77", "1.0", "extra"} << true << 0 << client << 77 << QString("1.0") << false << QString();
    // "--ClientUpdate" does not match the flag, so it is taken as the client type and "x" as the
    // version, which fails as a number.
    QTest::newRow("flags are case-sensitive")
        << QStringList{"--ClientUpdate", "x"} << false << 0 << QString("--ClientUpdate") << 0 << QString() << false
        << QString("Invalid version nr (x)");
    QTest::newRow("version not a number")
        << QStringList{client, "abc"} << false << 0 << client << 0 << QString() << false << QString("Invalid version nr (abc)");
    QTest::newRow("client run, version not a number")
        << QStringList{"--clientupdate", client, "12y"} << false << 1 << client << 0 << QString() << false
        << QString("Invalid version nr (12y)");
}

void TestConfiguration::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(bool, ok);
    QFETCH(int, runKind);
    QFETCH(QString, clientType);
    QFETCH(int, version);
    QFETCH(QString, versionString);
    QFETCH(bool, queried);
    QFETCH(QString, fatal);

    Configuration configuration;
    QSignalSpy fatalSpy(&configuration, &Configuration::fatalError);
    // parseCommandLineOptions expects argv-style input, with the program name first.
    args.prepend(QStringLiteral("update"));
    QCOMPARE(configuration.parseCommandLineOptions(args), ok);
    QCOMPARE(configuration.runKind(), runKind);
    QCOMPARE(configuration.clientType(), clientType);
    if (fatal.isEmpty()) {
        QCOMPARE(fatalSpy.count(), 0);
        QCOMPARE(configuration.version(), version);
        QCOMPARE(configuration.versionString(), versionString);
        // Ready exactly when no query was started: with a type and version given, nothing has to
        // be asked.
        QCOMPARE(configuration.isReady(), !queried);
        QCOMPARE(configuration.findChild<UpdateChecker *>() != nullptr, queried);
    } else {
        QCOMPARE(fatalSpy.count(), 1);
        QCOMPARE(fatalSpy.at(0).at(0).toString(), fatal);
        // A fatal parse leaves the configuration not ready and starts no query.
        QVERIFY(!configuration.isReady());
        QVERIFY(!configuration.findChild<UpdateChecker *>());
    }
}

void TestConfiguration::channel_data()
{
    // A null QString means no file is written; isNull, not isEmpty, tells this apart.
    QTest::addColumn<QString>("configIni");  // null: no file in the configuration directory
    QTest::addColumn<QString>("installIni"); // null: no file next to the program
    QTest::addColumn<int>("channel");
    QTest::addColumn<QString>("baseUrl");
    QTest::addColumn<int>("version");

    const QString base = kDownloadBase + QLatin1Char('/');
    QTest::newRow("no update.ini") << QString() << QString() << int(STABLE) << base << 0;
    QTest::newRow("no Channel group") << QString("[update]\nstreams=3\n") << QString() << int(STABLE) << base << 0;
    QTest::newRow("beta in config dir") << QString("[Channel]\nbeta=true\n") << QString() << int(BETA) << base << 0;
    QTest::newRow("beta in install dir") << QString() << QString("[Channel]\nbeta=1\n") << int(BETA) << base << 0;
    // When the config directory has a Channel group, the install-dir alpha URL is ignored
    // entirely.
    QTest::newRow("config dir wins over install dir")
        << QString("[Channel]\nbeta=false\n") << QString("[Channel]\nalpha=http://alpha.test/\n") << int(STABLE) << base << 0;
    // Keys are matched by exact case, so a separate `Beta` key still selects BETA.
    QTest::newRow("Beta read when beta is false")
        << QString("[Channel]\nbeta=false\nBeta=true\n") << QString() << int(BETA) << base << 0;
    QTest::newRow("beta value FALSE is false") << QString("[Channel]\nbeta=FALSE\n") << QString() << int(STABLE) << base << 0;
    // The alpha URL gains a trailing '/', and alphaRevno becomes version(): 4711 here.
    QTest::newRow("alpha with revision")
        << QString("[Channel]\nalpha=http://alpha.test/x\nalphaRevno=4711\n") << QString() << int(ALPHA)
        << QString("http://alpha.test/x/") << 4711;
    QTest::newRow("alpha without revision")
        << QString("[Channel]\nalpha=http://alpha.test/x/\n") << QString() << int(ALPHA) << QString("http://alpha.test/x/") << 0;
    QTest::newRow("alpha wins over beta")
        << QString("[Channel]\nalpha=http://alpha.test\nbeta=true\n") << QString() << int(ALPHA) << QString("http://alpha.test/") << 0;
}

void TestConfiguration::channel()
{
    QFETCH(QString, configIni);
    QFETCH(QString, installIni);
    QFETCH(int, channel);
    QFETCH(QString, baseUrl);
    QFETCH(int, version);

    if (!configIni.isNull())
        writeIni(Configuration::configDir() + QStringLiteral("update.ini"), configIni);
    if (!installIni.isNull())
        writeIni(appIniPath(), installIni);

    Configuration configuration;
    configuration.getUpdateChannel();
    QCOMPARE(configuration.channel(), channel);
    // baseUrl() is static, so it reads what this getUpdateChannel() call left process-wide.
    QCOMPARE(Configuration::baseUrl(), baseUrl);
    QCOMPARE(configuration.version(), version);
}

void TestConfiguration::configDirGetsTrailingSeparator()
{
    // A local guard overrides the per-test VLR_CONFIG_DIR for these three checks.
    EnvironmentGuard configDir;
    configDir.set("VLR_CONFIG_DIR", "/some/dir");
    QCOMPARE(Configuration::configDir(), QStringLiteral("/some/dir/"));
    configDir.set("VLR_CONFIG_DIR", "/some/dir/");
    QCOMPARE(Configuration::configDir(), QStringLiteral("/some/dir/"));
    // An empty value counts as unset and falls back to HOME.
    configDir.set("VLR_CONFIG_DIR", "");
    QCOMPARE(Configuration::configDir(), m_Home.path() + QStringLiteral("/.vlrclient/"));
}

void TestConfiguration::alphaRevisionReplacesCommandLineVersion()
{
    writeIni(Configuration::configDir() + QStringLiteral("update.ini"),
             QStringLiteral("[Channel]\nalpha=http://alpha.test/\nalphaRevno=4711\n"));
    Configuration configuration;
    QSignalSpy fatalSpy(&configuration, &Configuration::fatalError);
    // "abc" would be a fatal version error, but the alpha revision replaces it: no fatal error,
    // version 4711, and no query, so the configuration is ready at once.
    QVERIFY(configuration.parseCommandLineOptions({"update", "client_linux_amd64", "abc"}));
    QCOMPARE(fatalSpy.count(), 0);
    QCOMPARE(configuration.version(), 4711);
    QVERIFY(configuration.isReady());
}

void TestConfiguration::streams_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<int>("streams");
    QTest::addColumn<QString>("proxy");
    // Without a file, streams defaults to 6 and proxy is empty.
    QTest::newRow("no file") << QString() << 6 << QString();
    QTest::newRow("set") << QString("[update]\nstreams=3\nproxy=http://proxy.test:8080\n") << 3 << QString("http://proxy.test:8080");
    // Zero and negative stream counts are rejected and fall back to 6.
    QTest::newRow("zero") << QString("[update]\nstreams=0\n") << 6 << QString();
    QTest::newRow("negative") << QString("[update]\nstreams=-3\n") << 6 << QString();
}

void TestConfiguration::streams()
{
    QFETCH(QString, ini);
    QFETCH(int, streams);
    QFETCH(QString, proxy);
    if (!ini.isNull())
        writeIni(appIniPath(), ini);
    Configuration configuration;
    configuration.readUpdaterSettings();
    QCOMPARE(configuration.streams(), streams);
    QCOMPARE(configuration.proxy(), proxy);
}

void TestConfiguration::createTempDirSkipsExisting()
{
    QTemporaryDir tmp;
    // Candidates are TMPDIR/velloran_temp_N, and the first N that does not exist is taken: 0 to 2
    // exist here, so 3 is chosen.
    const EnvironmentGuard tmpDir("TMPDIR", tmp.path().toUtf8());
    for (int i = 0; i < 3; ++i)
        QDir(tmp.path()).mkdir(QStringLiteral("velloran_temp_%1").arg(i));
    Configuration configuration;
    QVERIFY(configuration.createTempDir());
    QCOMPARE(configuration.tempDir(), tmp.path() + QStringLiteral("/velloran_temp_3"));
    QVERIFY(QDir(configuration.tempDir()).exists());
}

void TestConfiguration::createTempDirGivesUpAfterThousand()
{
    QTemporaryDir tmp;
    const EnvironmentGuard tmpDir("TMPDIR", tmp.path().toUtf8());
    // Names 0 to 999 are taken, and creation gives up without trying 1000.
    for (int i = 0; i < 1000; ++i)
        QDir(tmp.path()).mkdir(QStringLiteral("velloran_temp_%1").arg(i));
    Configuration configuration;
    QSignalSpy fatalSpy(&configuration, &Configuration::fatalError);
    QVERIFY(!configuration.createTempDir());
    QCOMPARE(fatalSpy.count(), 1);
    QCOMPARE(fatalSpy.at(0).at(0).toString(), QStringLiteral("Unable to create temp directory."));
    QVERIFY(!QDir(tmp.path() + QStringLiteral("/velloran_temp_1000")).exists());
    // With no directories passed and no temp name free, initalizeStart reports failure too.
    QVERIFY(!configuration.initalizeStart(QString(), QString()));
}

// Another user of the shared temp directory may have put something under the first name: it is
// never taken as the session directory, and what it leads to is left alone. The directory made
// is private whatever the umask says.
void TestConfiguration::createTempDirIsNewAndPrivate_data()
{
    // An empty string means nothing is placed there.
    QTest::addColumn<QString>("inTheWay"); // what lies at velloran_temp_0
    QTest::newRow("nothing") << QString();
    QTest::newRow("a directory") << QStringLiteral("dir");
    QTest::newRow("a link to a directory") << QStringLiteral("link");
    QTest::newRow("a dangling link") << QStringLiteral("dangling");
    QTest::newRow("a file") << QStringLiteral("file");
}

void TestConfiguration::createTempDirIsNewAndPrivate()
{
    QFETCH(QString, inTheWay);
    QTemporaryDir tmp;
    const QString first = tmp.path() + QStringLiteral("/velloran_temp_0");
    const QString elsewhere = tmp.path() + QStringLiteral("/elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    if (inTheWay == QLatin1String("dir"))
        QVERIFY(QDir().mkdir(first));
    else if (inTheWay == QLatin1String("link"))
        QVERIFY(QFile::link(elsewhere, first));
    else if (inTheWay == QLatin1String("dangling"))
        QVERIFY(QFile::link(tmp.path() + QStringLiteral("/nowhere"), first));
    else if (inTheWay == QLatin1String("file"))
        writeIni(first, QStringLiteral("x"));

    Configuration configuration;
    bool created = false;
    {
        const EnvironmentGuard tmpDir("TMPDIR", tmp.path().toUtf8());
        // umask 0 means a mode taken from the umask would be world-accessible; TMPDIR and the
        // umask apply only around this call.
        const mode_t oldMask = ::umask(0);
        created = configuration.createTempDir();
        ::umask(oldMask);
    }

    QVERIFY(created);
    // Any entry at velloran_temp_0, even a dangling link or a plain file, pushes creation to
    // velloran_temp_1.
    const QString expected = tmp.path() + (inTheWay.isEmpty() ? QStringLiteral("/velloran_temp_0")
                                                              : QStringLiteral("/velloran_temp_1"));
    QCOMPARE(configuration.tempDir(), expected);
    struct stat info;
    // lstat does not follow links, so S_ISDIR confirms a real directory rather than a link to one.
    QCOMPARE(::lstat(QFile::encodeName(expected).constData(), &info), 0);
    QVERIFY(S_ISDIR(info.st_mode));
    // Masking with 07777 includes the setuid, setgid and sticky bits, so the mode must be exactly
    // 0700.
    QCOMPARE(info.st_mode & 07777, mode_t(0700));
    // The dangling link's target must not have been created through it, and the linked directory
    // must stay empty.
    QVERIFY(!QFileInfo::exists(tmp.path() + QStringLiteral("/nowhere")));
    QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void TestConfiguration::initalizeStartAdoptsDirectories()
{
    Configuration configuration;
    // An empty install directory defaults to the directory of the running program.
    QVERIFY(configuration.initalizeStart(QStringLiteral("/tmp/session"), QString()));
    QCOMPARE(configuration.tempDir(), QStringLiteral("/tmp/session"));
    QCOMPARE(configuration.installDir(), QCoreApplication::applicationDirPath());
    QVERIFY(configuration.initalizeStart(QStringLiteral("/tmp/session"), QStringLiteral("/opt/vlr")));
    QCOMPARE(configuration.installDir(), QStringLiteral("/opt/vlr"));
}

void TestConfiguration::clientTypeFor()
{
    QCOMPARE(Configuration::clientTypeFor(0), QStringLiteral("update_linux_amd64"));
    QCOMPARE(Configuration::clientTypeFor(1), QStringLiteral("client_linux_amd64"));
}

// QTEST_MAIN creates the application object that applicationDirPath() needs.
QTEST_MAIN(TestConfiguration)
#include "tst_configuration.moc"
