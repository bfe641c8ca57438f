#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"

#include <QList>

class Configuration;

// Deletes every path of the delete list below the installation directory, one at a time. The
// subtasks are built when the task starts, from the list as it is then. A path that cannot be
// removed does not fail the task; a path that resolves outside the installation directory is
// skipped with a message.
class FileDeleteListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    // deletes and config are not owned and must outlive the task.
    FileDeleteListTaskSpecification(QList<DeleteEntry>* deletes, Configuration* config,
                                    QObject* parent, qreal weight);

public slots:
    void execute() override;

private:
    QList<DeleteEntry>* m_Deletes;
    Configuration* m_Config;
};
