#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"

#include <QList>

class Configuration;

// Deletes every path of the delete list below the installation directory, one at a time. The
// subtasks are built when the task starts, from the list as it is then. A path that cannot be
// removed does not fail the task; a path that resolves outside the installation directory is
// skipped with a message. When the list is done, the installation journal of this run (see
// InstallJournal) is no longer needed and is removed.
class FileDeleteListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    // deletes and config are not owned and must outlive the task.
    FileDeleteListTaskSpecification(QList<DeleteEntry>* deletes, Configuration* config,
                                    QObject* parent, qreal weight);

    // The full path that deleting entry removes, or an empty string when it resolves outside
    // the installation directory (reported through outside when not null) or its parent
    // directory does not exist.
    static QString pathToDelete(const QString& installDir, const DeleteEntry& entry,
                                bool* outside = nullptr);

public slots:
    void execute() override;

protected slots:
    void subtasksDone() override;

private:
    QList<DeleteEntry>* m_Deletes;
    Configuration* m_Config;
};
