/*
 * Tests composed tasks, which run their subtasks with at most the number given as the first
 * constructor argument running at once. A composed task sums its subtasks' weighted progress and
 * forwards their errors. It announces a failure to running siblings through
 * handleOtherTaskCancelled and decides its own end from its subtasks' states. FakeComposedTask
 * records each start in m_StartLog and counts its subtasks-done calls, and FakeTask is driven by
 * hand through finish, fail, report and configured reactions. Subtask starts are posted to the
 * event loop, so tests wait with qWaitFor and drain posted events to prove that nothing further
 * happens.
 */
#include "drainpostedevents.h"
#include "logcapture.h"
#include "taskdoubles.h"

#include <QSignalSpy>
#include <QThreadPool>
#include <QtTest>

#include <memory>

using State = TaskSpecification::State;

class TestComposedTask : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void taskPointerTravelsQueued();
    void emptyFinishesAtOnce();
    void progressIsWeightedSum();
    void boundedParallelism();
    void subtaskEndingInsideExecuteStartsNextFromLoop();
    void sequentialFailureStopsTheRest();
    void parallelFailureTellsSiblingOnce();
    void announcementEndingSiblingInsideHandler();
    void announcementTravelsDownOnce();
    void handleOtherTaskCancelledIgnoresSelfAndIdle();
    void cancelDuringWorker();
    void userCancelOfParallelSubtasksIsCanceled();
    void verdict_data();
    void verdict();
    void downloadStatusAggregation();
    void resetAllowsAnotherRun();
    void staleStartAfterResetIsIgnored();
    void releasedSubtasksAreDisconnected();
    void deletedWhileWorkerRuns();

private:
    // Runs the event loop until the task has ended.
    static bool waitEnded(const TaskSpecification& task)
    {
        return QTest::qWaitFor([&] { return task.state() >= TaskSpecification::FINISHED; });
    }
};

void TestComposedTask::cleanup()
{
    // Waits for all pool workers so a gated worker never outlives its test.
    QThreadPool::globalInstance()->waitForDone();
}

// Receives a task pointer through a queued, name-based connection, which needs the pointer
// type registered by name.
class TaskReceiver : public QObject
{
    Q_OBJECT

public slots:
    // Stores the pointer exactly as delivered, so the test can compare it with the sender.
    void take(TaskSpecification* task) { m_Received = task; }

public:
    TaskSpecification* m_Received = nullptr;
};

void TestComposedTask::taskPointerTravelsQueued()
{
    FakeTask task("t", nullptr, nullptr, 1.0);
    TaskReceiver receiver;
    QVERIFY(connect(&task, SIGNAL(finished(TaskSpecification*)), &receiver,
                    SLOT(take(TaskSpecification*)), Qt::QueuedConnection));
    task.execute();
    task.finish();
    // The pointer arrives only once the event loop delivers the queued call, and it must arrive
    // unchanged.
    QVERIFY(QTest::qWaitFor([&] { return receiver.m_Received != nullptr; }));
    QCOMPARE(receiver.m_Received, &task);
}

void TestComposedTask::emptyFinishesAtOnce()
{
    // With no subtasks, the task ends inside execute at its full weight of 0.7, and processEvents
    // shows that no second done call was queued.
    FakeComposedTask task(1, nullptr, 0.7);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    task.execute();
    QCOMPARE(finished.count(), 1); // synchronously, without the event loop
    QCOMPARE(canceled.count(), 0);
    QCOMPARE(task.state(), TaskSpecification::FINISHED);
    QCOMPARE(task.progress(), 0.7);
    QCOMPARE(task.m_SubtasksDoneCalls, 1);
    QCoreApplication::processEvents();
    QCOMPARE(task.m_SubtasksDoneCalls, 1);
}

