#pragma once

#include "slowfileopspecification.h"

#include <QString>

class RollbackDataList;

// Unpacks an LZMA2 container file on a pool thread; on success the target is journalled as
// created.
class FileUnpackTaskSpecification_lzma2 : public SlowFileOpSpecification
{
    Q_OBJECT

public:
    // rollbackList may be null; it is not owned.
    FileUnpackTaskSpecification_lzma2(RollbackDataList* rollbackList, const QString& source,
                                      const QString& target, QObject* parent, qreal weight);

protected:
    ASyncFunc* createFunc() override;
};

// The work of FileUnpackTaskSpecification_lzma2.
class FileUnpackFunc_lzma2 : public SlowFileOpFunc
{
    Q_OBJECT

public:
    FileUnpackFunc_lzma2(const QString& source, const QString& target);

    // True when target has been written completely; on false it may be absent or partial.
    bool unpackFile(const QString& source, const QString& target);

protected:
    bool produce() override;
    quint64 memoryPerOutputByte() const override;
};
