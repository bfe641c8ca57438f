#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"

class Configuration;
class QNetworkAccessManager;

// The root of one run's task tree: the product ini, the work lists, the downloads, the
// pre-install commands, the installation (the client's files in a client run, the new updater
// in the temporary directory in an updater run), and the post-install commands, strictly one
// after another. It owns the work lists that connect these steps; every later step gets a
// pointer to its list and reads it only when it is started.
class MainTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    MainTaskSpecification(QNetworkAccessManager* network, Configuration* config, QObject* parent,
                          qreal weight);
    ~MainTaskSpecification() override;

    // The weighted progress of a successful run per unit of weight. The weights of the steps
    // are not normalised: they add up to 1.2 in a client run and 1.15 in an updater run.
    static qreal fullProgress(int runKind);

public slots:
    void execute() override;

private:
    void makeSubtasksAndStart();

    QNetworkAccessManager* m_Network; // owned by the engine
    Configuration* m_Config;          // owned by the window
    DownloadReplaceLists m_Lists;     // filled by the work-list step when it finishes
};
