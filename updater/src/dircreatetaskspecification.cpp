#include "dircreatetaskspecification.h"

#include "durablefiles.h"
#include "rollback.h"

#include <QDir>
#include <QFileInfo>

DirCreateTaskSpecification::DirCreateTaskSpecification(const QString& path,
                                                       RollbackDataList* rollbackList,
                                                       QObject* parent, qreal weight)
    : FastFileOpTaskSpecification(path, rollbackList, parent, weight)
{
}

bool DirCreateTaskSpecification::doOp()
{
    return createDir(m_Path);
}

bool DirCreateTaskSpecification::createDir(const QString& path)
{
    // A trailing slash or a "." component would make the last component below come out wrong
    // (e.g. "a/b/" would create "a/b/b").
    const QString p = QDir::cleanPath(path);
    const QFileInfo info(p);
    if (info.exists()) {
        if (info.isDir())
            return true;
        emit message(
            QObject::tr("Could not create dir '%1' because it already exists and is not a dir")
                .arg(p));
        return false;
    }

    const QDir parent = info.dir();
    if (parent.path() == QLatin1String(".") || info.isRoot()) {
        emit message(QObject::tr("Could not create dir %1").arg(m_Path));
        return false;
    }
    if (!parent.exists() && !createDir(parent.path()))
        return false;

    if (!parent.mkdir(QDir(p).dirName())) {
        emit message(QObject::tr("unable to create dir %1").arg(p));
        return false;
    }
    // Files are installed below it next: its name must be on disk before theirs.
    DurableFiles::syncParentDir(p);
    addRollbackEntry(RollbackData(RollbackData::DIR_CREATE, p));
    return true;
}
