// The session's record of failed patches: what one run writes, the next reads back; names that
// could break the file's lines; a file cut short; a patch whose file is gone.
#include "downloadreplacelists.h"
#include "failedpatchlist.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using Entry = FailedPatchList::Entry;

namespace {

// Returns the SHA-512 digest as lowercase hex, since toHex always writes lowercase; the tests call
// toUpper on it to check that matching ignores letter case.
QString sha512(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

// Creates the parent directories first. It returns false if the file can't be opened or if fewer
// bytes were written than given.
bool writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// A file that can't be opened reads as an empty array, so the concatenation in
// damagedLinesAreSkipped still builds a file.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Lets QTest::addColumn and QFETCH carry Entry values in the data-driven rows.
Q_DECLARE_METATYPE(Entry)

class TestFailedPatchList : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void readBack_data();
    void readBack();
    void missingFileIsEmpty();
    void recordedOnce();
    void damagedLinesAreSkipped();
    void unwritableListChangesNothing();
    void rememberFailure_data();
    void rememberFailure();

private:
    std::unique_ptr<QTemporaryDir> m_Dir;
};

// Runs before every test function, so each one starts with an empty list directory; replacing the
// pointer destroys the previous QTemporaryDir.
void TestFailedPatchList::init()
{
    m_Dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_Dir->isValid());
}

// Each row puts characters into the fields that a line-based file could split on or mangle, such
// as spaces, '%', CR and LF, and non-Latin-1 text.
void TestFailedPatchList::readBack_data()
{
    QTest::addColumn<Entry>("entry");

    QTest::newRow("plain") << Entry{"client", "lib/libx.so", "lib/libx.so.5000_patch_", sha512("p")};
    QTest::newRow("spaces, percent signs, line breaks")
        << Entry{"a section", "dir with space/f%20 x", "x\ny\r\n.1_patch_", sha512("q")};
    QTest::newRow("non-ASCII") << Entry{"client", QStringLiteral("b\u00fccher/\u00e9t\u00e9.so"),
                                        QStringLiteral("\u00e9t\u00e9.1_patch_"), sha512("r")};
}

// The first list is destroyed in its own block, so the second instance can only see what add wrote
// to disk. The other entry is added first, so the fetched entry is expected at index 1; entries
// are read back in the order they were added.
void TestFailedPatchList::readBack()
{
    QFETCH(Entry, entry);
    const Entry other{"client", "other", "other.1_patch_", sha512("other")};
    {
        FailedPatchList list(m_Dir->path());
        QVERIFY(list.add(other));
        QVERIFY(list.add(entry));
    }
    // What the next run's computation sees.
    FailedPatchList list(m_Dir->path());
    QCOMPARE(list.path(), m_Dir->filePath(FailedPatchList::fileName()));
    QVERIFY(list.load());
    QCOMPARE(list.entries().size(), 2);
    QVERIFY(list.contains(entry));
    QVERIFY(list.contains(other));
    const Entry& read = list.entries().at(1);
    QCOMPARE(read.section, entry.section);
    QCOMPARE(read.target, entry.target);
    QCOMPARE(read.name, entry.name);
    QCOMPARE(read.sha512, entry.sha512);
    // A patch line of the product ini names the same patch; the digest in either letter case.
    QVERIFY(list.contains(PatchEntry{entry.section, entry.name, entry.sha512.toUpper(), 1,
                                     entry.target, sha512("source"), 1}));
    // The same section, patch name and target with a different digest does not match, so a patch
    // rebuilt under the same name is not treated as failed.
    QVERIFY(!list.contains(PatchEntry{entry.section, entry.name, sha512("another"), 1,
                                      entry.target, sha512("source"), 1}));
}

// A missing file loads as an empty list, and load does not create it.
void TestFailedPatchList::missingFileIsEmpty()
{
    FailedPatchList list(m_Dir->path());
    QVERIFY(list.load());
    QVERIFY(list.entries().isEmpty());
    QVERIFY(!QFile::exists(list.path()));
}