void TestComposedTask::progressIsWeightedSum()
{
    // Parent weight 0.5, subtask weights 0.2 and 0.6: a at 0.5 gives 0.1, so the parent reports
    // 0.5 * 0.1 = 0.05, and once b is done it is 0.5 * (0.1 + 0.6) = 0.35. The subtask weights add
    // to only 0.8, yet the parent still ends at its full 0.5.
    FakeComposedTask task(2, nullptr, 0.5);
    FakeTask* a = task.addFake("a", 0.2);
    FakeTask* b = task.addFake("b", 0.6);
    QSignalSpy progress(&task, &TaskSpecification::updateProgress);
    task.execute();
    QVERIFY(QTest::qWaitFor([&] { return task.m_StartLog.size() == 2; }));

    a->report(0.5); // a: 0.1 of its 0.2
    QCOMPARE(a->progress(), 0.1);
    QVERIFY(qFuzzyCompare(task.progress(), 0.5 * 0.1));
    QVERIFY(qFuzzyCompare(progress.last().at(0).toDouble(), 0.05));
    b->report(1.0);
    QVERIFY(qFuzzyCompare(task.progress(), 0.5 * (0.1 + 0.6)));

    a->finish();
    b->finish();
    QVERIFY(waitEnded(task));
    QCOMPARE(task.state(), TaskSpecification::FINISHED);
    QCOMPARE(task.progress(), 0.5);
    QCOMPARE(progress.last().at(0).toDouble(), 0.5);
}

void TestComposedTask::boundedParallelism()
{
    FakeComposedTask task(2, nullptr, 1.0);
    QList<FakeTask*> subtasks;
    for (const char* name : {"a", "b", "c", "d", "e"})
        subtasks.append(task.addFake(name));
    QSignalSpy finished(&task, &TaskSpecification::finished);

    task.execute();
    // Nothing starts inside execute, because every start is posted.
    QVERIFY(task.m_StartLog.isEmpty()); // starts come from the event loop
    QVERIFY(QTest::qWaitFor([&] { return task.m_StartLog.size() == 2; }));
    // The extra pass shows that no third start slips through while two subtasks run.
    QCoreApplication::processEvents();
    QCOMPARE(task.m_StartLog, QStringList({"a", "b"}));

    // Each ended subtask makes room for exactly one more, in order.
    const QList<QStringList> expected = {
        {"a", "b", "c"}, {"a", "b", "c", "d"}, {"a", "b", "c", "d", "e"}};
    for (int i = 0; i < 3; ++i) {
        subtasks[i]->finish();
        QVERIFY(QTest::qWaitFor([&] { return task.m_StartLog.size() == 3 + i; }));
        QCoreApplication::processEvents();
        QCOMPARE(task.m_StartLog, expected[i]);
        QCOMPARE(task.m_SubtasksDoneCalls, 0);
    }
    // With only e still running, no done call may happen yet.
    subtasks[3]->finish();
    QCoreApplication::processEvents();
    QCOMPARE(task.m_SubtasksDoneCalls, 0);
    subtasks[4]->finish();
    QVERIFY(waitEnded(task));
    QCoreApplication::processEvents();
    QCOMPARE(task.m_SubtasksDoneCalls, 1);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(task.state(), TaskSpecification::FINISHED);
}

void TestComposedTask::subtaskEndingInsideExecuteStartsNextFromLoop()
{
    FakeComposedTask task(1, nullptr, 1.0);
    FakeTask* a = task.addFake("a");
    FakeTask* b = task.addFake("b");
    // Both subtasks end inside their own execute. bWhenAEnded starts as RUNNING, so reading IDLE
    // proves the handler ran before b had been started.
    a->m_OnExecute = b->m_OnExecute = FakeTask::Reaction::FINISH;
    // Connected after the parent's own connection, so it runs after the parent saw a's end.
    State bWhenAEnded = TaskSpecification::RUNNING;
    connect(a, &TaskSpecification::finished, this, [&] { bWhenAEnded = b->state(); });

    task.execute();
    QVERIFY(waitEnded(task));
    // b was still IDLE when a's end was handled, so the next start comes later from the event
    // loop, not from inside the signal.
    QCOMPARE(bWhenAEnded, TaskSpecification::IDLE);
    QCOMPARE(task.m_StartLog, QStringList({"a", "b"}));
    QCOMPARE(task.state(), TaskSpecification::FINISHED);
}

