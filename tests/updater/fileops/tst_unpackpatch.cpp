/*
 * Tests the lzma2 unpack, gzip unpack and patch tasks on inputs built during the run from fixture
 * files under VLR_TEST_DATA_DIR. Each test makes an input in a fresh temporary directory and may
 * damage it with damaged(). It then runs the task through runTask to its end. The checks cover the
 * state, the messages, the rollback journal, the file left at the target and, through LogCapture,
 * the lines the task logged. On failure nothing may be journalled, and the target must be absent,
 * or for gzip unchanged when it already existed.
 */
#include "filetaskspecification_patch.h"
#include "packedfiles.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "fileopstestutil.h"
#include "rollback.h"

#include "velpatch/lzma2_container.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>


#include <memory>

// The unpack and patch tasks on real inputs made here: containers and patches from the engine's
// own writers, gzip files from zlib's writer.
class TestUnpackPatch : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void lzma2_data();
    void lzma2();

    void gzip_data();
    void gzip();

    void patchApplies_data();
    void patchApplies();
    void patchFailureLog_data();
    void patchFailureLog();

private:
    QString path(const QString& name) const { return m_Dir->path() + "/" + name; }
    // Runs the task to its end; returns its messages.
    static QStringList runTask(TaskSpecification& task);
    static QByteArray fixture(const QString& name);
    // A real ensemble patch from the old to the new x86-64 fixture.
    static QByteArray makePatch();

    std::unique_ptr<QTemporaryDir> m_Dir;
};

// Mangles a valid input the way a broken download would.
enum class Damage { NONE, TRUNCATED, CORRUPT, MISSING };
// Registers Damage with the meta-type system so it can be a QTest data column.
Q_DECLARE_METATYPE(Damage)

static QByteArray damaged(QByteArray data, Damage damage)
{
    // NONE and MISSING pass the data through unchanged; MISSING is handled by the caller, which
    // leaves no source file. TRUNCATED keeps the first half, so 1000 bytes become 500. CORRUPT
    // flips bits in the fifth byte from the end and in the middle byte.
    switch (damage) {
    case Damage::NONE:
    case Damage::MISSING:
        break;
    case Damage::TRUNCATED:
        data.truncate(data.size() / 2);
        break;
    case Damage::CORRUPT:
        data[data.size() - 5] = char(data[data.size() - 5] ^ 0x5a); // checksum/trailer area
        data[data.size() / 2] = char(data[data.size() / 2] ^ 0x5a);
        break;
    }
    return data;
}

QStringList TestUnpackPatch::runTask(TaskSpecification& task)
{
    // The messages are returned whether or not the task ended; a warning marks a timeout, and the
    // caller's state check is left to show it.
    QStringList messages;
    QObject::connect(&task, &TaskSpecification::message, &task,
                     [&messages](const QString& m) { messages.append(m); });
    task.execute();
    if (!waitEnded(task))
        qWarning() << "task did not end";
    return messages;
}

QByteArray TestUnpackPatch::fixture(const QString& name)
{
    // A missing fixture reads as an empty array.
    return readFile(QStringLiteral(VLR_TEST_DATA_DIR "/executable_pairs/") + name);
}

QByteArray TestUnpackPatch::makePatch()
{
    // Built with the engine's own patch writer, so the test needs no stored patch file.
    return packedfiles::ensemblePatch(fixture("old_elf64_x64.so"), fixture("new_elf64_x64.so"));
}

void TestUnpackPatch::init()
{
    m_Dir = std::make_unique<QTemporaryDir>();
    QVERIFY2(m_Dir->isValid(), qPrintable(m_Dir->errorString()));
    // The engine gets UTF-8 paths; every test also has a non-ASCII directory at hand.
    QVERIFY(QDir().mkpath(path("Ünïcödé/файл")));
}

void TestUnpackPatch::cleanup()
{
    QThreadPool::globalInstance()->waitForDone();
    m_Dir.reset();
}

void TestUnpackPatch::lzma2_data()
{
    QTest::addColumn<QString>("dir");
    QTest::addColumn<Damage>("damage");

    // An empty dir puts the files straight into the temporary directory; a non-empty one must end
    // with '/'.
    QTest::newRow("container") << "" << Damage::NONE;
    QTest::newRow("non-ASCII paths") << "Ünïcödé/файл/" << Damage::NONE;
    QTest::newRow("truncated") << "" << Damage::TRUNCATED;
    QTest::newRow("corrupt") << "" << Damage::CORRUPT;
    QTest::newRow("missing") << "" << Damage::MISSING;
}

