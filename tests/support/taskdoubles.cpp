/*
 * Test doubles for the task framework. FakeTask ends only through its configured Reaction or
 * through calls from the test, and FakeComposedTask records start order and how often subtasksDone
 * runs. FakeFunc and FakeAsyncTask run a worker from a Plan whose shared counters and gate the
 * test also holds. ConcatTask and MakeDirTask are minimal slow and fast file operations.
 */
#include "taskdoubles.h"

#include "rollback.h"

#include <QDir>
#include <QFile>

#include <stdexcept>

FakeTask::FakeTask(const QString& name, QStringList* startLog, QObject* parent, qreal weight)
    : TaskSpecification(parent, weight), m_Name(name), m_StartLog(startLog)
{
}

void FakeTask::execute()
{
    // Set first, because cancel() checks for RUNNING.
    m_State = RUNNING;
    if (m_StartLog)
        m_StartLog->append(m_Name);
    react(m_OnExecute);
}

void FakeTask::cancel()
{
    // The base cancel runs first. The task ends itself as CANCELED only when m_EndOnCancel is set
    // and it is still running; otherwise it waits for the test.
    TaskSpecification::cancel();
    if (m_EndOnCancel && m_State == RUNNING)
        setCanceled();
}

void FakeTask::getDownloadStatus(qulonglong& done, qulonglong& total, qulonglong& speed,
                                 bool& downloading)
{
    done = m_Done;
    total = m_Total;
    speed = m_Speed;
    downloading = m_Downloading;
}

void FakeTask::fail()
{
    // The message is emitted before the state changes to failed.
    emit error(m_Name + " failed");
    setFailed();
}

void FakeTask::onOtherTaskCancelled(TaskSpecification*)
{
    // Counted even when the reaction is NONE, so a test can check the announcement arrived.
    ++m_Announcements;
    react(m_OnAnnouncement);
}

void FakeTask::react(Reaction reaction)
{
    switch (reaction) {
    case Reaction::NONE:
        break;
    case Reaction::FINISH:
        finish();
        break;
    case Reaction::FAIL:
        fail();
        break;
    case Reaction::CANCEL:
        setCanceled();
        break;
    }
}

FakeComposedTask::FakeComposedTask(int maxParallel, QObject* parent, qreal weight)
    : ComposedTaskSpecification(maxParallel, parent, weight)
{
}

FakeTask* FakeComposedTask::addFake(const QString& name, qreal weight)
{
    // Every fake shares m_StartLog and is owned by this task, so the log lists the starts of all
    // subtasks in order.
    auto* task = new FakeTask(name, &m_StartLog, this, weight);
    addSubTask(task);
    return task;
}

void FakeComposedTask::subtasksDone()
{
    ++m_SubtasksDoneCalls;
    ComposedTaskSpecification::subtasksDone();
}

FakeFunc::FakeFunc(const Plan& plan) : m_Plan(plan)
{
    // Counted up here and down in the destructor, so a count above zero after the runner has
    // finished means a function object was never deleted.
    if (m_Plan.liveFuncs)
        m_Plan.liveFuncs->ref();
}

FakeFunc::~FakeFunc()
{
    if (m_Plan.liveFuncs)
        m_Plan.liveFuncs->deref();
}

bool FakeFunc::run()
{
    if (m_Plan.progress >= 0)
        emit progress(m_Plan.progress);
    for (const QString& line : m_Plan.messages)
        emit message(line);
    if (!m_Plan.error.isEmpty())
        emit error(m_Plan.error);
    // Releasing `started` tells the test the worker is inside run(). The worker then blocks until
    // the test releases `release`, after the signals above were already emitted.
    if (m_Plan.gate) {
        m_Plan.gate->started.release();
        m_Plan.gate->release.acquire();
    }
    // Throws after the gate, in place of returning the result.
    if (m_Plan.throwInstead)
        throw std::runtime_error("worker broke");
    return m_Plan.result;
}

ASyncFunc* FakeAsyncTask::createFunc()
{
    ++m_FuncsCreated;
    // Each function gets its own copy of the plan, so later changes to m_Plan affect only later
    // functions. The shared counters and gate stay common to all of them.
    return new FakeFunc(m_Plan);
}

void FakeAsyncTask::runDone(bool res)
{
    if (m_Plan.deliveredResults)
        ++*m_Plan.deliveredResults;
    ASyncTaskSpecification::runDone(res);
}

// Appends rather than replaces, so two calls concatenate the two files.
static bool readAll(const QString& path, QByteArray* data)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    *data += file.readAll();
    return true;
}

bool ConcatFunc::produce()
{
    QByteArray data;
    // An empty m_Extra skips the second read, while a source "ab" with extra "cd" writes "abcd".
    if (!readAll(m_Source, &data) || (!m_Extra.isEmpty() && !readAll(m_Extra, &data)))
        return false;
    QFile out(m_Target);
    return out.open(QIODevice::WriteOnly) && out.write(data) == data.size();
}

ConcatTask::ConcatTask(RollbackDataList* rollbackList, const QString& source,
                       const QString& extra, const QString& target, QObject* parent,
                       qreal weight)
    : SlowFileOpSpecification(QString("Could not join '%1' to '%2'").arg(source, target),
                              rollbackList, source, extra, target, parent, weight)
{
}

ASyncFunc* ConcatTask::createFunc()
{
    return new ConcatFunc(m_Source, m_Extra, m_Target);
}

bool MakeDirTask::doOp()
{
    if (!QDir().mkdir(m_Path))
        return false;
    // Journaled only after mkdir succeeds, so the entry always names a directory this task
    // created.
    addRollbackEntry(RollbackData(RollbackData::DIR_CREATE, m_Path));
    return true;
}
