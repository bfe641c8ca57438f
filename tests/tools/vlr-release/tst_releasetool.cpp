// The release tool as a release manager runs it: releases built from small installation trees
// made here, checked by its own verify and read back by the updater's code (signature check,
// work lists, version answer), tampered releases, and input it must refuse without leaving
// anything behind.
#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadreplacelists.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "updatechecker.h"

#include "UpdateMessage.pb.h"

#include <tomcrypt.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QUrl>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

// Runs the vlr-release binary as a child process against a fresh temporary tree for each test row,
// then checks its exit code, its output and the files it wrote. init lays out an installed version
// 1, version 2's client and updater trees, and a commands file. run starts the tool in that tree
// and keeps both output streams in members for the checks that follow. readLists loads a built
// release's product ini into the updater's own configuration and work-list task, so the build is
// judged by the code that consumes it. cleanup waits for the global thread pool before it releases
// the configuration and the tree.
const QString s_Tool = QStringLiteral(VLR_RELEASE_BINARY);
// Both RSA keys are DER files. Build and sign take the private one; verify and the updater's
// signature check take the public one.
const QString s_PrivateKey = QStringLiteral(TEST_KEYS_DIR "/test_private.der");
const QString s_PublicKey = QStringLiteral(TEST_KEYS_DIR "/test_public.der");
// This Ed25519 pair is used only by ed25519SignaturesAndKeyRotation, next to the RSA pair.
const QString s_Ed25519PrivateKey = QStringLiteral(TEST_KEYS_DIR "/test_private_ed25519.der");
const QString s_Ed25519PublicKey = QStringLiteral(TEST_KEYS_DIR "/test_public_ed25519.der");
// This is the name of the hand-over statement inside a release directory. rotate writes it, and
// the tests remove or re-sign it together with its .sig and .sig.ed25519 files.
const QString s_KeyRotation = QStringLiteral("ed25519_key_rotation");
// These are the two product inis a build writes at the top of out/. readLists reads the client one
// for a client run and the updater one for an updater run.
const QString s_ClientIni = QStringLiteral("vlr_client_linux_amd64.ini");
const QString s_UpdaterIni = QStringLiteral("update_linux_amd64.ini");

// The result is an empty array for a missing file, an unreadable file and an empty file alike.
// Callers that need content must check isEmpty themselves, as init does for the fixtures.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Missing parent directories are created first, so a nested name such as odd/日本/語.txt can be
// written in one call. A short write fails just as a failed open does.
bool writeFile(const QString& path, const QByteArray& data)
{
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// An empty result means the fixture could not be read, and init turns that into a failure.
QByteArray fixture(const char* name)
{
    return readFile(QStringLiteral(VLR_TEST_DATA_DIR "/executable_pairs/") + QLatin1String(name));
}

// Incompressible bytes: no patch between two of them is smaller than the whole file.
QByteArray noise(quint32 seed, int size)
{
    // A fixed seed gives the same bytes on every run, so the build's choice of a whole download
    // for data.bin is repeatable. Seeds 1 and 2 give the two versions.
    QRandomGenerator generator(seed);
    QByteArray data(size, Qt::Uninitialized);
    for (char& c : data)
        c = char(generator.bounded(256));
    return data;
}

// A text of many lines of which `changed` differs between releases: its patch is small.
QByteArray longText(const QByteArray& changed)
{
    QByteArray text;
    // i * 7919 % 1000 scatters the numbers over the 300 lines; for example, i = 1 gives 919 and i
    // = 2 gives 838. The text varies from line to line yet is the same in both releases apart from
    // the appended line.
    for (int i = 0; i < 300; ++i)
        text += "line " + QByteArray::number(i * 7919 % 1000) + " of the read-me, and some words to pack\n";
    return text + changed + "\n";
}

QString sha512(const QByteArray& data)
{
    // This gives lower-case hex, the form the tests compare with the ini fields and with the
    // work-list entries' sha512.
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

// Copies a tree, files and directories.
bool copyTree(const QString& from, const QString& to)
{
    if (!QDir().mkpath(to))
        return false;
    // Hidden entries are included. QFile::copy does not overwrite, so `to` is expected to be new
    // or empty.
    QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(source);
        // Copying stops at the first failure and leaves whatever was already copied.
        if (it.fileInfo().isDir() ? !QDir().mkpath(target) : !QFile::copy(source, target))
            return false;
    }
    return true;
}

// Entries of the parent directory that a build left beside its output.
QStringList leftovers(const QString& parent)
{
    // Only hidden names matching .*partial* are listed, so the input trees and out/ itself never
    // count. Every build test expects an empty list.
    return QDir(parent).entryList({QStringLiteral(".*partial*")}, QDir::AllEntries | QDir::Hidden);
}

// A DER private key of another size than the updater checks against.
QByteArray otherSizePrivateKey()
{
    // The updater's own crypto initialisation runs before the prng is looked up by name.
    CheckSigFunc::initializeCrypt();
    rsa_key key;
    // rsa_make_key takes the modulus size in bytes, so 192 gives a 1536-bit key. That is the size
    // the badInputLeavesNothing row expects the tool to report against 1024. A failure returns an
    // empty array.
    if (rsa_make_key(nullptr, find_prng("sprng"), 192, 65537, &key) != CRYPT_OK)
        return QByteArray();
    // 4096 bytes leaves room for the export. rsa_export writes the length it used back into
    // length, and left() trims the array to it.
    QByteArray der(4096, '\0');
    unsigned long length = der.size();
    const int result = rsa_export(reinterpret_cast<unsigned char*>(der.data()), &length, PK_PRIVATE, &key);
    // The key is freed before the result is checked, so it is released on both paths.
    rsa_free(&key);
    return result == CRYPT_OK ? der.left(int(length)) : QByteArray();
}

} // namespace

// Each test slot works in the temporary tree init made for it. The private helpers act on that
// tree and keep the last run's output for the checks.
class tst_ReleaseTool : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls initTestCase once for the whole case, and init and cleanup around every row of
    // every test.
    void initTestCase();
    void init();
    void cleanup();

    void buildsAReleaseThatVerifies();
    void updaterReadsTheRelease_data();
    void updaterReadsTheRelease();
    void unusualNamesReadBackUnchanged();
    void tamperedReleaseIsRejected_data();
    void tamperedReleaseIsRejected();
    void ed25519SignaturesAndKeyRotation_data();
    void ed25519SignaturesAndKeyRotation();
    void badInputLeavesNothing_data();
    void badInputLeavesNothing();
    void versionsDecode_data();
    void versionsDecode();
    void commandLine_data();
    void commandLine();

