#pragma once

// Waiting for "nothing more happens" without a wall-clock window: deliver what is pending for the
// calling (main) thread until a pass delivers nothing. A quiet window of some milliseconds is
// either too short on a loaded machine or wastes time everywhere else; the queue itself says
// when it is empty.
//
// This covers posted events and queued calls, timers that are due now, deferred deletes, and
// whatever they post in turn. It does not wait for other threads, processes or the network:
// wait for those with QTest::qWaitFor() and a condition.

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

namespace drainpostedevents_detail {

// Counts every event delivered to an object of the application's thread.
class DeliveryCounter : public QObject
{
public:
    bool eventFilter(QObject *, QEvent *) override
    {
        ++m_Delivered;
        return false;
    }

    quint64 m_Delivered = 0;
};

} // namespace drainpostedevents_detail

// Returns true once a pass delivered nothing; false when something kept the queue busy for
// maxPasses passes (an object that reposts itself for ever), so that a test fails instead of
// hanging. Call from the main thread, outside any slot that the drain could re-enter.
[[nodiscard]] inline bool drainPostedEvents(int maxPasses = 10000)
{
    Q_ASSERT(QThread::currentThread() == QCoreApplication::instance()->thread());
    drainpostedevents_detail::DeliveryCounter counter;
    QCoreApplication::instance()->installEventFilter(&counter);
    bool drained = false;
    for (int pass = 0; pass < maxPasses && !drained; ++pass) {
        const quint64 before = counter.m_Delivered;
        // Posted events, queued calls and due timers; deferred deletes are delivered only when
        // asked for explicitly outside an event loop.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        drained = counter.m_Delivered == before;
    }
    QCoreApplication::instance()->removeEventFilter(&counter);
    return drained;
}
