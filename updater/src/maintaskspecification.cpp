/*
 * Builds and starts the root task of one update run from a fixed chain of weighted steps.
 * execute() announces the run kind, then adds the steps in running order and starts them. Later
 * steps receive pointers into m_Lists, which stays empty until the work-list step copies its
 * result there. fullProgress() sums the same constants the steps are given, so the window can
 * scale progress to the whole run.
 */
#include "maintaskspecification.h"

#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "inidownloadtaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "prepostinstalllisttaskspecification.h"

#include <QDebug>

namespace {

// Each step's share of the run's progress; the pre-install and post-install command steps each get
// COMMANDS_WEIGHT.
constexpr qreal INI_WEIGHT = 0.1;
constexpr qreal LISTS_WEIGHT = 0.05;
constexpr qreal DOWNLOAD_WEIGHT = 0.4;
constexpr qreal COMMANDS_WEIGHT = 0.1;
constexpr qreal INSTALL_WEIGHT = 0.4;
constexpr qreal DELETE_WEIGHT = 0.05;

// Run kind 1 is the client run; any other value is treated as an updater run.
bool isClientRun(int runKind)
{
    return runKind == 1;
}

} // namespace

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager* network, Configuration* config,
                                             QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Network(network), m_Config(config)
{
}

MainTaskSpecification::~MainTaskSpecification()
{
    m_Lists.clear();
}

qreal MainTaskSpecification::fullProgress(int runKind)
{
    // The pre-install and post-install steps are counted twice: 0.1 + 0.05 + 0.4 + 0.2 = 0.75.
    const qreal common = INI_WEIGHT + LISTS_WEIGHT + DOWNLOAD_WEIGHT + 2 * COMMANDS_WEIGHT;
    return common + INSTALL_WEIGHT + (isClientRun(runKind) ? DELETE_WEIGHT : 0);
}

void MainTaskSpecification::execute()
{
    const bool client = isClientRun(m_Config->runKind());
    emit message(QStringLiteral("Starting update process for ")
                 + (client ? QStringLiteral("client") : QStringLiteral("updater")));
    makeSubtasksAndStart();
}

void MainTaskSpecification::makeSubtasksAndStart()
{
    addSubTask(new IniDownloadTaskSpecification(m_Network, m_Config, this, INI_WEIGHT));
    addSubTask(new MakeDownloadReplaceListTaskSpecification(m_Config, &m_Lists, this, LISTS_WEIGHT));
    addSubTask(new DownloadFileListTaskSpecification(&m_Lists.downloads, m_Network, m_Config, this,
                                                     DOWNLOAD_WEIGHT));
    addSubTask(new PrePostInstallListTaskSpecification(&m_Lists.preInstall, m_Config, this,
                                                       COMMANDS_WEIGHT));
    // Only a client run adds a delete step after the replacement, which is why fullProgress() adds
    // DELETE_WEIGHT only for run kind 1.
    if (isClientRun(m_Config->runKind())) {
        addSubTask(new FileReplaceListTaskSpecification(&m_Lists.replaces, &m_Lists.deletes, m_Config,
                                                        this, INSTALL_WEIGHT));
        addSubTask(new FileDeleteListTaskSpecification(&m_Lists.deletes, m_Config, this,
                                                       DELETE_WEIGHT));
    } else {
        addSubTask(new UpdateSelfUnzipTaskSpecification(&m_Lists.replaces, m_Config, this,
                                                        INSTALL_WEIGHT));
    }
    addSubTask(new PrePostInstallListTaskSpecification(&m_Lists.postInstall, m_Config, this,
                                                       COMMANDS_WEIGHT));
    m_State = RUNNING;
    startSubTasks();
}