void TestComposedTask::sequentialFailureStopsTheRest()
{
    FakeComposedTask task(1, nullptr, 1.0);
    FakeTask* a = task.addFake("a");
    FakeTask* b = task.addFake("b");
    FakeTask* c = task.addFake("c");
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    QSignalSpy errors(&task, &TaskSpecification::error);

    task.execute();
    QVERIFY(QTest::qWaitFor([&] { return a->state() == TaskSpecification::RUNNING; }));
    a->finish();
    QVERIFY(QTest::qWaitFor([&] { return b->state() == TaskSpecification::RUNNING; }));
    b->fail();
    QVERIFY(waitEnded(task));
    QVERIFY(drainPostedEvents()); // a wrongly queued start would happen now

    QCOMPARE(task.state(), TaskSpecification::FAILED);
    // The parent ends FAILED once, c never starts, and b's error is forwarded exactly once with
    // its text unchanged.
    QCOMPARE(canceled.count(), 1);
    QCOMPARE(c->state(), TaskSpecification::IDLE);
    QCOMPARE(task.m_StartLog, QStringList({"a", "b"}));
    QCOMPARE(errors.count(), 1); // forwarded unchanged
    QCOMPARE(errors.at(0).at(0).toString(), QString("b failed"));
    QCOMPARE(task.m_SubtasksDoneCalls, 1);
}

void TestComposedTask::parallelFailureTellsSiblingOnce()
{
    FakeComposedTask task(2, nullptr, 1.0);
    FakeTask* a = task.addFake("a");
    FakeTask* b = task.addFake("b");
    FakeTask* c = task.addFake("c");
    QSignalSpy canceled(&task, &TaskSpecification::canceled);

    task.execute();
    QVERIFY(QTest::qWaitFor([&] { return task.m_StartLog.size() == 2; }));
    // a's failure is announced to b synchronously inside a->fail(). The parent keeps RUNNING until
    // b ends, and it starts nothing new.
    a->fail();
    QCOMPARE(b->m_Announcements, 1);
    QCOMPARE(a->m_Announcements, 0); // the failed task itself is skipped
    QVERIFY(drainPostedEvents());
    QCOMPARE(task.state(), TaskSpecification::RUNNING); // b still runs
    QCOMPARE(canceled.count(), 0);
    QCOMPARE(c->state(), TaskSpecification::IDLE);

    b->finish();
    QVERIFY(waitEnded(task));
    QVERIFY(drainPostedEvents());
    QCOMPARE(task.state(), TaskSpecification::FAILED);
    QCOMPARE(canceled.count(), 1);
    // b's own later end triggers no second announcement.
    QCOMPARE(b->m_Announcements, 1);
    QCOMPARE(c->state(), TaskSpecification::IDLE);
    QCOMPARE(task.m_SubtasksDoneCalls, 1);
}

// A sibling that ends inside its announcement handler (as an aborted download does) re-enters
// the parent while the parent is still handling the first failure.
void TestComposedTask::announcementEndingSiblingInsideHandler()
{
    FakeComposedTask task(2, nullptr, 1.0);
    FakeTask* a = task.addFake("a");
    FakeTask* b = task.addFake("b");
    b->m_OnAnnouncement = FakeTask::Reaction::FAIL;
    QSignalSpy canceled(&task, &TaskSpecification::canceled);

    task.execute();
    QVERIFY(QTest::qWaitFor([&] { return task.m_StartLog.size() == 2; }));
    // b fails inside its announcement handler and re-enters the parent, yet the parent ends
    // exactly once: one canceled and one done call, before and after draining.
    a->fail();
    QCOMPARE(b->state(), TaskSpecification::FAILED);
    QCOMPARE(task.state(), TaskSpecification::FAILED);
    QCOMPARE(canceled.count(), 1);
    QCOMPARE(task.m_SubtasksDoneCalls, 1);
    QVERIFY(drainPostedEvents());
    QCOMPARE(canceled.count(), 1);
    QCOMPARE(task.m_SubtasksDoneCalls, 1);
}

