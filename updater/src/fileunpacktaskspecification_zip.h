#pragma once

#include "slowfileopspecification.h"

#include <QString>

class RollbackDataList;

// Unpacks a gzip file on a pool thread (plain data is copied through unchanged) into a file that
// replaces the target only once it is complete and on disk; on success the target is journalled
// as created, on failure the target is left as it was.
class FileUnpackTaskSpecification_zip : public SlowFileOpSpecification
{
    Q_OBJECT

public:
    // rollbackList may be null; it is not owned.
    FileUnpackTaskSpecification_zip(RollbackDataList* rollbackList, const QString& source,
                                    const QString& target, QObject* parent, qreal weight);

protected:
    ASyncFunc* createFunc() override;
};

// The work of FileUnpackTaskSpecification_zip.
class FileUnpackFunc_Zip : public SlowFileOpFunc
{
    Q_OBJECT

public:
    FileUnpackFunc_Zip(const QString& source, const QString& target);

protected:
    bool produce() override;
};
