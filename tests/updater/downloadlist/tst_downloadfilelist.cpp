// The download list: parallel downloads each followed by its digest check, subdirectories, the
// byte total of the statistics, and a failing file among many.
#include "downloadfilelisttaskspecification.h"
#include "downloadfiletaskspecification.h"
#include "downloadtaskspecification.h"
#include "downloadteststeps.h"
#include "drainpostedevents.h"
#include "filebytes.h"
#include "logcapture.h"
#include "testfileserver.h"
#include "testrelease.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Builds deterministic lowercase content so that each seed gives different bytes of the same size.
// For example, size 3 with seed 0 gives 'a', 'h', 'o' (0, 7, 14 mod 26). Qt::Uninitialized skips
// zero-filling because the loop overwrites every byte.
QByteArray pattern(int size, int seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char('a' + (i * 7 + seed + i / 251) % 26);
    return data;
}

// Ways the handler in failingFileFailsList spoils the reply for f0 while the other files are
// served normally.
enum class Fault { NOT_FOUND, SERVER_ERROR, RESET_MID_BODY, STALL, WRONG_CONTENT, SHORT_WITHOUT_LENGTH };

} // namespace

// Needed so QTest::addColumn<Fault> and QFETCH can carry the enum in data rows.
Q_DECLARE_METATYPE(Fault)

#define WAIT_FOR_END(task) QTRY_VERIFY_WITH_TIMEOUT((task).state() != TaskSpecification::RUNNING, 30000)

class tst_DownloadFileList : public QObject, protected ServedRelease
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void parallelDownloadsWaitForChecks_data();
    void parallelDownloadsWaitForChecks();
    void subdirectories_data();
    void subdirectories();
    void failingFileFailsList_data();
    void failingFileFailsList();
    void emptyListNeedsNothing();

private:
    // Publishes a file of the release and returns its work-list entry.
    DownloadEntry addFile(const QString &name, const QByteArray &data);
    // States of the file tasks owned directly by the list, in child order, so objects deeper in
    // the tree are not counted.
    QList<TaskSpecification::State> fileStates(const QObject &list) const;
    // Replies of the network access manager that still exist: requests under way, or about to be.
    int liveReplies() const { return m_Network->findChildren<QNetworkReply *>().count(); }

    // Removed in cleanup so a row that writes it cannot change the stream count of later tests.
    QString m_UpdaterSettings; // update.ini next to the program, read for streams()
};

void tst_DownloadFileList::initTestCase()
{
    m_UpdaterSettings = QCoreApplication::applicationDirPath() + QStringLiteral("/update.ini");
}

void tst_DownloadFileList::init()
{
    // Each test function starts with a fresh server, so requestedPaths() holds only that test's
    // requests.
    startServing();
}

void tst_DownloadFileList::cleanup()
{
    // The settings file goes first so the next test sees the default stream count.
    QFile::remove(m_UpdaterSettings);
    stopServing();
}

DownloadEntry tst_DownloadFileList::addFile(const QString &name, const QByteArray &data)
{
    const QString section = QStringLiteral("sec");
    if (!m_Release->writeFile(section + QLatin1Char('/') + name, data))
        qWarning() << m_Release->errorString();
    // The digest and size in the entry are what the list checks the downloaded file against. A
    // failed write only warns, and the test then fails on its later comparisons.
    return DownloadEntry{section, name, TestRelease::sha512(data), quint64(data.size())};
}

QList<TaskSpecification::State> tst_DownloadFileList::fileStates(const QObject &list) const
{
    QList<TaskSpecification::State> states;
    const auto files = list.findChildren<DownloadFileTaskSpecification *>(QString(), Qt::FindDirectChildrenOnly);
    for (const DownloadFileTaskSpecification *file : files)
        states << file->state();
    return states;
}

void tst_DownloadFileList::parallelDownloadsWaitForChecks_data()
{
    QTest::addColumn<int>("configuredStreams"); // 0: no setting

    QTest::newRow("default of six") << 0;
    QTest::newRow("two from update.ini") << 2;
}