void TestUnpackPatch::lzma2()
{
    QFETCH(QString, dir);
    QFETCH(Damage, damage);
    const QString plain = QStringLiteral(VLR_TEST_DATA_DIR "/executable_pairs/new_elf64_x64.so");
    // The container sits beside the target, named after it with '._lzma2_' appended.
    const QString packed = path(dir + "new.so._lzma2_");
    const QString target = path(dir + "new.so");
    // With preprocessing the container holds the disassembled form, the engine's full path.
    QVERIFY(velpatch::CompressLzma2File(QFile::encodeName(plain).constData(),
                                        packed.toUtf8().constData(), true));
    if (damage == Damage::MISSING)
        QVERIFY(QFile::remove(packed));
    else
        QVERIFY(writeFile(packed, damaged(readFile(packed), damage)));

    RollbackDataList rollback;
    FileUnpackTaskSpecification_lzma2 task(&rollback, packed, target, nullptr, 1.0);
    // Created before the task runs, so every line it logs is captured.
    LogCapture log;
    const QStringList messages = runTask(task);
    // Only the undamaged row is expected to succeed.
    const bool ok = damage == Damage::NONE;
    QCOMPARE(task.state(), ok ? TaskSpecification::FINISHED : TaskSpecification::FAILED);
    // The task logs its source, its target and true or false on one line, and the flag must match
    // the expected outcome.
    QVERIFY2(log.contains(QString("unpackFile \"%1\" \"%2\" %3")
                              .arg(packed, target, ok ? "true" : "false")),
             qPrintable(log.text()));
    if (ok) {
        // The unpacked file must equal the original fixture byte for byte, so the preprocessing is
        // undone in full.
        QCOMPARE(readFile(target), fixture("new_elf64_x64.so"));
        QCOMPARE(messages, QStringList{});
        // Success emits no message and journals exactly one entry, for the target.
        QCOMPARE(rollback.size(), 1);
        QCOMPARE(rollback.at(0).path(), target);
    } else {
        QCOMPARE(messages,
                 QStringList{"Could not unpack '" + packed + "' to '" + target + "'"});
        QVERIFY(rollback.isEmpty());
        // A failed unpack leaves no target file behind.
        QVERIFY(!QFileInfo::exists(target));
    }
}

void TestUnpackPatch::gzip_data()
{
    QTest::addColumn<QString>("dir");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("compress");
    QTest::addColumn<Damage>("damage");
    QTest::addColumn<bool>("targetExists");

    const QByteArray data = fixture("new_elf64_x64.so");
    // Each row gives the directory, the content, whether it is gzipped, how it is damaged and
    // whether a target already exists.
    QTest::newRow("gzip") << "" << data << true << Damage::NONE << false;
    QTest::newRow("gzip onto an existing target") << "" << data << true << Damage::NONE << true;
    // Gzipping empty content still gives a non-empty stream, and unpacking it replaces the
    // existing 100000-byte target with an empty file.
    QTest::newRow("empty stream") << "" << QByteArray() << true << Damage::NONE << true;
    // Data that is not gzip is written through unchanged and counts as success.
    QTest::newRow("plain data passes through") << "" << data << false << Damage::NONE << false;
    QTest::newRow("non-ASCII paths") << "Ünïcödé/файл/" << data << true << Damage::NONE << false;
    // Regression: zlib reads a gzip stream that stops early as a plain end of data, which was
    // reported as success with a short target.
    QTest::newRow("truncated") << "" << data << true << Damage::TRUNCATED << false;
    QTest::newRow("truncated onto an existing target")
        << "" << data << true << Damage::TRUNCATED << true;
    // A failed unpack used to delete or truncate an existing target: it stays as it was now.
    QTest::newRow("corrupt, existing target kept")
        << "" << data << true << Damage::CORRUPT << true;
    QTest::newRow("missing source, existing target kept")
        << "" << data << true << Damage::MISSING << true;
}

