#include "filedeletelisttaskspecification.h"

FileDeleteListTaskSpecification::FileDeleteListTaskSpecification(QList<DeleteEntry>* deletes,
                                                                 Configuration* config,
                                                                 QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Deletes(deletes), m_Config(config)
{
}

void FileDeleteListTaskSpecification::execute()
{
    // TODO: not implemented yet
    m_State = RUNNING;
    startSubTasks();
}
