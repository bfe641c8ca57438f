#include "filecopytaskspecification.h"

#include <QDebug>
#include <QFile>

FileCopyTaskSpecification::FileCopyTaskSpecification(RollbackDataList* rollbackList,
                                                     const QString& source,
                                                     const QString& target, QObject* parent,
                                                     qreal weight)
    : SlowFileOpSpecification(QObject::tr("Could not copy '%1' to '%2'").arg(source, target),
                              rollbackList, source, target, parent, weight)
{
}

ASyncFunc* FileCopyTaskSpecification::createFunc()
{
    return new FileCopyFunc(m_Source, m_Target);
}

FileCopyFunc::FileCopyFunc(const QString& source, const QString& target)
    : SlowFileOpFunc(source, target)
{
}

bool FileCopyFunc::run()
{
    qDebug() << "run" << m_Source << m_Target;
    // Fails when the target exists: an installed file is never overwritten in place.
    const bool ok = QFile::copy(m_Source, m_Target);
    if (ok)
        emit message(QObject::tr("Copied file '%1'").arg(m_Target));
    return ok;
}
