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

bool FileDeleteTaskSpecification::doOp()
{
    const QFileInfo info(m_Path);
    // QFileInfo::isDir() follows links: a link to a directory must lose only the link, never
    // what it points to (removeRecursively would empty the directory behind it).
    if (info.isSymLink()) {
        const bool toDir = info.isDir(); // asked before the link is gone
        if (QFile::remove(m_Path)) {
            if (toDir) {
                qDebug() << "Deleted directory" << m_Path << true;
                emit message(QObject::tr("Deleted directory '%1'").arg(m_Path));
            } else {
                qDebug() << "Deleted file" << m_Path << true;
                emit message(QObject::tr("Deleted file '%1'").arg(m_Path));
            }
            return true;
        }
    } else if (info.isDir()) {
        if (m_Recursive) {
            if (QDir(m_Path).removeRecursively()) {
                qDebug() << "Recursively deleted directory" << m_Path << true;
                emit message(QObject::tr("Recursively deleted directory '%1'").arg(m_Path));
                return true;
            }
        } else if (QDir().rmpath(m_Path)) {
            // Only an empty directory goes; parents that become empty go with it.
            qDebug() << "Deleted directory" << m_Path << true;
            emit message(QObject::tr("Deleted directory '%1'").arg(m_Path));
            return true;
        }
    } else if (QFile::remove(m_Path)) {
        qDebug() << "Deleted file" << m_Path << true;
        emit message(QObject::tr("Deleted file '%1'").arg(m_Path));
        return true;
    }

    if (!m_ReportFailure)
        return true;
    emit message(QObject::tr("Could not delete '%1'").arg(m_Path));
    return false;
}
