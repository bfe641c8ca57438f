#pragma once

#include <QMutex>
#include <QWaitCondition>
#include <QtGlobal>

// The memory that the producers of installed files (unpacking, patching) may hold at once.
// Each asks for what it will need before it starts and gives it back when it ends, so the
// pool's threads produce several small files side by side but a large one only beside what
// fits. A request larger than the whole budget is granted once nothing else is held: such a
// file is produced alone, never refused. Requests are granted in the order they came, so a
// large file is not passed over for ever by a stream of small ones.
class ProducerBudget
{
public:
    // What a granted request holds; gives it back when destroyed.
    class Grant
    {
    public:
        Grant(Grant&& other) noexcept;
        ~Grant();
        Grant(const Grant&) = delete;
        Grant& operator=(const Grant&) = delete;
        Grant& operator=(Grant&&) = delete;

        quint64 bytes() const { return m_Bytes; }

    private:
        friend class ProducerBudget;
        Grant(ProducerBudget* budget, quint64 bytes);

        ProducerBudget* m_Budget;
        quint64 m_Bytes;
    };

    explicit ProducerBudget(quint64 limit);
    ProducerBudget(const ProducerBudget&) = delete;
    ProducerBudget& operator=(const ProducerBudget&) = delete;

    // The process's budget: a quarter of the machine's memory, at least 128 MiB and at most
    // 512 MiB. The largest files of a client need about four times their size to unpack, and
    // two of them at once on a laptop would push it into swap.
    static ProducerBudget& shared();
    static quint64 defaultLimit(quint64 physicalMemory);

    // Blocks until bytes fit beside what is held (or nothing is held) and it is this request's
    // turn. A request of 0 bytes is granted at once.
    Grant reserve(quint64 bytes);

    quint64 limit() const { return m_Limit; }
    quint64 held() const;

private:
    void release(quint64 bytes);

    const quint64 m_Limit;
    mutable QMutex m_Mutex;
    QWaitCondition m_Changed;
    quint64 m_Held = 0;
    quint64 m_NextTicket = 0; // given to the next request that has to queue
    quint64 m_Serving = 0;    // the queued request whose turn it is
};