void tst_DownloadFileList::parallelDownloadsWaitForChecks()
{
    QFETCH(int, configuredStreams);
    // Row 0 writes nothing, so the default comes from the absence of the file.
    if (configuredStreams > 0) {
        QFile settings(m_UpdaterSettings);
        QVERIFY(settings.open(QIODevice::WriteOnly));
        // The QFile closes at the end of this block, which flushes the setting before
        // readUpdaterSettings reads it.
        settings.write("[update]\nstreams=" + QByteArray::number(configuredStreams) + "\n");
    }
    Configuration config;
    QVERIFY(configure(config, 1, m_Temp->path()));
    config.readUpdaterSettings();
    const int streams = configuredStreams > 0 ? configuredStreams : 6;
    QCOMPARE(config.streams(), streams);

    QList<DownloadEntry> downloads;
    QList<QByteArray> contents;
    quint64 totalSize = 0;
    // Ten files of 3000 to 12000 bytes give a total of 10 × 3000 + 1000 × (0 + … + 9) = 75000
    // bytes.
    for (int i = 0; i < 10; ++i) {
        contents << pattern(3000 + 1000 * i, i);
        downloads << addFile(QStringLiteral("f%1.bin").arg(i), contents.last());
        totalSize += quint64(contents.last().size());
    }

    // emptyListNeedsNothing expects progress() of an empty list to equal this last argument.
    DownloadFileListTaskSpecification list(&downloads, m_Network.get(), &config, nullptr, 0.4);
    QSignalSpy messages(&list, &TaskSpecification::message);
    QSignalSpy ends(&list, &TaskSpecification::finished);
    int mostRunning = 0;
    // Each time a download announces its start, this samples how many file tasks are running, to
    // prove the limit is both reached and never exceeded.
    connect(&list, &TaskSpecification::message, this, [&](const QString &text) {
        if (text.startsWith(QLatin1String("Downloading sec/")) && !text.endsWith(QLatin1String(" finished")))
            mostRunning = qMax(mostRunning, int(fileStates(list).count(TaskSpecification::RUNNING)));
    });

    // While the digest checks cannot run, no file task finishes, and none may start beyond the
    // configured number although every started download has completed.
    PoolHold hold;
    // The hold is taken before execute so that no digest check can run from the first download on.
    list.execute();
    // The engine zeroes the values before every poll.
    qulonglong done = 0, total = 0, speed = 0;
    bool downloading = false;
    list.getDownloadStatus(done, total, speed, downloading);
    // The total comes from the sizes in the work list, so it is the full 75000 before any reply
    // has delivered data.
    QCOMPARE(total, totalSize); // before the first byte
    QCOMPARE(done, 0ull);

    const auto finishedDownloads = [&] {
        return texts(messages).filter(QRegularExpression(QStringLiteral("^Downloading sec/.* finished$"))).count();
    };
    // With checks held, exactly the first batch of downloads can finish: six in the default row,
    // two in the other.
    QTRY_COMPARE_WITH_TIMEOUT(finishedDownloads(), streams, 30000);
    // Whatever the ends of the downloads set off in this thread has happened now.
    QVERIFY(drainPostedEvents());
    // No reply is pending and no further request was made, so a finished download did not free its
    // slot early. Six tasks are running and four idle by default, or two and eight.
    QCOMPARE(liveReplies(), 0);
    QCOMPARE(m_Server->requestedPaths().count(), streams);
    QCOMPARE(fileStates(list).count(TaskSpecification::RUNNING), streams);
    QCOMPARE(fileStates(list).count(TaskSpecification::IDLE), 10 - streams);

    // Letting the checks run lets each finished file free a slot for an idle one until all ten are
    // done.
    hold.release();
    WAIT_FOR_END(list);
    QCOMPARE(list.state(), TaskSpecification::FINISHED);
    QCOMPARE(ends.count(), 1);
    // Equal to streams means the limit was reached and never exceeded during the whole run.
    QCOMPARE(mostRunning, streams);
    QCOMPARE(m_Server->requestedPaths().count(), 10);
    for (int i = 0; i < 10; ++i) {
        QVERIFY2(readAll(m_Temp->filePath(downloads.at(i).name)) == contents.at(i), qPrintable(downloads.at(i).name));
        // Each file was requested from the server under its own path.
        QVERIFY(m_Server->requestedPaths().contains(serverPath(QStringLiteral("sec/f%1.bin").arg(i))));
    }
    const auto files = list.findChildren<DownloadFileTaskSpecification *>(QString(), Qt::FindDirectChildrenOnly);
    QCOMPARE(files.count(), 10);
    // Ten files share the list's work equally, so each carries a weight of one tenth.
    for (const DownloadFileTaskSpecification *file : files)
        QVERIFY(qFuzzyCompare(file->weight(), 0.1));
    QCOMPARE(texts(messages).value(0), QStringLiteral("Downloading files"));
}

void tst_DownloadFileList::subdirectories_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("fileInTheWay"); // a plain file created in the temporary directory
    QTest::addColumn<QStringList>("created");  // relative directories logged as created
    QTest::addColumn<QString>("failsOn");      // relative directory that cannot be made

    // Two files share "a", so it must be created once, and "a/b" once more, while "top.bin" needs
    // no directory.
    QTest::newRow("shared and nested, top level needs none")
        << QStringList{"a/x.bin", "top.bin", "a/y.bin", "a/b/z.bin"} << QString()
        << QStringList{"a", "a/b"} << QString();
    // A plain file named "d" blocks the directory, so no directory is logged as created and the
    // list must fail on "d".
    QTest::newRow("a file where a directory must go")
        << QStringList{"top.bin", "d/x.bin"} << QStringLiteral("d") << QStringList{} << QStringLiteral("d");
}

