#pragma once

#include "asynctaskspecification.h"

#include <QString>
#include <QtGlobal>

class RollbackDataList;

// The work of a single-file operation that produces m_Target from m_Source (and m_Extra, when
// the operation has a second input) on a pool thread.
class SlowFileOpFunc : public ASyncFunc
{
    Q_OBJECT

public:
    SlowFileOpFunc(const QString& source, const QString& target);
    SlowFileOpFunc(const QString& source, const QString& extra, const QString& target);

    // The size of the file it makes, when known (0 otherwise): what the work reserves from
    // the producers' memory budget follows from it.
    void setOutputSize(quint64 bytes) { m_OutputSize = bytes; }

    // produce(), once the memory it needs is free in the producers' budget; when it failed for
    // want of room, a message that says so: "could not patch" alone sends the user looking for
    // a broken download.
    bool run() final;

protected:
    // Writes m_Target; false on failure, with errno as the failed system call left it.
    virtual bool produce() = 0;
    // The peak memory of produce() per byte of output; 0 for work that streams.
    virtual quint64 memoryPerOutputByte() const { return 0; }

    const QString m_Source;
    const QString m_Extra;
    const QString m_Target;
    quint64 m_OutputSize = 0;
};

// A single-file operation run on a pool thread. On success the created target is journalled for
// rollback; on failure m_FailMessage is emitted and nothing is journalled (whatever the worker
// wrote before failing stays on disk).
class SlowFileOpSpecification : public ASyncTaskSpecification
{
    Q_OBJECT

public:
    // rollbackList may be null (nothing is journalled); it is not owned. failMessage is the
    // message emitted when the operation fails.
    SlowFileOpSpecification(const QString& failMessage, RollbackDataList* rollbackList,
                            const QString& source, const QString& target, QObject* parent,
                            qreal weight);
    SlowFileOpSpecification(const QString& failMessage, RollbackDataList* rollbackList,
                            const QString& source, const QString& extra, const QString& target,
                            QObject* parent, qreal weight);

    // The size of the target, when the work list knows it; see SlowFileOpFunc::setOutputSize.
    void setOutputSize(quint64 bytes) { m_OutputSize = bytes; }

protected:
    void runDone(bool res) override;

    RollbackDataList* m_RollbackList;
    QString m_Source;
    QString m_Extra;
    QString m_Target;
    QString m_FailMessage;
    quint64 m_OutputSize = 0;
};
