/*
 * Turns the run's download list into one subtask per file, all of equal weight, after creating the
 * subdirectories their names need below the temporary directory. An empty list finishes at once.
 * The expected sizes are summed while the subtasks are made, so the reported total covers the
 * whole list from the start.
 */
#include "downloadfilelisttaskspecification.h"

#include "configuration.h"
#include "downloadfiletaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSet>

DownloadFileListTaskSpecification::DownloadFileListTaskSpecification(
    QList<DownloadEntry>* downloads, QNetworkAccessManager* network, Configuration* config,
    QObject* parent, qreal weight)
    : ComposedTaskSpecification(qMax(1, config->streams()), parent, weight)
    , m_Downloads(downloads)
    , m_Network(network)
    , m_Config(config)
{
}

void DownloadFileListTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void DownloadFileListTaskSpecification::makeSubtasksAndStart()
{
    if (m_Downloads->isEmpty()) {
        emit message(QObject::tr("No downloads needed"));
        setFinished();
        return;
    }
    if (!makeSubDirs())
        return;
    emit message(QObject::tr("Downloading files"));

    m_TotalBytes = 0;
    // The weights sum to 1 regardless of file sizes: four files get 0.25 each. The empty case
    // returned above, so there is no division by zero.
    const qreal weight = 1.0 / m_Downloads->size();
    for (const DownloadEntry& entry : qAsConst(*m_Downloads)) {
        addSubTask(new DownloadFileTaskSpecification(entry, m_Network, m_Config, this, weight));
        m_TotalBytes += entry.size;
    }
    m_State = RUNNING;
    startSubTasks();
}

bool DownloadFileListTaskSpecification::makeSubDirs()
{
    const QDir temp(m_Config->tempDir());
    // Seeded with "." because a name without a directory yields "." from QFileInfo::path(), which
    // needs nothing created. Each other directory is handled once.
    QSet<QString> handled{QStringLiteral(".")};
    for (const DownloadEntry& entry : qAsConst(*m_Downloads)) {
        const QString relative = QFileInfo(entry.name).path();
        if (handled.contains(relative))
            continue;
        const QString full = temp.canonicalPath() + QLatin1Char('/') + relative;
        // mkpath creates missing parents and also succeeds when the directory already exists.
        if (!temp.mkpath(relative)) {
            emit message(QObject::tr("Could not create dir %1").arg(full));
            setFailed();
            return false;
        }
        qDebug().noquote() << QStringLiteral("Created %1 directory.").arg(full);
        handled.insert(relative);
    }
    return true;
}

void DownloadFileListTaskSpecification::getDownloadStatus(qulonglong& done, qulonglong& total,
                                                          qulonglong& speed, bool& downloading)
{
    ComposedTaskSpecification::getDownloadStatus(done, total, speed, downloading);
    total = m_TotalBytes;
}

void DownloadFileListTaskSpecification::reset()
{
    // The subtasks are rebuilt on every execute, so they are dropped here; otherwise a rerun would
    // add a second set.
    deleteSubTasks();
    m_TotalBytes = 0;
    ComposedTaskSpecification::reset();
}
