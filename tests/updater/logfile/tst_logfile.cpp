/*
 * Tests the update log: its file name and directory, the line format of the installed message
 * handler, whole lines under many threads, private permissions, refusal to write through planted
 * links or foreign files, and recovery after a full disk. initTestCase points TMPDIR at a private
 * temporary directory, opens the process log through logFile() and installs messageHandler. From
 * then on every qDebug, qInfo and qWarning lands in the file at m_Path, which readLines reads
 * back. All tests share that one file, so each checks only the lines at its end.
 */
#include "environmentguard.h"
#include "logfile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

class TestLogFile : public QObject
{
    Q_OBJECT

private:
    // Reads the whole log and splits it on line feeds; since each line ends with one, the last
    // element is empty and the newest line sits at size() - 2. Gives an empty list if the file
    // cannot be opened.
    QStringList readLines() const;

    QTemporaryDir m_Tmp;
    EnvironmentGuard m_Environment;
    QString m_Path;
    // Saved by initTestCase and reinstalled by cleanupTestCase.
    QtMessageHandler m_PreviousHandler = nullptr;

private slots:
    void initTestCase();
    void cleanupTestCase();
    void fileName();
    void levels_data();
    void levels();
    void debugStreamFormatting();
    void lineFeedStartsUnmarkedLine();
    void threadsDoNotInterleave();
    void directoryIsPrivate();
    void trapsAreNotWritten_data();
    void trapsAreNotWritten();
    void writesAgainOnceRoomIsBack();
};

QStringList TestLogFile::readLines() const
{
    QFile file(m_Path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
}

void TestLogFile::initTestCase()
{
    QVERIFY(m_Tmp.isValid());
    // Must be set before the first logFile() call, because the log directory is taken from TMPDIR,
    // as fileName checks.
    m_Environment.set("TMPDIR", m_Tmp.path().toUtf8());
    // Taken before the log opens, so the file's name carries this second, or the next one if the
    // clock ticks in between.
    const QDateTime before = QDateTime::currentDateTime();
    logFile();
    m_PreviousHandler = qInstallMessageHandler(messageHandler);

    const QDir dir(m_Tmp.path() + QStringLiteral("/velloran_update_log"));
    QVERIFY(dir.exists());
    const QStringList files = dir.entryList(QDir::Files);
    // One file only: the log is created once per process.
    QCOMPARE(files.size(), 1);
    m_Path = dir.absoluteFilePath(files.first());
    // The name carries the start time, to the second.
    QVERIFY(files.first() == logFileName(before) || files.first() == logFileName(before.addSecs(1)));
}

void TestLogFile::cleanupTestCase()
{
    qInstallMessageHandler(m_PreviousHandler);
}

void TestLogFile::fileName()
{
    const QDateTime start(QDate(2026, 12, 9), QTime(13, 9, 43));
    // Fields are zero padded, with dashes in the date, underscores in the time and a double
    // underscore between the parts.
    QCOMPARE(logFileName(start), QStringLiteral("update__2026-12-09__13_09_43.log"));
    QCOMPARE(logDirectoryPath(), m_Tmp.path() + QStringLiteral("/velloran_update_log/"));
}

void TestLogFile::levels_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("marker");
    QTest::newRow("debug") << int(QtDebugMsg) << "Debug";
    QTest::newRow("info") << int(QtInfoMsg) << "Info";
    QTest::newRow("warning") << int(QtWarningMsg) << "Warning";
    QTest::newRow("critical") << int(QtCriticalMsg) << "Critical";
}

void TestLogFile::levels()
{
    QFETCH(int, type);
    QFETCH(QString, marker);
    const QString text = QStringLiteral("level line ") + marker;
    // An empty message must still produce a line with stamp and marker.
    messageHandler(QtMsgType(type), QMessageLogContext(), text);
    messageHandler(QtMsgType(type), QMessageLogContext(), QString());

    // Every line is flushed at once, so the file holds it already.
    const QStringList lines = readLines();
    const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3}$"));
    const QString expectedTail = QStringLiteral("\t|\t") + marker + QStringLiteral("\t|\t");
    // The list ends in an empty element, so the text line is third from last and the empty-message
    // line second from last.
    const QString textLine = lines.at(lines.size() - 3);
    const QString emptyLine = lines.at(lines.size() - 2);
    QCOMPARE(lines.last(), QString());
    QVERIFY2(textLine.endsWith(expectedTail + text), qPrintable(textLine));
    // The stamp is everything before the first tab: date, time to the second, then milliseconds
    // after a colon, as in 2026-12-09 13:09:43:007.
    QVERIFY(stamp.match(textLine.left(textLine.indexOf(QLatin1Char('\t')))).hasMatch());
    QVERIFY2(emptyLine.endsWith(expectedTail), qPrintable(emptyLine)); // empty message: ends after the marker
}

