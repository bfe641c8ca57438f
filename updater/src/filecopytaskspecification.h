#pragma once

#include "slowfileopspecification.h"

#include <QString>

class RollbackDataList;

// Copies a file on a pool thread. An existing regular file at the target is replaced in one
// rename once the copy is complete and on disk; anything else there (a directory, a link) is
// refused. On success the copy is journalled as created.
class FileCopyTaskSpecification : public SlowFileOpSpecification
{
    Q_OBJECT

public:
    // rollbackList may be null; it is not owned.
    FileCopyTaskSpecification(RollbackDataList* rollbackList, const QString& source,
                              const QString& target, QObject* parent, qreal weight);

protected:
    ASyncFunc* createFunc() override;
};

// The work of FileCopyTaskSpecification.
class FileCopyFunc : public SlowFileOpFunc
{
    Q_OBJECT

public:
    FileCopyFunc(const QString& source, const QString& target);

protected:
    bool produce() override;
};
