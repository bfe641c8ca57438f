#include "filerenametaskspecification.h"

#include "durablefiles.h"
#include "rollback.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

FileRenameTaskSpecification::FileRenameTaskSpecification(const QString& from, const QString& to,
                                                         RollbackDataList* rollbackList,
                                                         QObject* parent, qreal weight)
    : FastFileOpTaskSpecification(to, rollbackList, parent, weight), m_From(from)
{
}

bool FileRenameTaskSpecification::doOp()
{
    const QFileInfo to(m_Path);
    QDir toDir = to.dir();
    // One level only and not journalled; a failure shows up as the failed rename below.
    if (!toDir.exists())
        toDir.mkdir(toDir.absolutePath());

    if (!QFile::rename(m_From, m_Path)) {
        emit message(QObject::tr("Could not rename '%1' to '%2'").arg(m_From, m_Path));
        return false;
    }
    // Both names must be on disk before anything is installed where the old one was.
    DurableFiles::syncParentDir(m_Path);
    DurableFiles::syncParentDir(m_From);
    addRollbackEntry(RollbackData(RollbackData::FILE_RENAME, m_From, m_Path));
    return true;
}