void TestLogFile::debugStreamFormatting()
{
    qDebug() << "Remove old file:" << QStringLiteral("/opt/vlr/_old_update") << 42 << true;
    const QString line = readLines().at(readLines().size() - 2);
    // QDebug separates items with spaces, quotes the QString but not the C string, and prints the
    // int and bool plainly.
    QVERIFY2(line.endsWith(QStringLiteral("\t|\tDebug\t|\tRemove old file: \"/opt/vlr/_old_update\" 42 true")),
             qPrintable(line));
}

void TestLogFile::lineFeedStartsUnmarkedLine()
{
    // The text after an embedded line feed is written bare, with no stamp or marker.
    qWarning("first\nsecond");
    const QStringList lines = readLines();
    QVERIFY(lines.at(lines.size() - 3).endsWith(QStringLiteral("\t|\tWarning\t|\tfirst")));
    QCOMPARE(lines.at(lines.size() - 2), QStringLiteral("second"));
}

void TestLogFile::threadsDoNotInterleave()
{
    constexpr int threads = 6;
    constexpr int linesPerThread = 400;
    QThreadPool pool;
    pool.setMaxThreadCount(threads);
    for (int t = 0; t < threads; ++t) {
        // Six workers write 400 numbered lines each, 2400 in all, racing for the handler.
        pool.start([t] {
            for (int i = 0; i < linesPerThread; ++i)
                qDebug() << "worker" << t << "line" << i;
        });
    }
    pool.waitForDone();

    // A whole-line match proves no other thread's text was spliced into the line.
    const QRegularExpression pattern(QStringLiteral(
        "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3}\t\\|\tDebug\t\\|\tworker (\\d+) line (\\d+)$"));
    // next[t] is the index expected next from thread t: threads may alternate, but each thread's
    // own lines must keep their order.
    QVector<int> next(threads, 0);
    int matched = 0;
    for (const QString &line : readLines()) {
        // Skips lines from earlier tests in the shared log.
        if (!line.contains(QLatin1String("worker")))
            continue;
        const auto match = pattern.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        const int t = match.captured(1).toInt();
        QCOMPARE(match.captured(2).toInt(), next[t]); // each thread's lines in order
        ++next[t];
        ++matched;
    }
    // The count catches lines that were lost.
    QCOMPARE(matched, threads * linesPerThread);
}

void TestLogFile::directoryIsPrivate()
{
    struct stat info;
    // lstat inspects a link itself rather than its target.
    QCOMPARE(::lstat(QFile::encodeName(m_Tmp.path() + QStringLiteral("/velloran_update_log")).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0700));
    QCOMPARE(::lstat(QFile::encodeName(m_Path).constData(), &info), 0);
    // The file needs no particular mode, only no group or other bits.
    QCOMPARE(info.st_mode & 0077, mode_t(0));
}

// The log's name in the shared temp directory is known in advance: whatever another user put
// there must not be truncated or written through. The last row is the control: our own file of
// the same second is taken over, as a second start within one second does.
void TestLogFile::trapsAreNotWritten_data()
{
    QTest::addColumn<QString>("trap");
    QTest::addColumn<bool>("opens");
    QTest::newRow("link in place of the file") << QStringLiteral("file link") << false;
    QTest::newRow("link in place of the directory") << QStringLiteral("directory link") << false;
    QTest::newRow("second name of another file") << QStringLiteral("hard link") << false;
    QTest::newRow("file of another user") << QStringLiteral("foreign") << false;
    QTest::newRow("our own file") << QStringLiteral("own") << true;
}