void tst_DownloadFileList::subdirectories()
{
    QFETCH(QStringList, names);
    QFETCH(QString, fileInTheWay);
    QFETCH(QStringList, created);
    QFETCH(QString, failsOn);

    if (!fileInTheWay.isEmpty()) {
        // Opening for writing creates the empty file, which closes when the block ends.
        QFile file(m_Temp->filePath(fileInTheWay));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    Configuration config;
    QVERIFY(configure(config, 1, m_Temp->path()));
    QList<DownloadEntry> downloads;
    for (const QString &name : names)
        downloads << addFile(name, pattern(500, int(downloads.count())));

    // Messages are compared against the canonical form of the temporary path, so a symlinked
    // temporary location still matches.
    const QString canonical = QDir(m_Temp->path()).canonicalPath();
    LogCapture log;
    DownloadFileListTaskSpecification list(&downloads, m_Network.get(), &config, nullptr, 0.4);
    QSignalSpy messages(&list, &TaskSpecification::message);
    list.execute();
    // The failure is checked right after execute returns, without waiting, so the directory step
    // must fail inside execute and before any request.
    if (!failsOn.isEmpty()) {
        // Fails before any download.
        QCOMPARE(list.state(), TaskSpecification::FAILED);
        QCOMPARE(texts(messages), QStringList{QStringLiteral("Could not create dir %1/%2").arg(canonical, failsOn)});
        QVERIFY(drainPostedEvents());
        QCOMPARE(liveReplies(), 0);
        QVERIFY(m_Server->requestedPaths().isEmpty());
    } else {
        WAIT_FOR_END(list);
        QCOMPARE(list.state(), TaskSpecification::FINISHED);
        for (const QString &name : names)
            QVERIFY2(QFile::exists(m_Temp->filePath(name)), qPrintable(name));
    }
    QStringList expected;
    for (const QString &directory : created)
        expected << QStringLiteral("Created %1/%2 directory.").arg(canonical, directory);
    // Log lines starting with "Created " must match the expected directories exactly and in order,
    // so a directory created twice would show up here.
    QCOMPARE(log.startingWith(QStringLiteral("Created ")), expected);
}

void tst_DownloadFileList::failingFileFailsList_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("failure"); // %1: the local file

    // This message names the remote path, while the mismatch message takes the local file as %1.
    const QString unable = QStringLiteral("Unable to download sec/f0.bin");
    const QString mismatch = QStringLiteral("Signature check failed for %1");
    QTest::newRow("404") << Fault::NOT_FOUND << unable;
    QTest::newRow("500") << Fault::SERVER_ERROR << unable;
    QTest::newRow("connection reset mid-body") << Fault::RESET_MID_BODY << unable;
    QTest::newRow("stalls every attempt") << Fault::STALL << unable;
    QTest::newRow("other content of the right size") << Fault::WRONG_CONTENT << mismatch;
    // The list gives the size: a shorter body is a failed attempt, not a file to check.
    QTest::newRow("short body without length") << Fault::SHORT_WITHOUT_LENGTH << unable;
}