private:
    // Paths handed to the tool and to the file helpers are absolute and lie under the current
    // row's temporary tree.
    QString path(const QString& relative) const { return m_Dir->filePath(relative); }
    // Runs the tool; its exit code, -1 when it did not end normally.
    int run(const QStringList& arguments);
    // The output directory is the last argument. Tests rely on this when they insert options
    // before it or replace an option's value by position.
    QStringList buildArguments() const;
    // A runKind of 0 reads the updater's work list; any other value reads the client's.
    bool readLists(int runKind, const QString& ini, const QString& install, DownloadReplaceLists* lists);

    // This directory lives for the whole test case, because VLR_CONFIG_DIR points at it from
    // initTestCase on.
    QTemporaryDir m_ConfigDir;
    // It is recreated in init and dropped in cleanup, so every row starts from the same fresh
    // trees.
    std::unique_ptr<QTemporaryDir> m_Dir;
    // These hold the output of the last run() only; each call overwrites both.
    QString m_Stdout;
    QString m_Stderr;
    // The configuration is a member rather than a local, so it outlives readLists. cleanup
    // releases it only once the global thread pool is idle.
    std::unique_ptr<Configuration> m_Config;
};

void tst_ReleaseTool::initTestCase()
{
    // Keep the user's own update.ini out of the configuration.
    QVERIFY(m_ConfigDir.isValid());
    // Set in this process's environment, which QProcess children inherit by default.
    qputenv("VLR_CONFIG_DIR", m_ConfigDir.path().toUtf8());
    // No test can do anything without the binary, so its absence fails the whole case at once.
    QVERIFY(QFile::exists(s_Tool));
}

// Version 1 as installed ("v1": client and updater together), version 2's client and updater
// trees, and its commands:
//   libdemo.so      an executable changed between the versions: patched
//   readme.txt      a long text with one line changed: patched
//   data.bin        incompressible bytes, all new: the patch is not smaller, whole download
//   new.txt         only in version 2
//   obsolete.txt    only in version 1: deleted
//   plugins/old/    a directory only in version 1: one delete of the directory
//   plugins/keep/   unchanged
//   scripts/check.sh  a command program, changed
//   update          the updater, changed: patched; its translation unchanged
void tst_ReleaseTool::init()
{
    // A new directory is made for every row; cleanup removed the previous one.
    m_Dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_Dir->isValid());
    const QByteArray oldLib = fixture("old_elf64_x64.so");
    const QByteArray newLib = fixture("new_elf64_x64.so");
    const QByteArray oldUpdater = fixture("old_elf32_x86.so");
    const QByteArray newUpdater = fixture("new_elf32_x86.so");
    // Each fixture must have content. A missing one fails here, not later as a puzzling build
    // result.
    QVERIFY(!oldLib.isEmpty() && !newLib.isEmpty() && !oldUpdater.isEmpty() && !newUpdater.isEmpty());

    // Paths are relative to the temporary tree. plugins/keep/c.so and the translation have the
    // same bytes in both versions. In the commands file, the quoted "--mode=a b" is one argument,
    // and __VLR_DIR__ is replaced by the installation path, as the {INST} rows below show.
    const QList<QPair<QString, QByteArray>> v1{
        {"v1/libdemo.so", oldLib},
        {"v1/readme.txt", longText("release 1")},
        {"v1/data.bin", noise(1, 4096)},
        {"v1/obsolete.txt", "goes away\n"},
        {"v1/plugins/old/a.so", "an old plugin\n"},
        {"v1/plugins/old/sub/b.so", "another\n"},
        {"v1/plugins/keep/c.so", "a kept plugin\n"},
        {"v1/scripts/check.sh", "#!/bin/sh\necho 1\n"},
        {"v1/update", oldUpdater},
        {"v1/translations/update_de.qm", "translation\n"},
        {"client/libdemo.so", newLib},
        {"client/readme.txt", longText("release 2")},
        {"client/data.bin", noise(2, 4096)},
        {"client/new.txt", "new in release 2\n"},
        {"client/plugins/keep/c.so", "a kept plugin\n"},
        {"client/scripts/check.sh", "#!/bin/sh\necho 2\n"},
        {"updater/update", newUpdater},
        {"updater/translations/update_de.qm", "translation\n"},
        {"commands.txt", "# before and after the installation\n"
                         "preinstall  scripts/check.sh  linux64  --dir=__VLR_DIR__ \"--mode=a b\"\n"
                         "\n"
                         "postinstall scripts/check.sh  Linux64,mac  optional\n"},
    };
    // QVERIFY2 names the file that could not be written.
    for (const auto& file : v1)
        QVERIFY2(writeFile(path(file.first), file.second), qPrintable(file.first));
}

void tst_ReleaseTool::cleanup()
{
    // All pool work finishes first, so nothing a test started can still touch the configuration or
    // the tree when the next two lines release them.
    QThreadPool::globalInstance()->waitForDone();
    m_Config.reset();
    m_Dir.reset();
}

