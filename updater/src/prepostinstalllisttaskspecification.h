#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"

#include <QList>

class Configuration;

// Runs the pre- or post-install commands of the release one after another; a failing required
// command ends the list FAILED and the later commands never start. An empty list finishes at
// once.
class PrePostInstallListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    // commands points to the preInstall or postInstall list of the run; neither pointer is
    // owned, and the list must not change while the task runs.
    PrePostInstallListTaskSpecification(QList<InstallCommand>* commands, Configuration* config,
                                        QObject* parent, qreal weight);

public slots:
    void execute() override;
    void reset() override;

private:
    void makeSubtasksAndStart();

    QList<InstallCommand>* m_Commands;
    Configuration* m_Config;
};