// The second instance never loaded, yet its add finds the entry already in the file and writes no
// duplicate, even with the digest in upper case.
void TestFailedPatchList::recordedOnce()
{
    const Entry entry{"client", "t", "t.1_patch_", sha512("p")};
    FailedPatchList first(m_Dir->path());
    QVERIFY(first.add(entry));
    FailedPatchList second(m_Dir->path());
    Entry upper = entry;
    upper.sha512 = upper.sha512.toUpper();
    QVERIFY(second.add(upper));
    QVERIFY(second.load());
    QCOMPARE(second.entries().size(), 1);
}

void TestFailedPatchList::damagedLinesAreSkipped()
{
    const Entry entry{"client", "t", "t.1_patch_", sha512("p")};
    FailedPatchList list(m_Dir->path());
    QVERIFY(list.add(entry));
    // A line with a field missing and one cut off, around the good one.
    QVERIFY(writeFile(list.path(), "client t t.0_patch_\n" + readFile(list.path()) + "client t"));
    QVERIFY(list.load());
    QCOMPARE(list.entries().size(), 1);
    QVERIFY(list.contains(entry));
    // Adding writes the file anew, without the damaged lines.
    const Entry second{"client", "u", "u.1_patch_", sha512("q")};
    QVERIFY(list.add(second));
    // Two newlines means the rewritten file holds exactly the two good entries, each ending in a
    // line break.
    QCOMPARE(readFile(list.path()).count('\n'), 2);
}

void TestFailedPatchList::unwritableListChangesNothing()
{
    // A directory under the list's name: it can be neither read nor replaced.
    FailedPatchList list(m_Dir->path());
    QVERIFY(QDir().mkpath(list.path() + "/inside"));
    QVERIFY(!list.add(Entry{"client", "t", "t.1_patch_", sha512("p")}));
    QVERIFY(QFileInfo(list.path()).isDir());
    // The temporary directory is gone.
    FailedPatchList gone(m_Dir->filePath("no/such/dir"));
    QVERIFY(gone.load());
    QVERIFY(!gone.add(Entry{"client", "t", "t.1_patch_", sha512("p")}));
}

void TestFailedPatchList::rememberFailure_data()
{
    QTest::addColumn<QString>("patch");       // the entry's patch; empty: none
    QTest::addColumn<QString>("patchSha512"); // the digest its download was checked against
    QTest::addColumn<bool>("remembered");

    QTest::newRow("patch with its digest") << "lib/x.so.1_patch_" << QString(sha512("patch")) << true;
    QTest::newRow("patch without a digest: nothing known about it") << "lib/x.so.1_patch_" << QString() << false;
    QTest::newRow("entry without patch") << "" << QString() << false;
}

void TestFailedPatchList::rememberFailure()
{
    QFETCH(QString, patch);
    QFETCH(QString, patchSha512);
    QFETCH(bool, remembered);
    ReplaceEntry entry;
    entry.section = "client";
    entry.name = "lib/x.so._lzma2_";
    entry.sha512 = sha512("new");
    entry.target = "lib/x.so";
    entry.patch = patch;
    entry.patchSha512 = patchSha512;

    QCOMPARE(FailedPatchList::rememberFailure(m_Dir->path(), entry), remembered);

    FailedPatchList list(m_Dir->path());
    QVERIFY(list.load());
    // A patch that isn't remembered leaves no entry, so loading the list still gives an empty
    // result.
    if (!remembered) {
        QVERIFY(list.entries().isEmpty());
        return;
    }
    QCOMPARE(list.entries().size(), 1);
    QVERIFY(list.contains(Entry{"client", "lib/x.so", patch, patchSha512}));
}

QTEST_GUILESS_MAIN(TestFailedPatchList)
#include "tst_failedpatchlist.moc"