int tst_ReleaseTool::run(const QStringList& arguments)
{
    QProcess process;
    // The tool runs inside the test tree, so any working directory it leaves beside out/ is found
    // by leftovers.
    process.setWorkingDirectory(m_Dir->path());
    process.start(s_Tool, arguments);
    // 600000 ms is ten minutes. A hang ends the whole test run through qFatal instead of failing
    // one row.
    if (!process.waitForFinished(600000))
        qFatal("vlr-release did not end");
    m_Stdout = QString::fromUtf8(process.readAllStandardOutput());
    m_Stderr = QString::fromUtf8(process.readAllStandardError());
    // A crash gives -1, which no row expects, so it always fails the comparison.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QStringList tst_ReleaseTool::buildArguments() const
{
    // This builds version 2 from client/ and updater/, signed with the test RSA key, with
    // commands.txt and version 1 in v1/ to patch against, into out/.
    return {"build", "--version", "2", "--client", path("client"), "--updater", path("updater"),
            "--key", s_PrivateKey, "--commands", path("commands.txt"), "--old", "1=" + path("v1"),
            path("out")};
}

// The updater's work-list computation on the product ini of out/ against an installation.
bool tst_ReleaseTool::readLists(int runKind, const QString& ini, const QString& install,
                                DownloadReplaceLists* lists)
{
    // A scratch directory holds just the chosen ini. It is emptied first, so an earlier call in
    // the same test leaves nothing behind.
    const QString temp = path("session");
    QDir(temp).removeRecursively();
    // Only the plain ini is copied, without its packed or signature files.
    if (!QDir().mkpath(temp) || !QFile::copy(path("out/") + ini, temp + '/' + ini))
        return false;
    // Each call makes a fresh configuration; the previous one is released when it is replaced.
    m_Config = std::make_unique<Configuration>();
    // These are the updater's own command lines: an update of update_linux_amd64, or a client
    // update of client_linux_amd64. Both name release 2.
    const QStringList args = runKind == 0
        ? QStringList{"update", "update_linux_amd64", "2"}
        : QStringList{"update", "--clientupdate", "client_linux_amd64", "2", "2.0"};
    // If either step fails, the function returns false and the task is never started.
    if (!m_Config->parseCommandLineOptions(args) || !m_Config->initalizeStart(temp, install))
        return false;
    MakeDownloadReplaceListTaskSpecification task(m_Config.get(), lists, nullptr, 1.0);
    task.execute();
    // qWaitFor spins the event loop for up to two minutes, until state() reaches FINISHED or any
    // later state.
    if (!QTest::qWaitFor([&] { return task.state() >= TaskSpecification::FINISHED; }, 120000))
        qFatal("the work-list task did not end");
    // Only exactly FINISHED counts as success; any later state is a failure.
    return task.state() == TaskSpecification::FINISHED;
}

void tst_ReleaseTool::buildsAReleaseThatVerifies()
{
    // The build must succeed before anything else is checked.
    QCOMPARE(run(buildArguments()), 0);
    QVERIFY2(m_Stdout.contains("release 2 built in"), qPrintable(m_Stdout));
    QVERIFY2(m_Stdout.contains("from version 1: patches"), qPrintable(m_Stdout));
    // A successful build leaves no .*partial* entry beside out/.
    QVERIFY(leftovers(m_Dir->path()).isEmpty());

    // The layout below the download base's "2/".
    QStringList files;
    QDirIterator it(path("out"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(path("out")).relativeFilePath(it.next());
    // The list is sorted, so the comparison does not depend on the order of the directory walk.
    files.sort();
    // Changed files get both a whole ._lzma2_ download and a .1_patch_ against version 1, except
    // data.bin, whose patch would not be smaller. check.sh stays unpacked, and the updater's files
    // sit under update/, not updater/. Each ini exists plain, packed and signed.
    const QStringList expected{
        "client/data.bin._lzma2_", "client/libdemo.so.1_patch_", "client/libdemo.so._lzma2_",
        "client/new.txt._lzma2_", "client/plugins/keep/c.so._lzma2_", "client/readme.txt.1_patch_",
        "client/readme.txt._lzma2_", "client/scripts/check.sh",
        "update/translations/update_de.qm._lzma2_", "update/update.1_patch_", "update/update._lzma2_",
        "update_linux_amd64.ini", "update_linux_amd64.ini._lzma2_", "update_linux_amd64.ini.sig",
        "vlr_client_linux_amd64.ini", "vlr_client_linux_amd64.ini._lzma2_", "vlr_client_linux_amd64.ini.sig"};
    QCOMPARE(files, expected);

    // The updater's own signature check accepts both inis.
    for (const QString& ini : {s_UpdaterIni, s_ClientIni}) {
        // CheckSigFunc is initialised again before each check, as before every use in this file.
        CheckSigFunc::initializeCrypt();
        QVERIFY2(CheckSigFunc::verifySignature(readFile(path("out/") + ini), readFile(path("out/") + ini + ".sig"),
                                               readFile(s_PublicKey)),
                 qPrintable(ini));
    }
    // The updater's ini carries the updater's lines only, the client's the same ones besides its own.
    QSettings updaterIni(path("out/") + s_UpdaterIni, QSettings::IniFormat);
    QSettings clientIni(path("out/") + s_ClientIni, QSettings::IniFormat);
    // The updater ini has no client, delete or command groups; only the client ini carries those.
    QCOMPARE(updaterIni.childGroups(), (QStringList{"release", "update"}));
    QCOMPARE(clientIni.childGroups(), (QStringList{"client", "delete", "postinstall", "preinstall", "release", "update"}));
    // Each ini says which release and which file it is.
    for (auto* ini : {&updaterIni, &clientIni}) {
        QCOMPARE(ini->value("release/version").toString(), QStringLiteral("2"));
        // release/name is the ini's own file name.
        QCOMPARE(ini->value("release/name").toString(), QFileInfo(ini->fileName()).fileName());
        QVERIFY2(QDateTime::fromString(ini->value("release/built").toString(), Qt::ISODate).isValid(),
                 qPrintable(ini->value("release/built").toString()));
    }
    updaterIni.beginGroup("update");
    clientIni.beginGroup("update");
    // The update group is the same in both inis. That is why the client rows of
    // updaterReadsTheRelease also list update/update.1_patch_.
    QCOMPARE(clientIni.allKeys(), updaterIni.allKeys());
    for (const QString& key : updaterIni.allKeys())
        QCOMPARE(clientIni.value(key), updaterIni.value(key));
    // A file line says what the installed file must be.
    QCOMPARE(updaterIni.value("update._lzma2_").toString().split("::").mid(2),
             (QStringList{sha512(readFile(path("updater/update"))),
                          QString::number(readFile(path("updater/update")).size()), "update"}));

    // --old gives verify version 1, so it can apply each patch and check the result.
    QCOMPARE(run({"verify", path("out"), s_PublicKey, "--old", path("v1")}), 0);
    QVERIFY2(m_Stdout.contains("verified"), qPrintable(m_Stdout + m_Stderr));
    // Without the older installation the patches cannot be checked, and verify says so.
    QCOMPARE(run({"verify", path("out"), s_PublicKey}), 1);
    QVERIFY2(m_Stderr.contains("client/libdemo.so.1_patch_: ") && m_Stderr.contains("update/update.1_patch_: "),
             qPrintable(m_Stderr));
}

void tst_ReleaseTool::updaterReadsTheRelease_data()
{
    QTest::addColumn<int>("runKind");
    QTest::addColumn<bool>("installed"); // version 1 installed, or nothing
    QTest::addColumn<QStringList>("downloads");
    QTest::addColumn<QStringList>("replaces"); // name|patch
    QTest::addColumn<QStringList>("deletes");  // path|dir or path|file
    QTest::addColumn<QStringList>("commands"); // phase|program|required or optional|argument...

    // In a client run the updater's patch is listed too, and unchanged files such as c.so and the
    // translation are not. Arguments lose their leading --, __VLR_DIR__ becomes the installation
    // path, and "a b" stays one argument.
    QTest::newRow("client run over version 1: patches, whole files, deletes, commands")
        << 1 << true
        << QStringList{"client/data.bin._lzma2_", "client/libdemo.so.1_patch_", "client/new.txt._lzma2_",
                       "client/readme.txt.1_patch_", "client/scripts/check.sh", "update/update.1_patch_"}
        << QStringList{"data.bin._lzma2_|", "libdemo.so._lzma2_|libdemo.so.1_patch_", "new.txt._lzma2_|",
                       "readme.txt._lzma2_|readme.txt.1_patch_", "scripts/check.sh|",
                       "update._lzma2_|update.1_patch_"}
        << QStringList{"obsolete.txt|file", "plugins/old|dir"}
        << QStringList{"pre|scripts/check.sh|required|dir={INST}|mode=a b",
                       // An optional command always has an argument list; an empty one gives "--".
                       "post|scripts/check.sh|optional|"};
    // The updater run sees only the update section: no client files, no deletes and no commands.
    QTest::newRow("updater run over version 1: the updater patched")
        << 0 << true << QStringList{"update/update.1_patch_"} << QStringList{"update._lzma2_|update.1_patch_"}
        << QStringList{} << QStringList{};
    // With nothing installed there is nothing to patch or delete, so every file comes whole,
    // unchanged ones included, and the commands still run.
    QTest::newRow("client run on an empty installation: everything whole")
        << 1 << false
        << QStringList{"client/data.bin._lzma2_", "client/libdemo.so._lzma2_", "client/new.txt._lzma2_",
                       "client/plugins/keep/c.so._lzma2_", "client/readme.txt._lzma2_", "client/scripts/check.sh",
                       "update/translations/update_de.qm._lzma2_", "update/update._lzma2_"}
        << QStringList{"data.bin._lzma2_|", "libdemo.so._lzma2_|", "new.txt._lzma2_|", "plugins/keep/c.so._lzma2_|",
                       "readme.txt._lzma2_|", "scripts/check.sh|", "translations/update_de.qm._lzma2_|",
                       "update._lzma2_|"}
        << QStringList{}
        << QStringList{"pre|scripts/check.sh|required|dir={INST}|mode=a b", "post|scripts/check.sh|optional|"};
}

void tst_ReleaseTool::updaterReadsTheRelease()
{
    QFETCH(int, runKind);
    QFETCH(bool, installed);
    QFETCH(QStringList, downloads);
    QFETCH(QStringList, replaces);
    QFETCH(QStringList, deletes);
    QFETCH(QStringList, commands);

    // Every row builds the same release; only the installation differs.
    QCOMPARE(run(buildArguments()), 0);
    const QString install = path("install");
    // An empty installation is an existing directory with nothing in it.
    QVERIFY(installed ? copyTree(path("v1"), install) : QDir().mkpath(install));
    DownloadReplaceLists lists;
    QVERIFY(readLists(runKind, runKind == 0 ? s_UpdaterIni : s_ClientIni, install, &lists));

    QStringList actualDownloads;
    for (const DownloadEntry& entry : lists.downloads) {
        // Downloads are named by section and file, the way the release lays them out under client/
        // or update/.
        const QString file = entry.section + '/' + entry.name;
        actualDownloads << file;
        // Requested below the release directory as section/name: that file, as listed.
        const QByteArray data = readFile(path("out/") + file);
        // The listed size and hash must match the file in out/, whether it is a patch or a packed
        // file.
        QCOMPARE(quint64(data.size()), entry.size);
        QCOMPARE(sha512(data), entry.sha512);
    }
    // The lists are compared in the order they were built, not sorted.
    QCOMPARE(actualDownloads, downloads);
    QStringList actualReplaces;
    for (const ReplaceEntry& entry : lists.replaces)
        actualReplaces << entry.name + '|' + entry.patch;
    QCOMPARE(actualReplaces, replaces);
    QStringList actualDeletes;
    for (const DeleteEntry& entry : lists.deletes)
        actualDeletes << entry.path + (entry.isDirectory ? "|dir" : "|file");
    QCOMPARE(actualDeletes, deletes);
    QStringList actualCommands;
    // Pre-install commands come before post-install ones, and each is tagged with its phase.
    for (const auto& phase : {qMakePair(QStringLiteral("pre"), &lists.preInstall),
                              qMakePair(QStringLiteral("post"), &lists.postInstall)}) {
        for (const InstallCommand& command : *phase.second)
            actualCommands << (QStringList{phase.first, command.command, command.required ? "required" : "optional"}
                               + command.arguments)
                                  .join('|');
    }
    // replaceInStrings changes the fetched list in place, putting the real installation path where
    // {INST} stands.
    QCOMPARE(actualCommands, commands.replaceInStrings("{INST}", install));
}

// Names with characters that the ini's escaping and the download URL must carry unchanged, in
// file lines, delete lines and command lines.
void tst_ReleaseTool::unusualNamesReadBackUnchanged()
{
    // The names have leading and trailing spaces, ini-special characters, non-ASCII text and
    // subdirectories. None contains ::, a comma, # or %, which the build refuses, as
    // badInputLeavesNothing shows.
    const QStringList names{" lead.txt", "trail .txt", "a b.txt", "semi;colon", "eq=sign", "quote\"d", "back\\slash",
                            "@at", "brack[et]", "plus+amp&apos'", "ümläut.txt", "日本/語.txt", "emoji😀/x",
                            "odd dir/run me.sh"};
    for (const QString& name : names)
        QVERIFY(writeFile(path("odd/") + name, "content of " + name.toUtf8()));
    // Gone since the older version: a comma is fine in a delete line's key.
    QVERIFY(writeFile(path("oldodd/gone, comma.txt"), "x"));
    // A directory whose name has a semicolon, which is expected to be deleted as a whole.
    QVERIFY(writeFile(path("oldodd/gone;dir/f"), "x"));
    // One pre-install line: the program path has a space, the quoted arguments keep inner spaces
    // and escaped quotes, and __VLR_DIR__ sits inside an argument.
    QVERIFY(writeFile(path("oddcommands.txt"),
                      "preinstall \"odd dir/run me.sh\" linux64 \"--a=b c\" --@at \"--q=\\\"quoted\\\"\" "
                      "--semi;colon --dir=__VLR_DIR__/x\n"));
    // The client tree is odd/ and the older version is oldodd/; the updater tree is the usual one.
    QCOMPARE(run({"build", "--version", "2", "--client", path("odd"), "--updater", path("updater"), "--key",
                  s_PrivateKey, "--commands", path("oddcommands.txt"), "--old", "1=" + path("oldodd"), path("out")}),
             0);
    // verify passes without --old because no file of odd/ is also in oldodd/, so the release has
    // no patch to check.
    QCOMPARE(run({"verify", path("out"), s_PublicKey}), 0);

    QSettings ini(path("out/") + s_ClientIni, QSettings::IniFormat);
    ini.beginGroup("client");
    QStringList targets;
    for (const QString& key : ini.allKeys()) {
        // A line with five fields carries the installed name last, and its key is that name plus
        // ._lzma2_. Any other line's key is the installed name itself.
        const QStringList fields = ini.value(key).toString().split("::");
        const QString installed = fields.size() == 5 ? fields[4] : key;
        targets << installed;
        QCOMPARE(key, installed + (fields.size() == 5 ? "._lzma2_" : ""));
        // The download is requested by URL under its key.
        const QUrl url(QStringLiteral("http://files.example/base/2/client/") + key, QUrl::TolerantMode);
        QCOMPARE(url.path(QUrl::FullyDecoded), "/base/2/client/" + key);
        QVERIFY2(QFile::exists(path("out/client/") + key), qPrintable(key));
    }
    ini.endGroup();
    QStringList sortedNames = names;
    sortedNames.sort();
    targets.sort();
    // Every name appears in the client section exactly once, whether packed or not.
    QCOMPARE(targets, sortedNames);

    const QString install = path("install");
    QVERIFY(copyTree(path("oldodd"), install));
    DownloadReplaceLists lists;
    QVERIFY(readLists(1, s_ClientIni, install, &lists));
    QStringList installedPaths;
    // Only client entries count here; the updater's files appear in replaces too.
    for (const ReplaceEntry& entry : lists.replaces) {
        if (entry.section == QLatin1String("client"))
            installedPaths << entry.targetPath();
    }
    installedPaths.sort();
    QCOMPARE(installedPaths, sortedNames);
    // The two deletes come in this order: the file first, then the directory, which is removed as
    // a whole rather than file by file.
    QCOMPARE(lists.deletes.size(), 2);
    QCOMPARE(lists.deletes[0].path, QStringLiteral("gone, comma.txt"));
    QVERIFY(!lists.deletes[0].isDirectory);
    QCOMPARE(lists.deletes[1].path, QStringLiteral("gone;dir"));
    QVERIFY(lists.deletes[1].isDirectory);
    QCOMPARE(lists.preInstall.size(), 1);
    QCOMPARE(lists.preInstall[0].command, QStringLiteral("odd dir/run me.sh"));
    // Each argument loses its leading --, the quotes are resolved, and __VLR_DIR__ becomes the
    // installation path.
    QCOMPARE(lists.preInstall[0].arguments,
             (QStringList{"a=b c", "@at", "q=\"quoted\"", "semi;colon", "dir=" + install + "/x"}));
}

void tst_ReleaseTool::tamperedReleaseIsRejected_data()
{
    QTest::addColumn<QString>("file");   // relative to the release
    QTest::addColumn<QString>("change"); // flip: one byte changed, remove, replace: new content, ini updated
    QTest::addColumn<QString>("named");  // the file the problem must name

    // The flipped files cover every kind the release holds: a packed download, a patch, the
    // unpacked command program, both inis, a signature and the packed ini.
    QTest::newRow("container") << "client/libdemo.so._lzma2_" << "flip" << "client/libdemo.so._lzma2_";
    QTest::newRow("patch") << "update/update.1_patch_" << "flip" << "update/update.1_patch_";
    QTest::newRow("command program") << "client/scripts/check.sh" << "flip" << "client/scripts/check.sh";
    QTest::newRow("client ini") << s_ClientIni << "flip" << s_ClientIni;
    QTest::newRow("updater ini") << s_UpdaterIni << "flip" << s_UpdaterIni;
    QTest::newRow("signature") << s_UpdaterIni + ".sig" << "flip" << s_UpdaterIni + ".sig";
    QTest::newRow("packed ini") << s_ClientIni + "._lzma2_" << "flip" << s_ClientIni + "._lzma2_";
    QTest::newRow("missing container") << "client/new.txt._lzma2_" << "remove" << "client/new.txt._lzma2_";
    QTest::newRow("missing signature") << s_ClientIni + ".sig" << "remove" << s_ClientIni + ".sig";
    // The download and its line changed together: only the signature can tell.
    QTest::newRow("container replaced, ini line to match") << "client/new.txt._lzma2_" << "replace" << s_ClientIni;
    // No file changes here. The release is checked with a newly made key pair, and the updater
    // ini's signature is the one that must be named.
    QTest::newRow("signed by another key") << "" << "key" << s_UpdaterIni + ".sig";
}

void tst_ReleaseTool::tamperedReleaseIsRejected()
{
    QFETCH(QString, file);
    QFETCH(QString, change);
    QFETCH(QString, named);

    QCOMPARE(run(buildArguments()), 0);
    const QString target = path("out/") + file;
    QString publicKey = s_PublicKey;
    if (change == "flip") {
        QByteArray data = readFile(target);
        QVERIFY(!data.isEmpty());
        // XOR with 1 changes one bit of the middle byte; for a one-byte file, that is byte 0.
        data[data.size() / 2] = char(data[data.size() / 2] ^ 0x01);
        QVERIFY(writeFile(target, data));
    } else if (change == "remove") {
        QVERIFY(QFile::remove(target));
    } else if (change == "replace") {
        const QByteArray old = readFile(target);
        QVERIFY(QFile::remove(target));
        // The replacement is another valid container from the same release, so only the ini line
        // and the signature can give it away.
        QVERIFY(QFile::copy(path("out/client/readme.txt._lzma2_"), target));
        const QByteArray replacement = readFile(target);
        const QString ini = path("out/") + s_ClientIni;
        QByteArray text = readFile(ini);
        // The hash::size pair of the old download is swapped for the new one's, and the signature
        // is left as built.
        text.replace(sha512(old).toLatin1() + "::" + QByteArray::number(old.size()),
                     sha512(replacement).toLatin1() + "::" + QByteArray::number(replacement.size()));
        QVERIFY(writeFile(ini, text));
    } else {
        publicKey = path("other_public.der");
        // keygen writes a new pair; only its public half is used.
        QCOMPARE(run({"keygen", path("other_private.der"), publicKey}), 0);
    }

    // --old v1 lets the untouched patches pass, so only the tampered file is reported.
    const int exitCode = run({"verify", path("out"), publicKey, "--old", path("v1")});
    QVERIFY2(exitCode == 1, qPrintable(m_Stdout + m_Stderr));
    // The message starts with the tool name and verify, followed by the named file and a colon.
    QVERIFY2(m_Stderr.contains("vlr-release: verify: " + named + ": "), qPrintable(m_Stderr));
    // A failed verify must not print its success word.
    QVERIFY(!m_Stdout.contains("verified"));
}

void tst_ReleaseTool::ed25519SignaturesAndKeyRotation_data()
{
    // What is done to a release built with both keys, before it is verified.
    //   rotate: the inis signed with the successor key "next", and the statement that the test
    //   key hands over to it, as vlr-release rotate writes it.
    QTest::addColumn<QStringList>("changes");
    QTest::addColumn<QString>("edPublic"); // the key given with --ed25519-public
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output"); // a part of standard output, or of standard error on failure

    // This is the summary line a passing verify prints once both signature kinds are checked.
    const QString verified = "2 product inis signed (RSA-PSS and Ed25519)";
    QTest::newRow("both signatures") << QStringList{} << "test" << 0 << verified;
    QTest::newRow("Ed25519 signature missing")
        << QStringList{"rm:" + s_UpdaterIni + ".sig.ed25519"} << "test" << 1
        << "verify: " + s_UpdaterIni + ".sig.ed25519: cannot open";
    QTest::newRow("Ed25519 signature by another key")
        << QStringList{} << "other" << 1
        << "verify: " + s_ClientIni + ".sig.ed25519: does not sign " + s_ClientIni
               + ": the Ed25519 signature does not verify";
    // After rotate, verify accepts both the old key, through the statement, and the new key.
    QTest::newRow("key rotation, checked with the old key")
        << QStringList{"rotate"} << "test" << 0 << "key rotation from Ed25519 key ";
    QTest::newRow("key rotation, checked with the new key")
        << QStringList{"rotate"} << "next" << 0 << "key rotation from Ed25519 key ";
    QTest::newRow("inis signed with the new key, no statement")
        << QStringList{"rotate", "rm:" + s_KeyRotation} << "test" << 1
        << "verify: " + s_UpdaterIni + ".sig.ed25519: does not sign";
    QTest::newRow("statement without its RSA signature")
        << QStringList{"rotate", "rm:" + s_KeyRotation + ".sig"} << "test" << 1
        << "verify: " + s_KeyRotation + ".sig: cannot open";
    QTest::newRow("statement without its Ed25519 signature")
        << QStringList{"rotate", "rm:" + s_KeyRotation + ".sig.ed25519"} << "test" << 1
        << "verify: " + s_KeyRotation + ".sig.ed25519: cannot open";
    QTest::newRow("statement signed with another RSA key")
        << QStringList{"rotate", "rsa-other:" + s_KeyRotation} << "test" << 1
        << "verify: " + s_KeyRotation + ".sig: does not sign " + s_KeyRotation;
    // The forger names the test key as the old one and signs with his own.
    QTest::newRow("forged statement")
        << QStringList{"rotate", "forge"} << "test" << 1
        << "verify: " + s_KeyRotation + ": it is not signed by the old Ed25519 key";
    // Appending a byte and re-signing with the right keys still fails, so the statement's exact
    // text matters, not only its signatures.
    QTest::newRow("statement with a byte more, signed")
        << QStringList{"rotate", "append:" + s_KeyRotation} << "test" << 1
        << "verify: " + s_KeyRotation + ": ";
    // The statement hands over from the test key to next, but other is given, so verify reports
    // the keys that do not match.
    QTest::newRow("statement between other keys than the one given")
        << QStringList{"rotate"} << "other" << 1
        << "verify: " + s_KeyRotation + ": hands over from key ";
}

void tst_ReleaseTool::ed25519SignaturesAndKeyRotation()
{
    QFETCH(QStringList, changes);
    QFETCH(QString, edPublic);
    QFETCH(int, exitCode);
    QFETCH(QString, output);

    QStringList arguments = buildArguments();
    // Inserting before the last argument keeps out/ last. The key path inserted below lands at
    // that same position, right after --ed25519-key.
    arguments.insert(arguments.size() - 1, "--ed25519-key");
    // A reproducible build: the product inis carry the time SOURCE_DATE_EPOCH names.
    qputenv("SOURCE_DATE_EPOCH", "1800000000");
    // The guard unsets the variable when this function returns, including an early return from a
    // failed QCOMPARE.
    const auto unset = qScopeGuard([] { qunsetenv("SOURCE_DATE_EPOCH"); });
    arguments.insert(arguments.size() - 1, s_Ed25519PrivateKey);
    QCOMPARE(run(arguments), 0);
    for (const QString& ini : {s_UpdaterIni, s_ClientIni}) {
        QVERIFY(QFile::exists(path("out/") + ini + ".sig.ed25519"));
        QCOMPARE(QSettings(path("out/") + ini, QSettings::IniFormat).value("release/built").toString(),
                 QStringLiteral("2027-01-15T08:00:00Z"));
    }
    // With four paths, keygen writes an RSA pair and an Ed25519 pair. next is the successor key
    // and other an unrelated one.
    for (const QString name : {"next", "other"})
        QCOMPARE(run({"keygen", path(name + "_private.der"), path(name + "_public.der"),
                      path(name + "_ed_private.der"), path(name + "_ed_public.der")}),
                 0);
    const QString statement = path("out/") + s_KeyRotation;
    for (const QString& change : changes) {
        // Each change has the form kind:file, with file relative to out/. rotate and forge take no
        // file.
        const QString kind = change.section(':', 0, 0);
        const QString file = path("out/") + change.section(':', 1);
        // rotate re-signs both inis, with RSA by the test key and Ed25519 by next. It then writes
        // the statement, signed by the test keys, handing over to next's public key.
        if (kind == "rotate") {
            for (const QString& ini : {s_UpdaterIni, s_ClientIni})
                QCOMPARE(run({"sign", s_PrivateKey, path("out/") + ini, "--ed25519-key", path("next_ed_private.der")}), 0);
            QCOMPARE(run({"rotate", "--key", s_PrivateKey, "--ed25519-key", s_Ed25519PrivateKey,
                          path("next_ed_public.der"), statement}),
                     0);
        } else if (kind == "rm") {
            QVERIFY(QFile::remove(file));
        } else if (kind == "rsa-other") {
            // The file is signed with other's RSA key instead of the test key.
            QCOMPARE(run({"sign", path("other_private.der"), file}), 0);
        } else if (kind == "forge") {
            // raw takes the last 32 bytes of a DER Ed25519 public key as hex, which is the raw
            // key.
            const auto raw = [](const QString& der) { return readFile(der).right(32).toHex(); };
            // The statement is written by hand, naming the test key as old and other's key as new.
            // It is then signed with the test RSA key but with other's Ed25519 key.
            QVERIFY(writeFile(statement, "velloran ed25519 key rotation 1\nold=" + raw(s_Ed25519PublicKey)
                                             + "\nnew=" + raw(path("other_ed_public.der")) + "\n"));
            QCOMPARE(run({"sign", s_PrivateKey, statement, "--ed25519-key", path("other_ed_private.der")}), 0);
        } else if (kind == "append") {
            // One byte is appended, then the file is signed again with the right keys.
            QVERIFY(writeFile(file, readFile(file) + "x"));
            QCOMPARE(run({"sign", s_PrivateKey, file, "--ed25519-key", s_Ed25519PrivateKey}), 0);
        }
    }
    // "test" means the build's own Ed25519 public key; any other name means the pair of that name
    // made above.
    const QString edKey = edPublic == "test" ? s_Ed25519PublicKey : path(edPublic + "_ed_public.der");

    // --old is always given, so only the signatures and the statement decide the result.
    QCOMPARE(run({"verify", path("out"), s_PublicKey, "--ed25519-public", edKey, "--old", path("v1")}), exitCode);
    const QString text = exitCode == 0 ? m_Stdout : m_Stderr;
    QVERIFY2(text.contains(output), qPrintable(m_Stdout + m_Stderr));
    if (exitCode == 0)
        QVERIFY2(m_Stdout.contains("2 product inis signed (RSA-PSS and Ed25519)"), qPrintable(m_Stdout));
}

void tst_ReleaseTool::badInputLeavesNothing_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("missing client tree") << "rm:client" << 1 << "cannot read the directory";
    QTest::newRow("missing updater tree") << "rm:updater" << 1 << "cannot read the directory";
    QTest::newRow("missing older version") << "rm:v1" << 1 << "cannot read the directory";
    QTest::newRow("updater tree without update") << "rm:updater/update" << 1 << "has no program \"update\"";
    QTest::newRow("unreadable file") << "unreadable:client/new.txt" << 1 << "cannot read";
    QTest::newRow("dangling link") << "link:client/lost.so" << 1 << "leads nowhere";
    QTest::newRow("fifo in a tree") << "fifo:client/pipe" << 1 << "not a regular file";
    // otherSizePrivateKey makes this key with a 1536-bit modulus.
    QTest::newRow("key of the wrong size") << "key:other-size" << 1 << "1536-bit modulus, expected 1024";
    QTest::newRow("key that is no key") << "key:garbage" << 1 << "not a DER RSA private key";
    QTest::newRow("public key as the key") << "key:public" << 1 << "not a private key";
    QTest::newRow("missing key file") << "key:missing" << 1 << "cannot open";
    // out/ already exists with a marker file in it, and the build must leave it as it is.
    QTest::newRow("existing output") << "out:exists" << 1 << "exists already";
    QTest::newRow("\"::\" in a name") << "file:client/a::b.txt" << 1 << "contains \"::\"";
    QTest::newRow("\",\" in a name") << "file:client/lib/a,b.so" << 1 << "contains \",\"";
    QTest::newRow("\"#\" in a name") << "file:updater/x#y" << 1 << "contains \"#\"";
    QTest::newRow("\"%\" in a name") << "file:client/100%.txt" << 1 << "contains \"%\"";
    QTest::newRow("newline in a name") << "file:client/two\nlines" << 1 << "control character";
    // new.txt is already a client file, so an updater file of the same name clashes with it.
    QTest::newRow("path in both trees") << "file:updater/new.txt" << 1 << "is in both";
    // updater/plugins as a file clashes with client/plugins, which is a directory.
    QTest::newRow("file of one tree, directory of the other") << "file:updater/plugins" << 1 << "a directory of the client tree";
    QTest::newRow("command program not in the client tree")
        << "commands:preinstall update linux64\n" << 1 << "is not a file of the client tree";
    QTest::newRow("command argument without --")
        << "commands:preinstall scripts/check.sh linux64 dir=x\n" << 1 << "does not begin with \"--\"";
    QTest::newRow("command argument with a comma")
        << "commands:preinstall scripts/check.sh linux64 --a,b\n" << 1 << "contains \",\"";
    QTest::newRow("command of an unknown phase")
        << "commands:midinstall scripts/check.sh linux64\n" << 1 << "unknown phase";
    QTest::newRow("command for an unknown system")
        << "commands:preinstall scripts/check.sh linux128\n" << 1 << "unknown system";
    // The second line repeats the first line's program and phase; the message names the file and
    // its second line.
    QTest::newRow("command twice in a phase")
        << "commands:preinstall scripts/check.sh linux64\npreinstall scripts/check.sh linux64 --x\n" << 1
        << "commands.txt:2:";
    QTest::newRow("older version is this one") << "args:--old=2=v1" << 1 << "names the version being built";
    QTest::newRow("build time that is no time") << "epoch:yesterday" << 1 << "SOURCE_DATE_EPOCH is \"yesterday\"";
    // This is one more than 253402300799, the largest value the message says is accepted.
    QTest::newRow("build time past 9999") << "epoch:253402300800" << 1 << "not a number of seconds from 0 to 253402300799";
    // Exit code 2 marks a usage error, and 1 a refused build.
    QTest::newRow("usage: no key") << "drop:--key" << 2 << "missing --key";
    QTest::newRow("usage: version 0") << "set:--version=0" << 2 << "--version takes a number";
    QTest::newRow("usage: reserved client section") << "args:--section-client=delete" << 2 << "--section-client";
    QTest::newRow("usage: unknown option") << "args:--fast" << 2 << "unknown option --fast";
}

void tst_ReleaseTool::badInputLeavesNothing()
{
    QFETCH(QString, setup);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    // setup has the form kind:value, and value keeps any further colons; for example,
    // args:--old=2=v1 gives --old=2=v1.
    const QString kind = setup.section(':', 0, 0);
    const QString value = setup.section(':', 1);
    QStringList arguments = buildArguments();
    const QString out = path("out");
    if (kind == "rm") {
        const QFileInfo info(path(value));
        // rm removes a directory tree or a single file, whichever the path is.
        QVERIFY(info.isDir() ? QDir(path(value)).removeRecursively() : QFile::remove(path(value)));
    } else if (kind == "unreadable") {
        if (::geteuid() == 0)
            QSKIP("file permissions do not keep root from reading");
        // Only the owner-write bit stays, so the tool cannot open the file for reading.
        QVERIFY(QFile::setPermissions(path(value), QFileDevice::WriteOwner));
    } else if (kind == "link") {
        // The symlink points at a path that was never created.
        QVERIFY(QFile::link(path("nowhere"), path(value)));
    } else if (kind == "fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(path(value)).constData(), 0600), 0);
    } else if (kind == "key") {
        const QString key = path("key.der");
        if (value == "other-size")
            QVERIFY(writeFile(key, otherSizePrivateKey()));
        else if (value == "garbage")
            QVERIFY(writeFile(key, QByteArray(600, 'k')));
        else if (value == "public")
            QVERIFY(QFile::copy(s_PublicKey, key));
        // The private key argument becomes key.der. For the missing row that file was never
        // written.
        arguments[arguments.indexOf(s_PrivateKey)] = key;
    } else if (kind == "out") {
        QVERIFY(writeFile(out + "/marker", "already here"));
    } else if (kind == "file") {
        QVERIFY(writeFile(path(value), "x"));
    } else if (kind == "commands") {
        QVERIFY(writeFile(path("commands.txt"), value.toUtf8()));
    } else if (kind == "args") {
        // The argument is inserted right after the command name. An --old= value is rewritten with
        // v1's absolute path and keeps version number 2.
        arguments.insert(1, value);
        if (value.startsWith("--old="))
            arguments[1] = "--old=2=" + path("v1");
    } else if (kind == "set") {
        // The option is found by name and the value after it replaced; for example, --version=0
        // sets the argument after --version to 0.
        arguments[arguments.indexOf(value.section('=', 0, 0)) + 1] = value.section('=', 1);
    } else if (kind == "epoch") {
        qputenv("SOURCE_DATE_EPOCH", value.toUtf8());
    } else if (kind == "drop") {
        const int at = arguments.indexOf(value);
        // The option and its value are removed, two entries in all.
        arguments.erase(arguments.begin() + at, arguments.begin() + at + 2);
    }

    const int code = run(arguments);
    // The variable is unset right after the run, so no later row inherits the epoch.
    qunsetenv("SOURCE_DATE_EPOCH");
    QCOMPARE(code, exitCode);
    QVERIFY2(m_Stderr.contains(message), qPrintable(m_Stderr));
    // Every refusal message begins with the tool name.
    QVERIFY2(m_Stderr.startsWith("vlr-release"), qPrintable(m_Stderr));
    // Nothing written: no release, no working directory beside it.
    QVERIFY(leftovers(m_Dir->path()).isEmpty());
    // For the out row only the marker may remain; in every other row out/ must not exist at all.
    if (kind == "out")
        QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"marker"});
    else
        QVERIFY(!QFileInfo::exists(out));
}

