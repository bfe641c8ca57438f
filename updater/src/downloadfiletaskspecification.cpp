#include "downloadfiletaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"

#include <QDebug>
#include <QFile>

namespace {

const qreal s_DownloadWeight = 0.8;
const qreal s_CheckWeight = 0.2;

} // namespace

DownloadFileTaskSpecification::DownloadFileTaskSpecification(const DownloadEntry& entry,
                                                             QNetworkAccessManager* network,
                                                             Configuration* config,
                                                             QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight)
    , m_Section(entry.section)
    , m_Name(entry.name)
    , m_Sha512(entry.sha512)
    , m_Size(entry.size)
    , m_Network(network)
    , m_Config(config)
{
}

QString DownloadFileTaskSpecification::localFile() const
{
    return m_Config->tempDir() + QLatin1Char('/') + m_Name;
}

void DownloadFileTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void DownloadFileTaskSpecification::makeSubtasksAndStart()
{
    m_Download = new DownloadTaskSpecification(m_Network, m_Section + QLatin1Char('/') + m_Name,
                                               m_Config->version(), localFile(), qint64(m_Size),
                                               this, s_DownloadWeight);
    addSubTask(m_Download);
    // Required: a file that does not match its digest fails this task, and with it the list,
    // so that it is neither installed nor run (install commands run from the temporary
    // directory, and the updater run starts the new updater from there).
    auto* check = new CheckSignatureTaskSpecification(localFile(), m_Sha512, true, this,
                                                      s_CheckWeight);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this,
            &DownloadFileTaskSpecification::onSigCheckDone);
    addSubTask(check);

    m_State = RUNNING;
    startSubTasks();
}

void DownloadFileTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification* check)
{
    if (pass)
        return;
    // The check's worker has returned, so nothing reads the file any more. Removed, it is
    // fetched again by the next run instead of lying around as a candidate for installation.
    if (QFile::remove(check->file()))
        qDebug() << "Removed download that failed its check" << check->file();
    else if (QFile::exists(check->file()))
        qWarning() << "Could not remove download that failed its check" << check->file();
}

void DownloadFileTaskSpecification::reset()
{
    deleteSubTasks();
    m_Download = nullptr;
    ComposedTaskSpecification::reset();
}
