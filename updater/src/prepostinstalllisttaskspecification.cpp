/*
 * Turns each install command of the list into a PrePostInstallTaskSpecification subtask and starts
 * them through ComposedTaskSpecification; execute() builds the subtasks each time it runs, and
 * reset() deletes them again.
 */
#include "prepostinstalllisttaskspecification.h"

#include "prepostinstalltaskspecification.h"

PrePostInstallListTaskSpecification::PrePostInstallListTaskSpecification(
    QList<InstallCommand>* commands, Configuration* config, QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Commands(commands), m_Config(config)
{
    Q_ASSERT(commands);
    Q_ASSERT(config);
}

void PrePostInstallListTaskSpecification::execute()
{
    // A null or empty list still reaches makeSubtasksAndStart(), just without the message.
    if (m_Commands && !m_Commands->isEmpty())
        emit message(QObject::tr("Starting install condition"));
    makeSubtasksAndStart();
}

void PrePostInstallListTaskSpecification::makeSubtasksAndStart()
{
    if (m_Commands) {
        // The subtasks keep pointers into the list: iterate without detaching it.
        for (const InstallCommand& command : qAsConst(*m_Commands))
            addSubTask(new PrePostInstallTaskSpecification(&command, m_Config, this, 0.1));
    }
    startSubTasks();
}

void PrePostInstallListTaskSpecification::reset()
{
    // Every execute() adds a fresh set of subtasks, so the old set goes here.
    deleteSubTasks();
    ComposedTaskSpecification::reset();
}