void tst_ReleaseTool::versionsDecode_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("channels"); // name|number|text, in message order
    QTest::addColumn<int>("licenseId");
    QTest::addColumn<int>("licenseIdMin"); // -1: absent

    // Without the license options, the id is 0 and no minimum is written.
    QTest::newRow("stable only") << QStringList{"--stable", "7:1.7"} << 0 << QStringList{"stable|7|1.7"} << 0 << -1;
    // Options may come in any order, and the channels still come out stable, beta, alpha. The
    // --alpha=value form works like the spaced form.
    QTest::newRow("every channel and both agreement numbers")
        << QStringList{"--alpha=9:ålpha 9", "--beta", "8:1.8 beta", "--stable", "7:1.7", "--license-id", "4",
                       "--license-id-min", "3"}
        << 0 << QStringList{"stable|7|1.7", "beta|8|1.8 beta", "alpha|9|ålpha 9"} << 4 << 3;
    // 2147483647 is the largest signed 32-bit value; the next row's value, one more, is refused as
    // a usage error.
    QTest::newRow("largest version number") << QStringList{"--stable", "2147483647:max"} << 0
                                            << QStringList{"stable|2147483647|max"} << 0 << -1;
    QTest::newRow("version number one beyond") << QStringList{"--stable", "2147483648:x"} << 2 << QStringList{} << 0
                                               << -1;
    QTest::newRow("version 0") << QStringList{"--stable", "0:x"} << 2 << QStringList{} << 0 << -1;
    QTest::newRow("negative version") << QStringList{"--stable", "-3:x"} << 2 << QStringList{} << 0 << -1;
    QTest::newRow("no text") << QStringList{"--stable", "7:"} << 2 << QStringList{} << 0 << -1;
    QTest::newRow("no colon") << QStringList{"--stable", "7"} << 2 << QStringList{} << 0 << -1;
    QTest::newRow("no stable channel") << QStringList{"--beta", "8:x"} << 2 << QStringList{} << 0 << -1;
}