void TestComposedTask::announcementTravelsDownOnce()
{
    FakeComposedTask root(2, nullptr, 1.0);
    FakeTask* a = root.addFake("a");
    // inner becomes root's second subtask, so with a parallelism of 2 it runs beside a.
    auto* inner = new FakeComposedTask(1, &root, 1.0);
    FakeTask* leaf = inner->addFake("leaf");
    root.add(inner);

    root.execute();
    QVERIFY(QTest::qWaitFor([&] { return leaf->state() == TaskSpecification::RUNNING; }));
    a->fail();
    // a's failure reaches leaf through inner exactly once, and leaf's count is still 1 after root
    // ends.
    QCOMPARE(leaf->m_Announcements, 1);
    QCOMPARE(inner->state(), TaskSpecification::RUNNING); // ends only when its subtask does
    leaf->finish();
    QVERIFY(waitEnded(root));
    QCOMPARE(inner->state(), TaskSpecification::FINISHED);
    // inner finishes because its leaf did, while root ends FAILED because of a.
    QCOMPARE(root.state(), TaskSpecification::FAILED);
    QCOMPARE(leaf->m_Announcements, 1);
}

void TestComposedTask::handleOtherTaskCancelledIgnoresSelfAndIdle()
{
    FakeTask task("t", nullptr, nullptr, 1.0), other("o", nullptr, nullptr, 1.0);
    // Only a running receiver counts an announcement, and never one about itself.
    task.handleOtherTaskCancelled(&other); // idle
    QCOMPARE(task.m_Announcements, 0);
    task.execute();
    task.handleOtherTaskCancelled(&task); // itself
    QCOMPARE(task.m_Announcements, 0);
    task.handleOtherTaskCancelled(&other);
    QCOMPARE(task.m_Announcements, 1);
    task.finish();
    task.handleOtherTaskCancelled(&other); // ended
    QCOMPARE(task.m_Announcements, 1);
}

void TestComposedTask::cancelDuringWorker()
{
    FakeComposedTask task(1, nullptr, 1.0);
    FakeFunc::Plan plan;
    plan.gate = std::make_shared<WorkerGate>();
    // The gated worker runs first, and next can start only after it ends.
    auto* worker = new FakeAsyncTask(plan, &task, 1.0);
    task.add(worker);
    FakeTask* next = task.addFake("next");
    QSignalSpy canceled(&task, &TaskSpecification::canceled);

    task.execute();
    QVERIFY(QTest::qWaitFor([&] { return plan.gate->started.tryAcquire(); }));
    // Cancel does not end the blocked worker, and the parent emits nothing yet.
    task.cancel();
    QVERIFY(drainPostedEvents());
    QCOMPARE(worker->state(), TaskSpecification::RUNNING); // not ended early
    QCOMPARE(canceled.count(), 0);

    plan.gate->release.release();
    QVERIFY(waitEnded(task));
    QVERIFY(drainPostedEvents());
    // The worker ends by its own result, next never starts but carries the cancel flag, and the
    // parent ends CANCELED.
    QCOMPARE(worker->state(), TaskSpecification::FINISHED); // the worker's own outcome
    QCOMPARE(next->state(), TaskSpecification::IDLE);
    QVERIFY(next->isCancelRequested());
    QCOMPARE(task.state(), TaskSpecification::CANCELED);
    QCOMPARE(canceled.count(), 1);
}

// Subtasks that end at once when cancelled (downloads do) must not turn a user's abort into a
// failure: the first one's end must not be announced to siblings that get cancel() anyway.
void TestComposedTask::userCancelOfParallelSubtasksIsCanceled()
{
    FakeComposedTask root(1, nullptr, 1.0);
    auto* list = new FakeComposedTask(2, &root, 1.0);
    QList<FakeTask*> downloads;
    for (const char* name : {"x", "y", "z"}) {
        FakeTask* t = list->addFake(name);
        // Each subtask ends at once on cancel and fails if it hears an announcement, so announcing
        // a cancel-caused end would wrongly turn the abort into a failure.
        t->m_EndOnCancel = true;
        t->m_OnAnnouncement = FakeTask::Reaction::FAIL;
        downloads.append(t);
    }
    root.add(list);

    root.execute();
    QVERIFY(QTest::qWaitFor([&] { return list->m_StartLog.size() == 2; }));
    root.cancel();
    QVERIFY(waitEnded(root));
    QCOMPARE(downloads[0]->state(), TaskSpecification::CANCELED);
    QCOMPARE(downloads[1]->state(), TaskSpecification::CANCELED);
    // y received no announcement, and z was never started.
    QCOMPARE(downloads[1]->m_Announcements, 0);
    QCOMPARE(downloads[2]->state(), TaskSpecification::IDLE);
    QCOMPARE(list->state(), TaskSpecification::CANCELED);
    QCOMPARE(root.state(), TaskSpecification::CANCELED);
}

