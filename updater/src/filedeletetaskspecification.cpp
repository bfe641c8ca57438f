#include "filedeletetaskspecification.h"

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
    // TODO: not implemented yet
    return !m_ReportFailure;
}
