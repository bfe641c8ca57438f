#include "rollback.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMetaObject>
#include <QObject>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>

RollbackData::RollbackData(int op, const QString& from, const QString& to)
    : m_Path(to), m_FormerPath(from), m_Op(op)
{
    Q_ASSERT(op==FILE_RENAME || op==FILE_RESTORE);
}

RollbackData::RollbackData(int op, const QString& path) : m_Path(path), m_Op(op)
{
    Q_ASSERT(op==FILE_CREATE || op==DIR_CREATE);
}

namespace {

// Puts the kept copy's bytes and permission bits back at path, whatever lies there now (a
// partial or a new file, or a link, which is replaced, never written through). The kept copy
// takes path's place by rename, so that a run killed meanwhile leaves path either as it was or
// restored: removing path first and copying lost the file to a kill during the copy.
bool restoreFile(const QString& kept, const QString& path)
{
    const QFileInfo keptInfo(kept);
    if (!keptInfo.isFile())
        return false;
    const QFileInfo current(path);
    if (current.isDir() && !current.isSymLink())
        return false;
    const QByteArray target = QFile::encodeName(path);
    // The copy was kept for this moment only; on the same file system it simply moves back (a
    // link would move as a link, so its content is copied instead).
    if (!keptInfo.isSymLink()) {
        if (::rename(QFile::encodeName(kept).constData(), target.constData()) == 0)
            return true;
        if (errno != EXDEV)
            return false;
    }

    // Another file system: a complete copy beside path, renamed into place. Named like the
    // engine's own temporary files, which a later replacement of path clears away.
    QFile source(kept);
    QTemporaryFile copy(path + QStringLiteral(".velpatch-XXXXXXXX.tmp"));
    if (!source.open(QIODevice::ReadOnly) || !copy.open())
        return false;
    QByteArray block;
    do {
        block = source.read(1 << 20);
        if (block.isEmpty() && source.error() != QFileDevice::NoError)
            return false;
        if (copy.write(block) != block.size())
            return false;
    } while (!block.isEmpty());
    if (!copy.flush() || !copy.setPermissions(keptInfo.permissions()))
        return false;
    if (::rename(QFile::encodeName(copy.fileName()).constData(), target.constData()) != 0)
        return false;
    copy.setAutoRemove(false);
    return true;
}

} // namespace

bool RollbackData::rollback(QObject* reporter) const
{
    switch (m_Op) {
    case FILE_RENAME:
        if (QFile::rename(m_Path, m_FormerPath))
            return true;
        // The text names the rename being undone, in its original direction.
        message(reporter, QObject::tr("warning: rollback rename %1 to %2 failed")
                              .arg(m_FormerPath, m_Path));
        return false;
    case FILE_CREATE:
        if (QFile::remove(m_Path))
            return true;
        message(reporter, QObject::tr("warning: rollback create file %1 failed").arg(m_Path));
        return false;
    case FILE_RESTORE:
        if (restoreFile(m_FormerPath, m_Path))
            return true;
        message(reporter, QObject::tr("warning: rollback restore file %1 failed").arg(m_Path));
        return false;
    case DIR_CREATE: {
        // Cleaned, so that a trailing "/" still names the directory itself.
        const QFileInfo info(QDir::cleanPath(m_Path));
        if (info.dir().rmdir(info.fileName()))
            return true;
        message(reporter, QObject::tr("warning: rollback create dir %1 failed").arg(m_Path));
        return false;
    }
    }
    qWarning() << "RollbackData::rollback: unknown operation" << m_Op << m_Path;
    return false;
}

void RollbackData::message(QObject* reporter, QString text)
{
    if (!reporter)
        return;
    // Checked first so that a reporter without the signal gives our warning, not Qt's.
    if (reporter->metaObject()->indexOfMethod("message(QString)") < 0
        || !QMetaObject::invokeMethod(reporter, "message", Q_ARG(QString, text))) {
        qWarning() << "Warning: message signal was not found in RollbackData::message";
    }
}

bool RollbackDataList::rollback(QObject* reporter)
{
    // How many entries still in the journal restore each path.
    QHash<QString, int> pendingRestores;
    for (const RollbackData& entry : qAsConst(*this)) {
        if (entry.op() == RollbackData::FILE_RESTORE)
            ++pendingRestores[entry.path()];
    }
    bool complete = true;
    while (!isEmpty()) {
        const RollbackData entry = takeLast();
        if (entry.op() == RollbackData::FILE_RESTORE)
            --pendingRestores[entry.path()];
        // An overwritten file is put back by its (older) restore entry in one rename; deleting
        // the new file first would leave nothing there until then, for good if the run is
        // killed in between or the restore fails.
        if (entry.op() == RollbackData::FILE_CREATE && pendingRestores.value(entry.path()) > 0)
            continue;
        if (!entry.rollback(reporter))
            complete = false;
    }
    return complete;
}
