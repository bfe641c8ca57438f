/*
 * Tests asynchronous tasks that run a worker function on the global thread pool and report
 * progress, messages and their outcome back to the main thread. The tests drive FakeAsyncTask
 * through a FakeFunc::Plan, and a WorkerGate holds the worker mid-run so the test can cancel or
 * reset at a known point. ConcatTask and MakeDirTask cover a slow and a fast file operation, each
 * with an optional RollbackDataList journal. A typical test calls execute, waits until the state
 * reaches FINISHED or later, then drains posted events so that any late queued signal would show
 * up before the checks.
 */
#include "drainpostedevents.h"
#include "rollback.h"
#include "taskdoubles.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QtTest>

#include <memory>

class TestAsyncTask : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void workerProgressIsWeighted();
    void signalsArriveInOrderInGuiThread();
    void outcome_data();
    void outcome();
    void resetDropsResultOfPreviousRun();
    void slowOpJournal_data();
    void slowOpJournal();
    void fastOp_data();
    void fastOp();

private:
    // Relies on every ended state ordering at or after FINISHED. qWaitFor spins the event loop, so
    // queued signals from the worker thread are delivered while waiting, and it returns false if
    // the default timeout passes first.
    static bool waitEnded(const TaskSpecification& task)
    {
        return QTest::qWaitFor([&] { return task.state() >= TaskSpecification::FINISHED; });
    }
    static bool write(const QString& path, const QByteArray& data)
    {
        QFile f(path);
        // A short write counts as failure, so a true result means the whole buffer is on disk.
        return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
    }
    static QByteArray read(const QString& path)
    {
        QFile f(path);
        // An unopenable file yields an empty array, so a target that was never created compares
        // unequal to "abc".
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

void TestAsyncTask::cleanup()
{
    // Blocks until every pool runnable returns, so a worker from one test can never run into the
    // next test's objects.
    QThreadPool::globalInstance()->waitForDone();
}

void TestAsyncTask::workerProgressIsWeighted()
{
    FakeFunc::Plan plan;
    plan.progress = 0.5;
    // With weight 0.2, the worker's own 0.5 shows as 0.5 * 0.2 = 0.1, and the end reports the full
    // 0.2.
    FakeAsyncTask task(plan, nullptr, 0.2);
    QSignalSpy progress(&task, &TaskSpecification::updateProgress);
    task.execute();
    // execute returns while the worker still runs on the pool.
    QCOMPARE(task.state(), TaskSpecification::RUNNING);
    QVERIFY(waitEnded(task));
    QCOMPARE(progress.count(), 2);
    QVERIFY(qFuzzyCompare(progress.at(0).at(0).toDouble(), 0.1));
    QVERIFY(qFuzzyCompare(progress.at(1).at(0).toDouble(), 0.2)); // finished: the full weight
    QCOMPARE(task.m_FuncsCreated, 1);
}

void TestAsyncTask::signalsArriveInOrderInGuiThread()
{
    FakeFunc::Plan plan;
    plan.messages = QStringList{"one", "two"};
    plan.error = "bad";
    FakeAsyncTask task(plan, nullptr, 1.0);
    QStringList seen;
    bool allInGuiThread = true;
    auto note = [&](const QString& what) {
        seen.append(what);
        // Stays true only if every handler ran on the application's main thread, even though the
        // worker emits from a pool thread.
        allInGuiThread = allInGuiThread && QThread::currentThread() == QCoreApplication::instance()->thread();
    };
    connect(&task, &TaskSpecification::message, this, [&](const QString& m) { note(m); });
    connect(&task, &TaskSpecification::error, this, [&](const QString& e) { note("error " + e); });
    connect(&task, &TaskSpecification::finished, this, [&] { note("finished"); });

    task.execute();
    QVERIFY(waitEnded(task));
    // The worker's messages and error arrive in the order they were emitted, and finished comes
    // last.
    QCOMPARE(seen, QStringList({"one", "two", "error bad", "finished"}));
    QVERIFY(allInGuiThread);
}

void TestAsyncTask::outcome_data()
{
    QTest::addColumn<bool>("result");
    QTest::addColumn<bool>("throws");
    QTest::addColumn<bool>("cancelWhileRunning");
    QTest::addColumn<TaskSpecification::State>("expected");

    QTest::newRow("succeeds") << true << false << false << TaskSpecification::FINISHED;
    QTest::newRow("fails") << false << false << false << TaskSpecification::FAILED;
    // A cancel request does not stop a started worker; its result decides.
    QTest::newRow("succeeds after cancel") << true << false << true << TaskSpecification::FINISHED;
    QTest::newRow("fails after cancel") << false << false << true << TaskSpecification::FAILED;
    // An exception must not take the program down or leave the task running forever.
    QTest::newRow("throws") << true << true << false << TaskSpecification::FAILED;
}

void TestAsyncTask::outcome()
{
    QFETCH(bool, result);
    QFETCH(bool, throws);
    QFETCH(bool, cancelWhileRunning);
    QFETCH(TaskSpecification::State, expected);

    FakeFunc::Plan plan;
    plan.result = result;
    plan.throwInstead = throws;
    // The worker signals started and then blocks on release, so the test can act while the worker
    // is provably inside its function.
    plan.gate = std::make_shared<WorkerGate>();
    FakeAsyncTask task(plan, nullptr, 1.0);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    if (throws)
        QTest::ignoreMessage(QtWarningMsg, "ASyncRun: worker function threw worker broke");

    task.execute();
    // tryAcquire consumes the started signal, so the poll succeeds only after the worker has
    // entered its function.
    QVERIFY(QTest::qWaitFor([&] { return plan.gate->started.tryAcquire(); }));
    if (cancelWhileRunning) {
        task.cancel();
        // Even after every queued event is delivered, the cancel request leaves the blocked
        // worker's task RUNNING.
        QVERIFY(drainPostedEvents());
        QCOMPARE(task.state(), TaskSpecification::RUNNING);
    }
    plan.gate->release.release();
    QVERIFY(waitEnded(task));
    QVERIFY(drainPostedEvents());
    QCOMPARE(task.state(), expected);
    // finished fires only on success, while canceled fires for every other end, FAILED included.
    QCOMPARE(finished.count(), expected == TaskSpecification::FINISHED ? 1 : 0);
    QCOMPARE(canceled.count(), expected == TaskSpecification::FINISHED ? 0 : 1);
}

void TestAsyncTask::resetDropsResultOfPreviousRun()
{
    FakeFunc::Plan plan;
    plan.progress = 0.5;
    FakeAsyncTask task(plan, nullptr, 1.0);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    task.execute();
    // The worker returns, but the test does not let its signals be delivered yet.
    QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
    task.reset();
    QCOMPARE(task.state(), TaskSpecification::IDLE);
    // Delivering the stale result after reset must leave the task IDLE, with zero progress and no
    // finished signal.
    QVERIFY(drainPostedEvents());
    QCOMPARE(task.state(), TaskSpecification::IDLE);
    QCOMPARE(task.progress(), 0.0);
    QCOMPARE(finished.count(), 0);

    // The second run picks up the changed plan and ends FAILED, showing that the task can run
    // again after reset.
    task.m_Plan.result = false;
    task.execute();
    QVERIFY(waitEnded(task));
    QCOMPARE(task.state(), TaskSpecification::FAILED);
}

void TestAsyncTask::slowOpJournal_data()
{
    QTest::addColumn<bool>("sourceExists");
    QTest::addColumn<bool>("withExtra");
    QTest::addColumn<bool>("withJournal");

    QTest::newRow("success") << true << false << true;
    QTest::newRow("success with second input") << true << true << true;
    QTest::newRow("success without journal") << true << false << false;
    QTest::newRow("failure") << false << false << true;
}

void TestAsyncTask::slowOpJournal()
{
    QFETCH(bool, sourceExists);
    QFETCH(bool, withExtra);
    QFETCH(bool, withJournal);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString source = tmp.filePath("src"), extra = tmp.filePath("extra");
    const QString target = tmp.filePath("out");
    if (sourceExists)
        QVERIFY(write(source, "abc"));
    QVERIFY(write(extra, "def"));

    RollbackDataList journal;
    // A null journal turns recording off, and an empty extra path means only the source is joined.
    ConcatTask task(withJournal ? &journal : nullptr, source, withExtra ? extra : QString(),
                    target, nullptr, 1.0);
    QStringList seen;
    connect(&task, &TaskSpecification::message, this, [&](const QString& m) { seen << m; });
    connect(&task, &TaskSpecification::canceled, this, [&] { seen << "canceled"; });
    connect(&task, &TaskSpecification::finished, this, [&] { seen << "finished"; });

    task.execute();
    QVERIFY(waitEnded(task));
    QVERIFY(drainPostedEvents());

    if (!sourceExists) {
        QCOMPARE(task.state(), TaskSpecification::FAILED);
        const QString failure = QString("Could not join '%1' to '%2'").arg(source, target);
        // A missing source gives a message naming both paths, followed by canceled, and records
        // nothing.
        QCOMPARE(seen, QStringList({failure, "canceled"}));
        QVERIFY(journal.isEmpty());
        return;
    }
    QCOMPARE(task.state(), TaskSpecification::FINISHED);
    QCOMPARE(seen, QStringList({"finished"}));
    // The target holds the source followed by the extra input: "abc" + "def" = "abcdef".
    QCOMPARE(read(target), QByteArray(withExtra ? "abcdef" : "abc"));
    if (!withJournal)
        return;
    QCOMPARE(journal.size(), 1);
    QCOMPARE(journal.at(0).op(), int(RollbackData::FILE_CREATE));
    QCOMPARE(journal.at(0).path(), target);
    // Rolling back the FILE_CREATE entry removes the file the task created.
    QVERIFY(journal.rollback(nullptr));
    QVERIFY(!QFile::exists(target));
}

void TestAsyncTask::fastOp_data()
{
    QTest::addColumn<bool>("alreadyThere");
    QTest::addColumn<bool>("withJournal");

    QTest::newRow("success") << false << true;
    QTest::newRow("success without journal") << false << false;
    QTest::newRow("failure") << true << true;
}

void TestAsyncTask::fastOp()
{
    QFETCH(bool, alreadyThere);
    QFETCH(bool, withJournal);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dir = tmp.filePath("d");
    if (alreadyThere)
        QVERIFY(QDir().mkdir(dir));
    RollbackDataList journal;
    MakeDirTask task(dir, withJournal ? &journal : nullptr, nullptr, 1.0);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);

    // Unlike the worker tasks, the state is final here without running the event loop.
    task.execute(); // ends before it returns
    if (alreadyThere) {
        // mkdir on an existing directory fails, which ends the task FAILED and emits canceled
        // without a journal entry.
        QCOMPARE(task.state(), TaskSpecification::FAILED);
        QCOMPARE(canceled.count(), 1);
        QVERIFY(journal.isEmpty());
        return;
    }
    QCOMPARE(task.state(), TaskSpecification::FINISHED);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(journal.size(), withJournal ? 1 : 0);
    if (withJournal) {
        QCOMPARE(journal.at(0).op(), int(RollbackData::DIR_CREATE));
        QCOMPARE(journal.at(0).path(), dir);
    }
}

QTEST_GUILESS_MAIN(TestAsyncTask)
#include "tst_asynctask.moc"
