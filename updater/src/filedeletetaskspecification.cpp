#include "filedeletetaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

FileDeleteTaskSpecification::FileDeleteTaskSpecification(bool reportFailure, const QString& path,
                                                         bool recursive, QObject* parent,
                                                         qreal weight)
    : FastFileOpTaskSpecification(path, nullptr, parent, weight),
      m_ReportFailure(reportFailure),
      m_Recursive(recursive)
{
}

FileDeleteTaskSpecification::Removed FileDeleteTaskSpecification::removePath(const QString& path,
                                                                            bool recursive)
{
    const QFileInfo info(path);
    // QFileInfo::isDir() follows links: a link to a directory must lose only the link, never
    // what it points to (removeRecursively would empty the directory behind it).
    if (info.isSymLink()) {
        const bool toDir = info.isDir(); // asked before the link is gone
        if (QFile::remove(path))
            return toDir ? Removed::DIRECTORY : Removed::FILE;
    } else if (info.isDir()) {
        if (recursive) {
            if (QDir(path).removeRecursively())
                return Removed::DIRECTORY_TREE;
        } else if (QDir().rmpath(path)) {
            // Only an empty directory goes; parents that become empty go with it.
            return Removed::DIRECTORY;
        }
    } else if (QFile::remove(path)) {
        return Removed::FILE;
    }
    return Removed::NOTHING;
}

bool FileDeleteTaskSpecification::doOp()
{
    switch (removePath(m_Path, m_Recursive)) {
    case Removed::FILE:
        qDebug() << "Deleted file" << m_Path << true;
        emit message(QObject::tr("Deleted file '%1'").arg(m_Path));
        return true;
    case Removed::DIRECTORY:
        qDebug() << "Deleted directory" << m_Path << true;
        emit message(QObject::tr("Deleted directory '%1'").arg(m_Path));
        return true;
    case Removed::DIRECTORY_TREE:
        qDebug() << "Recursively deleted directory" << m_Path << true;
        emit message(QObject::tr("Recursively deleted directory '%1'").arg(m_Path));
        return true;
    case Removed::NOTHING:
        break;
    }
    if (!m_ReportFailure)
        return true;
    emit message(QObject::tr("Could not delete '%1'").arg(m_Path));
    return false;
}