void TestComposedTask::verdict_data()
{
    QTest::addColumn<QList<int>>("states");
    QTest::addColumn<bool>("cancelRequested");
    QTest::addColumn<int>("computed");
    QTest::addColumn<int>("ended");

    // Short aliases keep the table rows readable, and the states travel as ints in the table
    // columns.
    const int I = TaskSpecification::IDLE, R = TaskSpecification::RUNNING,
              F = TaskSpecification::FINISHED, X = TaskSpecification::FAILED,
              C = TaskSpecification::CANCELED;
    QTest::newRow("no subtasks") << QList<int>{} << false << F << F;
    QTest::newRow("all finished") << QList<int>{F, F} << false << F << F;
    QTest::newRow("failed outranks cancelled") << QList<int>{C, X, F} << false << X << X;
    QTest::newRow("failed outranks cancel request") << QList<int>{F, X} << true << X << X;
    QTest::newRow("cancelled outranks finished") << QList<int>{F, C} << false << C << C;
    QTest::newRow("never started, cancel requested") << QList<int>{F, I} << true << C << C;
    // Nothing explains the missing end: still running as a value, a failure as an outcome.
    QTest::newRow("never started, no reason") << QList<int>{F, I} << false << R << X;
}

void TestComposedTask::verdict()
{
    QFETCH(QList<int>, states);
    QFETCH(bool, cancelRequested);
    QFETCH(int, computed);
    QFETCH(int, ended);

    FakeComposedTask task(1, nullptr, 1.0);
    for (int state : states)
        task.addFake("t")->forceState(State(state));
    if (cancelRequested)
        task.cancel(); // not running: only the flag
    // computeState gives the combined value, and evaluate turns it into the end state. Only in the
    // last row do they differ: RUNNING, then FAILED.
    QCOMPARE(int(task.computeState()), computed);
    task.evaluate();
    QCOMPARE(int(task.state()), ended);
}

void TestComposedTask::downloadStatusAggregation()
{
    FakeComposedTask root(1, nullptr, 1.0);
    FakeTask* known = root.addFake("known");
    known->m_Done = 10;
    known->m_Total = 100;
    known->m_Speed = 5;
    auto* inner = new FakeComposedTask(1, &root, 1.0);
    FakeTask* sizeless = inner->addFake("sizeless"); // total not known yet
    sizeless->m_Done = 7;
    sizeless->m_Speed = 3;
    sizeless->m_Downloading = true;
    FakeTask* other = inner->addFake("other");
    other->m_Done = 1;
    other->m_Total = 2;
    root.add(inner);

    qulonglong done = 0, total = 0, speed = 0;
    bool downloading = false;
    root.getDownloadStatus(done, total, speed, downloading);
    // done is 10 + 1 = 11, leaving out the 7 from the subtask whose total is 0, and total is 100 +
    // 2 = 102. speed is 5 + 3 = 8, which includes that subtask. downloading comes from its flag.
    QCOMPARE(done, 11ULL);
    QCOMPARE(total, 102ULL);
    QCOMPARE(speed, 8ULL);
    QVERIFY(downloading);

    sizeless->m_Downloading = false;
    done = total = speed = 0;
    root.getDownloadStatus(done, total, speed, downloading);
    // downloading was true going in, so the call sets the flag rather than only raising it.
    QVERIFY(!downloading);
}

