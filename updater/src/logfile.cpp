#include "logfile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString s_LogTimestampFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss:zzz");

// Guards the creation of the log and every write: lines come from the GUI thread and from
// the thread pool, and one line must reach the file as a unit.
QMutex s_LogMutex;
LogFile *s_LogFile = nullptr;

LogFile *logFileLocked()
{
    if (!s_LogFile) {
        s_LogFile = new LogFile;
        openLogFile(*s_LogFile);
    }
    return s_LogFile;
}

const char *levelMarker(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "\t|\tDebug\t|\t";
    case QtWarningMsg:
        return "\t|\tWarning\t|\t";
    case QtCriticalMsg:
        return "\t|\tCritical\t|\t";
    case QtInfoMsg:
        return "\t|\tInfo\t|\t";
    case QtFatalMsg:
        return "\t|\tFatal\t|\t";
    }
    return nullptr;
}

// The log directory is shared by every user of the temp directory and the file name is
// predictable: another user could put a link there that makes us truncate and write a file of
// their choosing. So the directory we create is private, neither the directory nor the file is
// reached through a link, and only a plain file of our own with no other name is written.
int openLogDescriptor(const QString &directory, const QString &name)
{
    // Without a trailing separator: one would make the open follow a link in spite of
    // O_NOFOLLOW.
    const QByteArray dirPath = QFile::encodeName(QDir::cleanPath(directory));
    if (::mkdir(dirPath.constData(), 0700) != 0 && errno != EEXIST)
        return -1;
    const int dirFd = ::open(dirPath.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0)
        return -1;
    const int fd = ::openat(dirFd, QFile::encodeName(name).constData(),
                            O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    ::close(dirFd);
    if (fd < 0)
        return -1;
    struct stat info;
    // Truncated only once it is known to be ours: a second start within the same second
    // reuses the name of the first.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()
        || info.st_nlink != 1 || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

QString logDirectoryPath()
{
    return QDir::toNativeSeparators(QDir::tempPath() + QLatin1Char('/')
                                    + QStringLiteral("velloran_update_log") + QLatin1Char('/'));
}

QString logFileName(const QDateTime &startTime)
{
    QString stamp = startTime.toString(Qt::ISODate);
    stamp.replace(QLatin1Char(':'), QLatin1Char('_'));
    stamp.replace(QLatin1Char('T'), QStringLiteral("__"));
    return QStringLiteral("update__") + stamp + QStringLiteral(".log");
}

LogFile *logFile()
{
    QMutexLocker lock(&s_LogMutex);
    return logFileLocked();
}

void openLogFile(LogFile &log)
{
    const QString directory = logDirectoryPath();
    const QString name = logFileName(QDateTime::currentDateTime());
    auto *file = new QFile(directory + name);
    delete log.device;
    log.device = file;
    const int fd = openLogDescriptor(directory, name);
    if (fd >= 0 && !file->open(fd, QIODevice::WriteOnly | QIODevice::Text, QFileDevice::AutoCloseHandle))
        ::close(fd);
    log.stream.setDevice(file);
}

void closeLogFile()
{
    QMutexLocker lock(&s_LogMutex);
    LogFile *log = logFileLocked();
    if (log->device->isOpen())
        log->stream.flush();
    log->device->close();
}

void messageHandler(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    const char *marker = levelMarker(type);
    if (!marker)
        return;
    const QByteArray text = msg.toLocal8Bit() + '\n';

    QMutexLocker lock(&s_LogMutex);
    LogFile *log = logFileLocked();
    // A log that could not be opened loses its lines silently: writing to the closed device
    // would have the toolkit complain on the terminal about every line.
    if (log->device && log->device->isOpen()) {
        // One failed write (a full disk) would stop the stream for good: the lines written once
        // there is room again, such as why the run failed, must still reach the file.
        if (log->stream.status() != QTextStream::Ok)
            log->stream.resetStatus();
        log->stream << QDateTime::currentDateTime().toString(s_LogTimestampFormat) << marker << text;
        log->stream.flush();
    }
    if (type == QtFatalMsg)
        std::abort();
}
