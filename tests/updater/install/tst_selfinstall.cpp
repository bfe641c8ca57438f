// The updater run's installation: the new updater assembled in the temporary directory, its
// files checked, its program made executable, the session copied next to it.
#include "configuration.h"
#include "failedpatchlist.h"
#include "filereplacelisttaskspecification.h"
#include "installtestutil.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <memory>

using namespace installtest;

// Runs UpdateSelfUnzipTaskSpecification over a staged release and checks that it assembles every
// file in the temporary directory, while the installation and the program directory stay as they
// were. init creates the sandbox with an installed old library and running updater, starts the
// Configuration on temp and install, and places translations in this binary's directory. release()
// writes the downloads the task consumes, and writeOwnIni supplies the update.ini whose contents
// the task carries over. failures covers each way assembly breaks and checks which of them leave a
// failed-patch record.
class TestSelfInstall : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void assemblesInTemporaryDirectoryOnly();
    void failures_data();
    void failures();

private:
    QString temp(const QString& rel = QString()) const
    {
        return m_Dir->path() + "/temp" + (rel.isEmpty() ? QString() : "/" + rel);
    }
    QString install(const QString& rel = QString()) const
    {
        return m_Dir->path() + "/install" + (rel.isEmpty() ? QString() : "/" + rel);
    }
    // This test binary's own directory, used as the updater's program directory. It outlives the
    // sandbox, so cleanup removes what the tests put there.
    static QString appDir(const QString& rel) { return QCoreApplication::applicationDirPath() + "/" + rel; }
    // The updater's own update.ini: the session record, unless left out, and the settings.
    bool writeOwnIni(bool withRecord) const;
    // The release: a container for the program, a gzip file for a library, a patch for a
    // library that is installed, and a plain file that needs nothing.
    QList<ReplaceEntry> release();

    std::unique_ptr<QTemporaryDir> m_Dir;
    std::unique_ptr<Configuration> m_Config;
    const QByteArray m_Old = fixture("old_elf64_x64.so");
    const QByteArray m_New = fixture("new_elf64_x64.so");
};

void TestSelfInstall::init()
{
    m_Dir = std::make_unique<QTemporaryDir>();
    QVERIFY2(m_Dir->isValid(), qPrintable(m_Dir->errorString()));
    QVERIFY(QDir().mkpath(temp()));
    // The installed library is the patch's source, so patching succeeds unless the "patch" fault
    // overwrites this file.
    QVERIFY(writeFile(install("lib/libp.so"), m_Old, 0755));
    QVERIFY(writeFile(install("update"), "the running updater", 0755));
    m_Config = std::make_unique<Configuration>();
    // The task assembles into the first directory; the second is the installation, which must not
    // change.
    QVERIFY(m_Config->initalizeStart(temp(), install()));
    // The program directory is this binary's own; the translations there are the updater's.
    QVERIFY(writeFile(appDir("translations/update_de.qm"), "de"));
    QVERIFY(writeFile(appDir("translations/update_fr.qm"), "fr"));
    QVERIFY(writeFile(appDir("translations/qt_de.qm"), "qt"));
}

void TestSelfInstall::cleanup()
{
    // Waits for the task's pool work before deleting directories it may still be writing to.
    QThreadPool::globalInstance()->waitForDone();
    QFile::remove(appDir("update.ini"));
    QDir(appDir("translations")).removeRecursively();
    m_Config.reset();
    m_Dir.reset();
}

bool TestSelfInstall::writeOwnIni(bool withRecord) const
{
    QByteArray ini = "[Channel]\nalpha=http://alpha.example/vlr\nalphaRevno=77\n\n"
                     "[update]\nproxy=http://proxy.example:3128\nstreams=3\n";
    if (withRecord)
        ini += "\n[current]\nversion=5000\ndir=" + temp().toUtf8() + "\nvlrdir=" + install().toUtf8()
            + "\ntype=update_linux_amd64\n";
    return writeFile(appDir("update.ini"), ini);
}

QList<ReplaceEntry> TestSelfInstall::release()
{
    // The order of the returned list matters: failures edits replaces[1] for the library and
    // replaces[2] for the patched file.
    ReplaceEntry program{"update", "update._lzma2_", sha512(m_New), quint64(m_New.size()), "update", "", ""};
    const QByteArray core = "library bytes";
    ReplaceEntry library{"update", "lib/libQt5Core.so.5.gz", sha512(core), quint64(core.size()),
                         "lib/libQt5Core.so.5", "", ""};
    ReplaceEntry patched{"update", "lib/libp.so._lzma2_", sha512(m_New), quint64(m_New.size()),
                         "lib/libp.so", "lib/libp.so.1_patch_", ""};
    const QByteArray patch = ensemblePatch(m_Old, m_New);
    patched.patchSha512 = sha512(patch);
    // No target, and 7 is the length of "read me".
    ReplaceEntry plain{"update", "readme.txt", sha512("read me"), 7, "", "", ""};
    if (!writeFile(temp(program.name), lzma2Packed(m_New))
        || !writeFile(temp(library.name), gzipped(core))
        || !writeFile(temp(patched.patch), patch)
        || !writeFile(temp(plain.name), "read me"))
        qWarning() << "could not stage the release";
    return {program, library, patched, plain};
}