void TestUnpackPatch::gzip()
{
    QFETCH(QString, dir);
    QFETCH(QByteArray, content);
    QFETCH(bool, compress);
    QFETCH(Damage, damage);
    QFETCH(bool, targetExists);
    const QString source = path(dir + "file.gz");
    const QString target = path(dir + "file");
    if (damage != Damage::MISSING) {
        const QByteArray bytes = compress ? packedfiles::gzipped(content) : content;
        // A compressed stream must be non-empty even for empty content; this guards the
        // empty-stream row.
        QVERIFY(!compress || !bytes.isEmpty());
        QVERIFY(writeFile(source, damaged(bytes, damage)));
    }
    // A large former target with distinct content makes any truncation or overwrite visible.
    const QByteArray former(100000, 'o');
    if (targetExists)
        QVERIFY(writeFile(target, former));

    RollbackDataList rollback;
    FileUnpackTaskSpecification_zip task(&rollback, source, target, nullptr, 1.0);
    const QStringList messages = runTask(task);
    const bool ok = damage == Damage::NONE;
    QCOMPARE(task.state(), ok ? TaskSpecification::FINISHED : TaskSpecification::FAILED);
    if (ok) {
        QVERIFY(QFileInfo::exists(target));
        // After success the target holds exactly the content, whatever was there before.
        QCOMPARE(readFile(target), content);
        QCOMPARE(messages, QStringList{});
        QCOMPARE(rollback.size(), 1);
        QCOMPARE(rollback.at(0).path(), target);
    } else {
        QCOMPARE(messages, QStringList{"Could not unzip '" + source + "' to '" + target + "'"});
        // A failed unpack keeps an existing target byte for byte, and creates none otherwise.
        if (targetExists)
            QCOMPARE(readFile(target), former);
        else
            QVERIFY(!QFileInfo::exists(target));
        // No sibling named 'file.velpatch-*' may remain in the target's directory, hidden files
        // included.
        QCOMPARE(QDir(QFileInfo(target).path()).entryList({"file.velpatch-*"}, QDir::Files | QDir::Hidden),
                 QStringList{});
        QVERIFY(rollback.isEmpty());
    }
}

void TestUnpackPatch::patchApplies_data()
{
    QTest::addColumn<QString>("dir");
    QTest::newRow("plain paths") << "";
    QTest::newRow("non-ASCII paths") << "Ünïcödé/файл/";
}

void TestUnpackPatch::patchApplies()
{
    QFETCH(QString, dir);
    // The patch is made fresh from the two fixtures on each run.
    const QByteArray patch = makePatch();
    QVERIFY(!patch.isEmpty());
    const QString oldFile = path(dir + "old.so");
    const QString patchFile = path(dir + "new.so.patch");
    const QString newFile = path(dir + "new.so");
    QVERIFY(writeFile(oldFile, fixture("old_elf64_x64.so")));
    QVERIFY(writeFile(patchFile, patch));

    RollbackDataList rollback;
    LogCapture log;
    // Argument order: journal, old file, patch file, new file.
    FileTaskSpecification_patch task(&rollback, oldFile, patchFile, newFile, nullptr, 1.0);
    const QStringList messages = runTask(task);
    QCOMPARE(task.state(), TaskSpecification::FINISHED);
    QCOMPARE(readFile(newFile), fixture("new_elf64_x64.so"));
    // The new file is written beside the old one, and the old one stays as it was.
    QCOMPARE(readFile(oldFile), fixture("old_elf64_x64.so"));
    QCOMPARE(messages, QStringList{});
    QCOMPARE(rollback.size(), 1);
    // The single journal entry is the new file.
    QCOMPARE(rollback.at(0).path(), newFile);
    // On success the status line carries 1 and is followed by 'Patch result true'.
    const QStringList expected{
        QString("FileTaskSpecification_patch srcFile: \"%1\" patchFile: \"%2\" dstFile: \"%3\"")
            .arg(oldFile, patchFile, newFile),
        QString("ApplyEnsemblePatch status = 1 %1 %2 %3").arg(oldFile, patchFile, newFile),
        "Patch result true"};
    for (const QString& line : expected)
        QVERIFY2(log.contains(line), qPrintable(log.text()));
    // The failure marker must not appear after a successful apply.
    QVERIFY(!log.text().contains("-apply failed."));
}

// Writes value in 7-bit groups, lowest group first, with the top bit set on every byte but the
// last: 300 becomes 0xAC 0x02.
static QByteArray varint(quint32 value)
{
    QByteArray out;
    while (value >= 0x80) {
        out.append(char(0x80 | (value & 0x7f)));
        value >>= 7;
    }
    out.append(char(value));
    return out;
}

