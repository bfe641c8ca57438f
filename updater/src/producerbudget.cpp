/*
 * Memory budget granted in arrival order. reserve takes a ticket under the mutex and waits on the
 * condition until that ticket is being served and its bytes fit. The returned Grant hands the
 * bytes back from its destructor through release, which wakes every waiter to check again.
 */
#include "producerbudget.h"

#include <QMutexLocker>

#include <algorithm>
#include <unistd.h>

namespace {

constexpr quint64 kMiB = 1024 * 1024;

quint64 physicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // Yields 0 when sysconf reports no value; defaultLimit then clamps 0 up to 128 MiB.
    return pages > 0 && pageSize > 0 ? quint64(pages) * quint64(pageSize) : 0;
}

} // namespace

ProducerBudget::Grant::Grant(ProducerBudget* budget, quint64 bytes)
    : m_Budget(budget), m_Bytes(bytes)
{
}

ProducerBudget::Grant::Grant(Grant&& other) noexcept
    : m_Budget(other.m_Budget), m_Bytes(other.m_Bytes)
{
    // The moved-from grant is emptied so that only one destructor releases the bytes.
    other.m_Budget = nullptr;
    other.m_Bytes = 0;
}

ProducerBudget::Grant::~Grant()
{
    if (m_Budget)
        m_Budget->release(m_Bytes);
}

ProducerBudget::ProducerBudget(quint64 limit) : m_Limit(limit) {}

quint64 ProducerBudget::defaultLimit(quint64 physicalMemory)
{
    // Example: 1 GiB gives 256 MiB, 8 GiB gives 2 GiB clamped to 512 MiB, and 256 MiB gives 64 MiB
    // raised to 128 MiB.
    return std::clamp(physicalMemory / 4, 128 * kMiB, 512 * kMiB);
}

ProducerBudget& ProducerBudget::shared()
{
    static ProducerBudget budget(defaultLimit(physicalMemory()));
    return budget;
}

ProducerBudget::Grant ProducerBudget::reserve(quint64 bytes)
{
    // Zero-byte requests take no ticket, so they never wait behind others.
    if (bytes == 0)
        return Grant(nullptr, 0);
    QMutexLocker lock(&m_Mutex);
    const quint64 ticket = m_NextTicket++;
    // min keeps the subtraction from underflowing while an oversized grant holds more than the
    // limit. Example: limit 512 MiB, held 700 MiB gives 0 free, so every request waits; with
    // nothing held, a 1 GiB request passes.
    while (ticket != m_Serving || (m_Held > 0 && bytes > m_Limit - std::min(m_Held, m_Limit)))
        m_Changed.wait(&m_Mutex);
    m_Held += bytes;
    ++m_Serving;
    // The next in line may fit beside this one.
    m_Changed.wakeAll();
    return Grant(this, bytes);
}

quint64 ProducerBudget::held() const
{
    QMutexLocker lock(&m_Mutex);
    return m_Held;
}

void ProducerBudget::release(quint64 bytes)
{
    QMutexLocker lock(&m_Mutex);
    m_Held -= bytes;
    m_Changed.wakeAll();
}