void TestSelfInstall::assemblesInTemporaryDirectoryOnly()
{
    QVERIFY(writeOwnIni(true));
    QList<ReplaceEntry> replaces = release();
    // Copied by an earlier attempt: kept as it is.
    QVERIFY(writeFile(temp("translations/update_fr.qm"), "fr, earlier"));
    const QStringList installBefore = picture(install());
    const QStringList appBefore = picture(QCoreApplication::applicationDirPath());

    UpdateSelfUnzipTaskSpecification task(&replaces, m_Config.get(), nullptr, 0.4);
    QSignalSpy errors(&task, &TaskSpecification::error);
    const QStringList messages = runTask(task);

    QVERIFY2(task.state() == TaskSpecification::FINISHED, qPrintable(messages.join('\n')));
    QCOMPARE(errors.count(), 0);
    QVERIFY(messages.contains("Patching lib/libp.so"));
    QCOMPARE(readFile(temp("update")), m_New);
    // Octal 755: the assembled program is made executable.
    QCOMPARE(QString::number(modeOf(temp("update")), 8), QString("755"));
    QCOMPARE(readFile(temp("lib/libQt5Core.so.5")), QByteArray("library bytes"));
    QCOMPARE(readFile(temp("lib/libp.so")), m_New);
    // An entry without target is its own download: nothing may unpack it onto itself.
    QCOMPARE(readFile(temp("readme.txt")), QByteArray("read me"));
    // A run without a failed patch writes no failed-patch list.
    QVERIFY(!QFileInfo::exists(temp(FailedPatchList::fileName())));

    QCOMPARE(picture(install()), installBefore);
    QCOMPARE(picture(QCoreApplication::applicationDirPath()), appBefore);

    QSettings ini(temp("update.ini"), QSettings::IniFormat);
    QCOMPARE(ini.value("current/version").toInt(), 5000);
    QCOMPARE(ini.value("current/dir").toString(), temp());
    QCOMPARE(ini.value("current/type").toString(), QString("client_linux_amd64"));
    QCOMPARE(ini.value("Channel/alpha").toString(), QString("http://alpha.example/vlr"));
    QCOMPARE(ini.value("update/proxy").toString(), QString("http://proxy.example:3128"));

    // Only the updater's update_*.qm files are copied, never qt_de.qm, and the copy keeps the
    // update_fr.qm already in temp.
    QCOMPARE(QDir(temp("translations")).entryList(QDir::Files, QDir::Name),
             (QStringList{"update_de.qm", "update_fr.qm"}));
    QCOMPARE(readFile(temp("translations/update_de.qm")), QByteArray("de"));
    QCOMPARE(readFile(temp("translations/update_fr.qm")), QByteArray("fr, earlier"));
}

void TestSelfInstall::failures_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("named"); // what the messages must name; empty: an error instead

    QTest::newRow("assembled file with the wrong digest") << "digest" << "lib/libQt5Core.so.5";
    QTest::newRow("truncated gzip file") << "gzip" << "lib/libQt5Core.so.5.gz";
    QTest::newRow("patch does not apply") << "patch" << "lib/libp.so";
    QTest::newRow("patched file with the wrong digest") << "patchDigest" << "lib/libp.so";
    QTest::newRow("temporary update.ini not written") << "ini" << "";
}

void TestSelfInstall::failures()
{
    QFETCH(QString, fault);
    QFETCH(QString, named);
    // The "ini" fault omits the session record, and the expected error is then the failure to
    // write the temporary update.ini.
    QVERIFY(writeOwnIni(fault != "ini"));
    QList<ReplaceEntry> replaces = release();
    // Faults: a wrong listed digest for the library, a gzip truncated to 20 bytes, an installed
    // source the patch cannot apply to, and a wrong listed digest for the patched file.
    if (fault == "digest")
        replaces[1].sha512 = sha512("other library bytes");
    else if (fault == "gzip")
        QVERIFY(writeFile(temp(replaces[1].name), gzipped(QByteArray(4096, 'x')).left(20)));
    else if (fault == "patch")
        QVERIFY(writeFile(install("lib/libp.so"), "not the old library", 0755));
    else if (fault == "patchDigest")
        replaces[2].sha512 = sha512("other library bytes");
    const QStringList installBefore = picture(install());

    UpdateSelfUnzipTaskSpecification task(&replaces, m_Config.get(), nullptr, 0.4);
    QSignalSpy errors(&task, &TaskSpecification::error);
    const QStringList messages = runTask(task);

    QCOMPARE(task.state(), TaskSpecification::FAILED);
    QCOMPARE(picture(install()), installBefore);
    // The program was assembled before the failure; it is made executable all the same.
    QCOMPARE(QString::number(modeOf(temp("update")), 8), QString("755"));
    if (named.isEmpty()) {
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).toString(),
                 QString("Failed to write temp update.ini. The updater does not seem to have the "
                         "required write permissions."));
        // No translations are copied when the ini fails, so copying comes after writing the ini.
        QVERIFY(!QFileInfo::exists(temp("translations")));
    } else {
        QVERIFY2(messages.join('\n').contains(named), qPrintable(messages.join('\n')));
    }
    // Only the patch that failed is recorded, for the next run to download the file whole.
    FailedPatchList failed(temp());
    QVERIFY(failed.load());
    if (fault == "patch" || fault == "patchDigest") {
        QCOMPARE(failed.entries().size(), 1);
        // An entry names the section, the target, the patch file and the digest of the staged
        // patch, read back from disk.
        QVERIFY(failed.contains(FailedPatchList::Entry{"update", "lib/libp.so", "lib/libp.so.1_patch_",
                                                       sha512(readFile(temp("lib/libp.so.1_patch_")))}));
    } else {
        QVERIFY(failed.entries().isEmpty());
    }
}

QTEST_GUILESS_MAIN(TestSelfInstall)
#include "tst_selfinstall.moc"
