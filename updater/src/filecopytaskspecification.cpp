#include "filecopytaskspecification.h"

#include "durablefiles.h"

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

bool FileCopyFunc::produce()
{
    qDebug() << "run" << m_Source << m_Target;
    // The copy takes the target's name only once it is complete and on disk: an installed
    // file is replaced whole or not at all, also by a power cut.
    const bool ok = DurableFiles::copyFile(m_Source, m_Target);
    if (ok)
        emit message(QObject::tr("Copied file '%1'").arg(m_Target));
    return ok;
}
