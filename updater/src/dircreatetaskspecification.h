#pragma once

#include "fastfileoptaskspecification.h"

#include <QString>

class RollbackDataList;

// Creates the directory m_Path together with its missing parents, outermost first, and
// journals one DIR_CREATE entry per directory it created. An existing directory succeeds and
// journals nothing.
class DirCreateTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT

public:
    // rollbackList may be null; it is not owned.
    DirCreateTaskSpecification(const QString& path, RollbackDataList* rollbackList,
                               QObject* parent, qreal weight);

protected:
    bool doOp() override;

private:
    bool createDir(const QString& path);
};