void tst_ReleaseTool::versionsDecode()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QStringList, channels);
    QFETCH(int, licenseId);
    QFETCH(int, licenseIdMin);

    const QString out = path("versions.pb");
    // versions writes the encoded message to the path given as its last argument.
    QCOMPARE(run(QStringList{"versions"} + arguments + QStringList{out}), exitCode);
    if (exitCode != 0) {
        QVERIFY(!m_Stderr.isEmpty());
        // A refused run writes no file.
        QVERIFY(!QFile::exists(out));
        return;
    }
    const QByteArray data = readFile(out);
    velloran::update::Versions versions;
    QVERIFY(versions.ParseFromArray(data.constData(), data.size()));
    QCOMPARE(versions.licenseagreementid(), licenseId);
    // has_ tells whether the minimum was written at all, which is not the same as a minimum of 0.
    QCOMPARE(versions.has_licenseagreementidmin(), licenseIdMin >= 0);
    if (licenseIdMin >= 0)
        QCOMPARE(versions.licenseagreementidmin(), licenseIdMin);
    QStringList decoded;
    for (const auto& channel : versions.channels())
        decoded << QStringLiteral("%1|%2|%3")
                       .arg(QString::fromStdString(channel.name()))
                       .arg(channel.version_number())
                       .arg(QString::fromStdString(channel.version_string()));
    QCOMPARE(decoded, channels);
    // And as the updater hands it on.
    const UpdateVersions answer = UpdateChecker::decodeVersions(data);
    QCOMPARE(answer.size(), channels.size());
    for (const QString& channel : channels) {
        const QStringList f = channel.split('|');
        // value() returns an empty pair for a missing channel, which then fails the comparison.
        QCOMPARE(answer.value(f[0]), qMakePair(f[1], f[2]));
    }
}