void TestUnpackPatch::patchFailureLog_data()
{
    QTest::addColumn<QByteArray>("patch"); // empty: no patch file
    QTest::addColumn<QByteArray>("old");   // empty: no old file
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("text");     // the status line; empty: none
    QTest::addColumn<bool>("applyFailed"); // "-apply failed." follows

    const QByteArray oldData = fixture("old_elf64_x64.so");
    const QByteArray patch = makePatch();
    // The header values the rows build on; the wrong-magic and wrong-version rows use each value
    // minus one.
    const QByteArray magic = varint(7696195);
    const QByteArray version = varint(20110216);
    // The five header varints of the real patch, then a body that is not an LZMA2 block.
    QByteArray header;
    {
        // Skips five varints: bytes with the top bit set continue a field, and the first byte
        // without it ends the field and is stepped past. left() then keeps at most the whole
        // patch, even if the scan ran past its end.
        int at = 0;
        for (int field = 0; field < 5; ++field) {
            while (at < patch.size() && (patch[at] & 0x80))
                ++at;
            ++at;
        }
        header = patch.left(at);
    }

    // Both values take four bytes as varints, so mid(8) drops exactly the two fields that the new
    // prefix replaces, and the replaced values keep that length.
    QTest::newRow("wrong magic") << (varint(7696194) + version + patch.mid(8)) << oldData << 5
                                 << "Not a velpatch patch" << false;
    QTest::newRow("wrong version") << (magic + varint(20110215) + patch.mid(8)) << oldData << 6
                                   << "Wrong version patch" << false;
    // Magic and version, then one varint 1 and nothing more, so the rest of the header is missing.
    QTest::newRow("header cut short") << (magic + version + varint(1)) << oldData << 7
                                      << "Corrupt patch" << false;
    // A complete header from the real patch, followed by 64 bytes of 0xff.
    QTest::newRow("body not a stream") << (header + QByteArray(64, '\xff')) << oldData << 20
                                       << "Stream error (likely out of memory or disk space)"
                                       << false;
    // Status 8 has no status text line, but '-apply failed.' is logged.
    QTest::newRow("patch for another old file") << patch << fixture("old_elf32_x86.so") << 8
                                                << "" << true;
    // An empty patch column means no patch file is written.
    QTest::newRow("patch cannot be opened") << QByteArray() << oldData << 3
                                            << "Can't open output" << true;
    // An empty old column means the old file is absent.
    QTest::newRow("old file cannot be opened") << patch << QByteArray() << 4
                                               << "Can't write output" << true;
}

void TestUnpackPatch::patchFailureLog()
{
    QFETCH(QByteArray, patch);
    QFETCH(QByteArray, old);
    QFETCH(int, status);
    QFETCH(QString, text);
    QFETCH(bool, applyFailed);
    // All files sit in the non-ASCII directory made by init.
    const QString oldFile = path("Ünïcödé/файл/old.so");
    const QString patchFile = path("Ünïcödé/файл/new.so.patch");
    const QString newFile = path("Ünïcödé/файл/new.so");
    QVERIFY(old.isEmpty() || writeFile(oldFile, old));
    QVERIFY(patch.isEmpty() || writeFile(patchFile, patch));

    RollbackDataList rollback;
    LogCapture log;
    FileTaskSpecification_patch task(&rollback, oldFile, patchFile, newFile, nullptr, 1.0);
    const QStringList messages = runTask(task);
    QCOMPARE(task.state(), TaskSpecification::FAILED);
    QCOMPARE(messages,
             QStringList{"Could not patch '" + oldFile + "' to '" + newFile + "'"});
    QVERIFY(rollback.isEmpty());
    // No new file may be left behind after any failure.
    QVERIFY(!QFileInfo::exists(newFile));

    // The status line carries the row's number and the three paths.
    QVERIFY2(log.contains(QString("ApplyEnsemblePatch status = %1 %2 %3 %4")
                              .arg(status)
                              .arg(oldFile, patchFile, newFile)),
             qPrintable(log.text()));
    if (!text.isEmpty())
        QVERIFY2(log.contains(text), qPrintable(log.text()));
    QCOMPARE(log.contains("-apply failed."), applyFailed);
    // indexOf compares whole lines, so the status text must be a line of its own, and it must come
    // before '-apply failed.'.
    if (!text.isEmpty() && applyFailed) {
        const QStringList lines = log.lines();
        QVERIFY(lines.indexOf(text) < lines.indexOf("-apply failed."));
    }
    // Every failure ends with the false result line.
    QVERIFY(log.contains("Patch result false"));
}

QTEST_GUILESS_MAIN(TestUnpackPatch)
#include "tst_unpackpatch.moc"
