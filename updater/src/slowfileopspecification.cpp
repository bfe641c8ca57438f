/*
 * Runs a single-file operation in two halves. SlowFileOpFunc::run does the work: it reserves
 * memory from the shared producer budget in proportion to the expected output size, calls the
 * subclass's produce(), and on failure turns the errno that produce() left into a lack-of-room
 * message. SlowFileOpSpecification::runDone then takes the result. On success it journals the
 * created target for rollback, and on failure it emits the fail message, before handing the result
 * to the base class.
 */
#include "slowfileopspecification.h"

#include "durablefiles.h"
#include "producerbudget.h"
#include "rollback.h"

#include <cerrno>
#include <cstdint>

SlowFileOpFunc::SlowFileOpFunc(const QString& source, const QString& target)
    : m_Source(source), m_Target(target)
{
}

SlowFileOpFunc::SlowFileOpFunc(const QString& source, const QString& extra, const QString& target)
    : m_Source(source), m_Extra(extra), m_Target(target)
{
}

bool SlowFileOpFunc::run()
{
    // Held until the file is written: the work's buffers are gone by then.
    const quint64 perByte = memoryPerOutputByte();
    // The multiplication saturates instead of wrapping. With perByte 3 and m_OutputSize above
    // UINT64_MAX / 3, need becomes UINT64_MAX. With perByte 0, the short-circuit skips the
    // division and need is 0.
    const quint64 need = perByte && m_OutputSize > UINT64_MAX / perByte ? UINT64_MAX
                                                                        : perByte * m_OutputSize;
    const ProducerBudget::Grant memory = ProducerBudget::shared().reserve(need);
    // Cleared so that a stale errno is not blamed on produce(). It is read at once because
    // lackOfRoom and emit may change it.
    errno = 0;
    const bool ok = produce();
    const int error = errno;
    if (!ok) {
        const QString noRoom = DurableFiles::lackOfRoom(m_Target, error);
        // An empty string means the failure was not for want of room, so nothing is emitted.
        if (!noRoom.isEmpty())
            emit message(noRoom);
    }
    return ok;
}

SlowFileOpSpecification::SlowFileOpSpecification(const QString& failMessage,
                                                 RollbackDataList* rollbackList,
                                                 const QString& source, const QString& target,
                                                 QObject* parent, qreal weight)
    : SlowFileOpSpecification(failMessage, rollbackList, source, QString(), target, parent,
                              weight)
{
}

SlowFileOpSpecification::SlowFileOpSpecification(const QString& failMessage,
                                                 RollbackDataList* rollbackList,
                                                 const QString& source, const QString& extra,
                                                 const QString& target, QObject* parent,
                                                 qreal weight)
    : ASyncTaskSpecification(parent, weight),
      m_RollbackList(rollbackList),
      m_Source(source),
      m_Extra(extra),
      m_Target(target),
      m_FailMessage(failMessage)
{
}

void SlowFileOpSpecification::runDone(bool res)
{
    // Only a success is journalled, and only when a list was given.
    if (res && m_RollbackList)
        m_RollbackList->append(RollbackData(RollbackData::FILE_CREATE, m_Target));
    if (!res)
        emit message(m_FailMessage);
    // The journal entry and the fail message are in place before the base class sees the result.
    ASyncTaskSpecification::runDone(res);
}