void tst_ReleaseTool::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output"); // standard output, or standard error on failure

    // --help and -h print their usage on standard output and exit with 0.
    QTest::newRow("help") << QStringList{"--help"} << 0 << "vlr-release build --version N";
    QTest::newRow("build help") << QStringList{"build", "--help"} << 0 << "--old M=DIR";
    QTest::newRow("versions help") << QStringList{"versions", "-h"} << 0 << "--license-id N";
    QTest::newRow("verify help") << QStringList{"verify", "--help"} << 0 << "RELEASE_DIR PUBLIC.der";
    // Exit code 2 means the command line itself was wrong; 1 means a well-formed command failed.
    QTest::newRow("no command") << QStringList{} << 2 << "usage:";
    QTest::newRow("unknown command") << QStringList{"publish"} << 2 << "unknown command";
    QTest::newRow("option without its value") << QStringList{"verify", "out", "key", "--old"} << 2
                                              << "--old needs a value";
    QTest::newRow("verify without the key") << QStringList{"verify", "out"} << 2 << "expected RELEASE_DIR";
    QTest::newRow("verify of no release") << QStringList{"verify", "nothing", s_PublicKey} << 1
                                          << "nothing is not a directory";
    // The message carries the system's error text for the missing file.
    QTest::newRow("sign of a missing file") << QStringList{"sign", s_PrivateKey, "missing.ini"} << 1
                                            << "cannot open missing.ini: No such file or directory";
}

void tst_ReleaseTool::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, output);

    QCOMPARE(run(arguments), exitCode);
    const QString text = exitCode == 0 ? m_Stdout : m_Stderr;
    QVERIFY2(text.contains(output), qPrintable(m_Stdout + m_Stderr));
}

// QTEST_GUILESS_MAIN makes a QCoreApplication, so readLists can still spin an event loop without a
// GUI.
QTEST_GUILESS_MAIN(tst_ReleaseTool)
#include "tst_releasetool.moc"