void TestComposedTask::resetAllowsAnotherRun()
{
    FakeComposedTask task(1, nullptr, 1.0);
    FakeTask* a = task.addFake("a", 0.5);
    FakeTask* b = task.addFake("b", 0.5);
    task.execute();
    QVERIFY(QTest::qWaitFor([&] { return a->state() == TaskSpecification::RUNNING; }));
    a->report(1.0);
    a->fail();
    QVERIFY(waitEnded(task));
    QCOMPARE(task.state(), TaskSpecification::FAILED);

    // reset returns the parent and its subtasks to IDLE with zero progress.
    task.reset();
    QCOMPARE(task.state(), TaskSpecification::IDLE);
    QCOMPARE(a->state(), TaskSpecification::IDLE);
    QCOMPARE(task.progress(), 0.0);
    a->m_OnExecute = b->m_OnExecute = FakeTask::Reaction::FINISH;
    task.execute();
    QVERIFY(waitEnded(task));
    QCOMPARE(task.state(), TaskSpecification::FINISHED);
    // The second run starts a again, and the done call is counted once per run.
    QCOMPARE(task.m_StartLog, QStringList({"a", "a", "b"}));
    QCOMPARE(task.m_SubtasksDoneCalls, 2);
}

void TestComposedTask::staleStartAfterResetIsIgnored()
{
    FakeComposedTask task(1, nullptr, 1.0);
    task.addFake("a");
    QSignalSpy ended(&task, &TaskSpecification::canceled);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    // reset runs before the queued start is delivered, and that stale start must start nothing,
    // end nothing and call nothing.
    task.execute(); // queues a start
    task.reset();
    QVERIFY(drainPostedEvents());
    QVERIFY(task.m_StartLog.isEmpty());
    QCOMPARE(task.m_SubtasksDoneCalls, 0);
    QCOMPARE(ended.count() + finished.count(), 0);
    QCOMPARE(task.state(), TaskSpecification::IDLE);
}

void TestComposedTask::releasedSubtasksAreDisconnected()
{
    FakeComposedTask task(1, nullptr, 1.0);
    FakeTask* a = task.addFake("a");
    QPointer<FakeTask> guard(a);
    task.execute();
    QVERIFY(QTest::qWaitFor([&] { return a->state() == TaskSpecification::RUNNING; }));
    // The subtask is deleted only after the event loop runs, so it can still emit right after this
    // call, and those emissions must not reach the parent.
    task.deleteSubTasks();
    QSignalSpy messages(&task, &TaskSpecification::message);
    emit a->message("late");
    a->fail();
    QCOMPARE(messages.count(), 0);
    QCOMPARE(task.m_SubtasksDoneCalls, 0);
    QVERIFY(QTest::qWaitFor([&] { return guard.isNull(); }));
}

// The subtask tree goes away while a worker still runs; its late result must go nowhere, and the
// worker's function object must still be deleted by the runnable that ran it.
void TestComposedTask::deletedWhileWorkerRuns()
{
    auto task = std::make_unique<FakeComposedTask>(1, nullptr, 1.0);
    FakeFunc::Plan plan;
    plan.gate = std::make_shared<WorkerGate>();
    plan.messages = QStringList{"working"};
    plan.liveFuncs = std::make_shared<QAtomicInt>(0);
    plan.deliveredResults = std::make_shared<int>(0);
    auto* worker = new FakeAsyncTask(plan, task.get(), 1.0);
    task->add(worker);
    QPointer<FakeAsyncTask> guard(worker);
    LogCapture log;

    task->execute();
    QVERIFY(QTest::qWaitFor([&] { return plan.gate->started.tryAcquire(); }));
    QCOMPARE(plan.liveFuncs->loadAcquire(), 1);
    // std::unique_ptr::reset destroys the whole tree, worker included, while the worker function
    // is still blocked on the gate.
    task.reset();
    QVERIFY(guard.isNull());
    plan.gate->release.release();
    QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
    QVERIFY(drainPostedEvents());
    // Once the pool is idle, the function object is gone, no result was delivered, and nothing was
    // logged.
    QCOMPARE(plan.liveFuncs->loadAcquire(), 0);
    QCOMPARE(*plan.deliveredResults, 0);
    QVERIFY2(log.lines().isEmpty(), qPrintable(log.text()));
}

QTEST_GUILESS_MAIN(TestComposedTask)
#include "tst_composedtask.moc"
