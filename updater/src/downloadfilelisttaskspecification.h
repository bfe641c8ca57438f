#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"

#include <QList>

class Configuration;
class QNetworkAccessManager;

// Downloads the files of the work list into the session's temporary directory, as many at a time
// as the configuration's streams() allows, each followed by its digest check. The subdirectories
// the names need are created first. The list fails as soon as one file fails (its running
// siblings abort); a file whose digest does not match is deleted and fails the list, so nothing
// unverified is installed or run.
class DownloadFileListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    // downloads: the work list of the run, read when the task starts; not owned.
    DownloadFileListTaskSpecification(QList<DownloadEntry>* downloads,
                                      QNetworkAccessManager* network, Configuration* config,
                                      QObject* parent, qreal weight);

public slots:
    void execute() override;
    void reset() override;
    // As the composed sum, but the total is the expected size of the whole list from the start,
    // not only of the transfers already begun.
    void getDownloadStatus(qulonglong& done, qulonglong& total, qulonglong& speed,
                           bool& downloading) override;

protected:
    // Creates the directories the download names need below the temporary directory. On
    // failure the task has already failed and false is returned.
    [[nodiscard]] bool makeSubDirs();

private:
    void makeSubtasksAndStart();

    QList<DownloadEntry>* m_Downloads; // owned by the main task
    QNetworkAccessManager* m_Network;  // shared by the run; not owned
    Configuration* m_Config;           // not owned
    quint64 m_TotalBytes = 0;          // sum of the expected sizes; 0 until started
};