void TestLogFile::trapsAreNotWritten()
{
    QFETCH(QString, trap);
    QFETCH(bool, opens);
    // Handing a file to another uid needs root.
    if (trap == QLatin1String("foreign") && ::geteuid() != 0)
        QSKIP("giving a file to another user needs root");
    // A fresh directory per row keeps the traps away from the process log.
    QTemporaryDir tmp;
    const QString logDir = tmp.path() + QStringLiteral("/velloran_update_log");
    const QString victimDir = tmp.path() + QStringLiteral("/victim");
    const QString victim = victimDir + QStringLiteral("/precious");
    QVERIFY(QDir().mkpath(victimDir));
    {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("precious");
    }
    if (trap == QLatin1String("directory link")) {
        QVERIFY(QFile::link(victimDir, logDir));
    } else {
        QVERIFY(QDir().mkpath(logDir));
        // Every name the log may take while the test runs.
        const QDateTime now = QDateTime::currentDateTime();
        // The log name depends on the second openLogFile runs in, so the trap is planted under
        // each name from now to four seconds on.
        for (int second = 0; second < 5; ++second) {
            const QString name = logDir + QLatin1Char('/') + logFileName(now.addSecs(second));
            if (trap == QLatin1String("file link")) {
                QVERIFY(QFile::link(victim, name));
            } else if (trap == QLatin1String("hard link")) {
                QCOMPARE(::link(QFile::encodeName(victim).constData(), QFile::encodeName(name).constData()), 0);
            } else {
                QFile file(name);
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write("precious");
                file.close();
                // Uid and gid 65534 serve as another user.
                if (trap == QLatin1String("foreign"))
                    QCOMPARE(::chown(QFile::encodeName(name).constData(), 65534, 65534), 0);
            }
        }
    }

    // A LogFile of its own, filled in by openLogFile, leaves the process log untouched.
    LogFile log;
    {
        // Scoped so TMPDIR points at the trap directory only while the log opens.
        const EnvironmentGuard tmpDir("TMPDIR", tmp.path().toUtf8());
        openLogFile(log);
    }
    QVERIFY(log.device);
    // A device exists even when opening is refused; only isOpen says whether it may be written.
    QCOMPARE(log.device->isOpen(), opens);
    // Written in every row, so a refused open must also keep this text out of the victim.
    log.stream << "written\n";
    log.stream.flush();
    // Detached first so the stream holds no pointer to the deleted device.
    log.stream.setDevice(nullptr);
    delete log.device;

    QFile file(victim);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("precious"));
    // No new file appeared beside the victim, as one created through the directory link would.
    QCOMPARE(QDir(victimDir).entryList(QDir::Files), QStringList{"precious"});
    if (opens) {
        QStringList written;
        // In the control row all five planted files hold "precious"; exactly one must have been
        // taken over, and holding only "written\n" shows it was truncated first.
        for (const QFileInfo &entry : QDir(logDir).entryInfoList(QDir::Files)) {
            QFile log(entry.filePath());
            QVERIFY(log.open(QIODevice::ReadOnly));
            if (log.readAll() != "precious")
                written << entry.fileName();
        }
        QCOMPARE(written.size(), 1);
        QFile log(logDir + QLatin1Char('/') + written.first());
        QVERIFY(log.open(QIODevice::ReadOnly));
        QCOMPARE(log.readAll(), QByteArray("written\n"));
    }
}

// Regression: once a line found the disk full, the log wrote nothing more, also after room came
// back: a run that failed on a full temp directory left no reason in its log. Runs last: it
// moves the process's log.
void TestLogFile::writesAgainOnceRoomIsBack()
{
    if (::geteuid() != 0)
        QSKIP("Mounting a small tmpfs needs root");
    QTemporaryDir small;
    const QByteArray dir = QFile::encodeName(small.path());
    // 64 KiB is small enough to fill with a single allocation.
    if (::mount("tmpfs", dir.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
        QSKIP("Cannot mount a tmpfs here");
    // Unmounts, detaching lazily, when the test returns, also after a failed check or skip.
    struct Unmount
    {
        QByteArray dir;
        ~Unmount() { ::umount2(dir.constData(), MNT_DETACH); }
    } unmount{dir};
    {
        const EnvironmentGuard tmpDir("TMPDIR", dir);
        // Moves the process-wide log onto the small tmpfs; this is why the test runs last.
        openLogFile(*logFile());
    }
    const QDir logDir(small.path() + QStringLiteral("/velloran_update_log"));
    QCOMPARE(logDir.entryList(QDir::Files).size(), 1);
    const QString path = logDir.absoluteFilePath(logDir.entryList(QDir::Files).first());

    const QString filler = small.path() + QStringLiteral("/filler");
    const int fd = ::open(QFile::encodeName(filler).constData(), O_WRONLY | O_CREAT, 0600);
    QVERIFY(fd >= 0);
    struct statvfs fs;
    // Reserves every block still free, f_bavail times f_frsize: 10 free blocks of 4096 bytes give
    // 40960 bytes.
    const bool filled = ::fstatvfs(fd, &fs) == 0 && ::posix_fallocate(fd, 0, off_t(fs.f_bavail * fs.f_frsize)) == 0;
    ::close(fd);
    QVERIFY(filled);
    // More than the log's last page holds.
    for (int i = 0; i < 200; ++i)
        qInfo() << "no room for line" << i;
    // The file stays within one page, so the lines written on the full disk did not land.
    QVERIFY(QFileInfo(path).size() <= 4096);
    QVERIFY(QFile::remove(filler));
    // Written only after the filler is gone; this line must reach the file.
    qInfo() << "room is back";

    QFile log(path);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    // On failure the last 200 bytes of the log are shown.
    QVERIFY2(text.contains("room is back"), text.right(200).constData());
}

QTEST_MAIN(TestLogFile)
#include "tst_logfile.moc"
