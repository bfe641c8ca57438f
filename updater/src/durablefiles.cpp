#include "durablefiles.h"

#include <velpatch/atomic_file.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QStorageInfo>

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace DurableFiles {

namespace {

QByteArray nativePath(const QString& path)
{
    return QFile::encodeName(path);
}

// Streams source into the open writer.
bool copyInto(const QString& source, velpatch::AtomicFileWriter& writer)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    QByteArray block;
    for (;;) {
        block = in.read(1 << 20);
        if (block.isEmpty())
            return in.error() == QFileDevice::NoError;
        if (!writer.Write(block.constData(), size_t(block.size())))
            return false;
    }
}

// A complete copy of source with the permission bits mode, replacing target by rename once it
// is on disk. The bits are set before the rename, so the new name never shows other ones.
bool copyWithMode(const QString& source, const QString& target, mode_t mode)
{
    velpatch::AtomicFileWriter writer(velpatch::FileDurability::SYNCED);
    if (!writer.Open(nativePath(target).constData()))
        return false;
    if (::chmod(writer.temporary_path().c_str(), mode & 07777) != 0 || !copyInto(source, writer)) {
        const int error = errno;
        writer.Discard();
        errno = error;
        return false;
    }
    return writer.Commit();
}

mode_t modeOf(const QString& path, bool* ok)
{
    struct stat info;
    *ok = ::stat(nativePath(path).constData(), &info) == 0;
    return *ok ? info.st_mode : 0;
}

} // namespace

bool syncPath(const QString& path)
{
    return velpatch::SyncPath(nativePath(path).constData());
}

bool syncParentDir(const QString& path)
{
    return velpatch::SyncParentDirectory(nativePath(QDir::cleanPath(path)).constData());
}

bool makeDirs(const QString& path, QStringList* created)
{
    const QString clean = QDir::cleanPath(path);
    const QFileInfo info(clean);
    if (info.isDir())
        return true;
    if (info.exists() || info.isSymLink()) {
        errno = ENOTDIR;
        return false;
    }
    const QString parent = info.path();
    if (parent == clean || !makeDirs(parent, created))
        return false;
    if (::mkdir(nativePath(clean).constData(), 0777) != 0 && errno != EEXIST)
        return false;
    if (!syncParentDir(clean))
        return false;
    if (created)
        created->append(clean);
    return true;
}

bool keepFile(const QString& path, const QString& kept)
{
    if (!makeDirs(QFileInfo(kept).path()))
        return false;
    if (::link(nativePath(path).constData(), nativePath(kept).constData()) != 0) {
        // File systems without hard links (or a kept directory on another one) get a copy.
        if (errno != EPERM && errno != EXDEV && errno != EMLINK && errno != ENOTSUP
            && errno != EOPNOTSUPP)
            return false;
        qDebug() << "No hard link for" << path << "- keeping a copy";
        bool ok = false;
        const mode_t mode = modeOf(path, &ok);
        if (!ok || QFileInfo(path).isSymLink() || !copyWithMode(path, kept, mode))
            return false;
    }
    return syncParentDir(kept);
}

bool restoreFile(const QString& kept, const QString& path)
{
    const QFileInfo keptInfo(kept);
    if (!keptInfo.exists() && !keptInfo.isSymLink()) {
        errno = ENOENT;
        return false;
    }
    const QFileInfo current(path);
    if (current.isDir() && !current.isSymLink()) {
        errno = EISDIR;
        return false;
    }
    // Still two names of one file (nothing replaced it yet): rename() would do nothing and leave
    // both, so the second name simply goes.
    struct stat keptStat;
    struct stat pathStat;
    if (::lstat(nativePath(kept).constData(), &keptStat) == 0
        && ::lstat(nativePath(path).constData(), &pathStat) == 0
        && keptStat.st_dev == pathStat.st_dev && keptStat.st_ino == pathStat.st_ino)
        return ::unlink(nativePath(kept).constData()) == 0 && syncParentDir(kept);
    if (::rename(nativePath(kept).constData(), nativePath(path).constData()) == 0)
        return syncParentDir(path) && syncParentDir(kept);
    if (errno != EXDEV || keptInfo.isSymLink())
        return false;
    bool ok = false;
    const mode_t mode = modeOf(kept, &ok);
    return ok && copyWithMode(kept, path, mode);
}

bool copyFile(const QString& source, const QString& target)
{
    // As a plain copy does: a new file gets the source's bits, a replaced one keeps its own.
    bool ok = false;
    const QFileInfo existing(target);
    const mode_t mode = modeOf(existing.isFile() && !existing.isSymLink() ? target : source, &ok);
    return ok && copyWithMode(source, target, mode);
}

QString lackOfRoom(const QString& path, int error, qint64 needed)
{
    const QString dir = QFileInfo(path).absolutePath();
    const bool full = error == ENOSPC || error == EDQUOT
        || (needed > 0 && QStorageInfo(dir).bytesAvailable() < needed);
    return full ? QObject::tr("There is not enough free space in %1").arg(QDir::toNativeSeparators(dir))
                : QString();
}

void removeWriterLeftovers(const QString& path)
{
    const QFileInfo destination(path);
    const QString prefix = destination.fileName() + QStringLiteral(".velpatch-");
    const QString suffix = QStringLiteral(".tmp");
    constexpr int uniquePartLength = 8;
    // Compared as text, not as a name filter: an installed name may hold wildcard characters.
    const QFileInfoList candidates =
        destination.absoluteDir().entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& leftover : candidates) {
        const QString name = leftover.fileName();
        if (name.size() != prefix.size() + uniquePartLength + suffix.size()
            || !name.startsWith(prefix) || !name.endsWith(suffix) || leftover.isSymLink())
            continue;
        const bool removed = QFile::remove(leftover.absoluteFilePath());
        qDebug() << "Removing leftover" << leftover.absoluteFilePath() << removed;
    }
}

} // namespace DurableFiles
