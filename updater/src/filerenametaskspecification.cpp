#include "filerenametaskspecification.h"

FileRenameTaskSpecification::FileRenameTaskSpecification(const QString& from, const QString& to,
                                                         RollbackDataList* rollbackList,
                                                         QObject* parent, qreal weight)
    : FastFileOpTaskSpecification(to, rollbackList, parent, weight), m_From(from)
{
}

bool FileRenameTaskSpecification::doOp()
{
    // TODO: not implemented yet
    return false;
}