void tst_DownloadFileList::failingFileFailsList()
{
    QFETCH(Fault, fault);
    QFETCH(QString, failure);

    // f0 fails; f1 to f5 run alongside it and hang after a few bytes; f6 and f7 wait their turn.
    Configuration config;
    QVERIFY(configure(config, 1, m_Temp->path()));
    // Six streams are needed so f0 to f5 start together and f6 and f7 must wait.
    QCOMPARE(config.streams(), 6);
    QList<DownloadEntry> downloads;
    for (int i = 0; i < 8; ++i)
        downloads << addFile(QStringLiteral("f%1.bin").arg(i), pattern(20000, i));
    const int cut = 300;
    // The default handler serves the release directory; the wrapper below alters its replies per
    // path.
    const TestFileServer::Handler files = serveDirectory(m_Served->path(), "/files/");
    m_Server->setHandler([&](const QByteArray &path, int attempt) {
        TestFileServer::Reply reply = files(path, attempt);
        // f1 to f5 stop after 300 bytes and hang. f6 and f7 are served whole, but the test expects
        // them never to be requested.
        if (!path.endsWith("/f0.bin")) {
            if (!path.endsWith("/f6.bin") && !path.endsWith("/f7.bin"))
                reply.cutAt = cut;
            return reply;
        }
        switch (fault) {
        case Fault::NOT_FOUND: reply.status = 404; break;
        case Fault::SERVER_ERROR: reply.status = 500; break;
        // Unlike the plain cut used for STALL, the connection is reset after 300 bytes.
        case Fault::RESET_MID_BODY: reply.cutAt = cut; reply.cut = TestFileServer::Cut::RESET; break;
        case Fault::STALL: reply.cutAt = cut; break;
        // The size stays right, so only the digest check can catch it.
        case Fault::WRONG_CONTENT: reply.body = pattern(reply.body.size(), 99); break;
        // Without a length header, the 1000 missing bytes can only be detected against the size in
        // the work list.
        case Fault::SHORT_WITHOUT_LENGTH: reply.body.chop(1000); reply.contentLength = false; break;
        }
        return reply;
    });

    DownloadFileListTaskSpecification list(&downloads, m_Network.get(), &config, nullptr, 0.4);
    QSignalSpy messages(&list, &TaskSpecification::message);
    // A failed list is expected to emit canceled exactly once.
    QSignalSpy ends(&list, &TaskSpecification::canceled);
    list.execute();

    if (fault == Fault::STALL) {
        // Drive the statistics polls of f0's download alone, as the engine's timer would: every
        // sixteenth poll without data abandons an attempt.
        DownloadTaskSpecification *download = nullptr;
        // The download task is looked up recursively by remote path and retried until it exists.
        QTRY_VERIFY((download = [&]() -> DownloadTaskSpecification * {
            for (auto *task : list.findChildren<DownloadTaskSpecification *>()) {
                if (task->remotePath() == QLatin1String("sec/f0.bin"))
                    return task;
            }
            return nullptr;
        }()));
        // For each attempt, the loop waits until the part file holds the 300 served bytes, so the
        // polls that follow see no new data, then polls TIMEOUT_POLLS + 1 times.
        for (int attempt = 0; attempt < DownloadTaskSpecification::MAX_ATTEMPTS; ++attempt) {
            QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(download->partFile()).size(), qint64(cut), 30000);
            for (int poll = 0; poll <= DownloadTaskSpecification::TIMEOUT_POLLS; ++poll) {
                qulonglong done = 0, total = 0, speed = 0;
                bool downloading = false;
                download->getDownloadStatus(done, total, speed, downloading);
            }
        }
    }
    WAIT_FOR_END(list);

    QCOMPARE(list.state(), TaskSpecification::FAILED);
    QVERIFY(drainPostedEvents());
    QCOMPARE(ends.count(), 1);
    const QStringList lines = texts(messages);
    QVERIFY2(lines.contains(failure.arg(m_Temp->filePath("f0.bin"))), qPrintable(lines.join(QLatin1Char('\n'))));
    // The order of the aborts is not fixed, so the lines are sorted. Only f1 to f5 must be
    // aborted: f0 failed by itself, and f6 and f7 never started.
    QStringList aborted = lines.filter(QStringLiteral("Abort downloading"));
    aborted.sort();
    QCOMPARE(aborted, (QStringList{"Abort downloading sec/f1.bin", "Abort downloading sec/f2.bin",
                                   "Abort downloading sec/f3.bin", "Abort downloading sec/f4.bin",
                                   "Abort downloading sec/f5.bin"}));
    // The failure must stop the list before a freed slot starts a waiting file.
    QVERIFY(!m_Server->requestedPaths().contains(serverPath(QStringLiteral("sec/f6.bin"))));
    QVERIFY(!m_Server->requestedPaths().contains(serverPath(QStringLiteral("sec/f7.bin"))));
    // Nothing half-written or unverified is left for the next run to find.
    QCOMPARE(QDir(m_Temp->path()).entryList(QDir::Files | QDir::Hidden), QStringList{});
}

// An empty list must finish inside execute with one message, its progress at the given value, and
// no request made.
void tst_DownloadFileList::emptyListNeedsNothing()
{
    Configuration config;
    QVERIFY(configure(config, 1, m_Temp->path()));
    QList<DownloadEntry> downloads;
    DownloadFileListTaskSpecification list(&downloads, m_Network.get(), &config, nullptr, 0.4);
    QSignalSpy messages(&list, &TaskSpecification::message);
    QSignalSpy ends(&list, &TaskSpecification::finished);
    list.execute();
    QCOMPARE(list.state(), TaskSpecification::FINISHED);
    QCOMPARE(ends.count(), 1);
    QCOMPARE(list.progress(), 0.4);
    QCOMPARE(texts(messages), QStringList{QStringLiteral("No downloads needed")});
    QVERIFY(drainPostedEvents());
    QCOMPARE(liveReplies(), 0);
    QVERIFY(m_Server->requestedPaths().isEmpty());
}

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(tst_DownloadFileList)

#include "tst_downloadfilelist.moc"
