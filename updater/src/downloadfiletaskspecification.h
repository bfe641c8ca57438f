#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"

#include <QString>

class CheckSignatureTaskSpecification;
class Configuration;
class DownloadTaskSpecification;
class QNetworkAccessManager;

// Downloads one file of the work list to the temporary directory (section + "/" + name on the
// server, name below the temporary directory) and then checks it against its SHA-512 digest.
// A file that does not match is deleted and the task fails: it must not be installed or run.
class DownloadFileTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    DownloadFileTaskSpecification(const DownloadEntry& entry, QNetworkAccessManager* network,
                                  Configuration* config, QObject* parent, qreal weight);

    QString name() const { return m_Name; }
    // Where the download is stored.
    QString localFile() const;

public slots:
    void execute() override;
    void reset() override;

private slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification* check);

private:
    void makeSubtasksAndStart();

    QString m_Section;
    QString m_Name;   // may contain subdirectories
    QString m_Sha512; // expected digest, hexadecimal
    quint64 m_Size;   // expected size in bytes
    QNetworkAccessManager* m_Network; // shared by the run; not owned
    Configuration* m_Config;          // not owned
    // The download subtask once created; owned through the subtask list.
    DownloadTaskSpecification* m_Download = nullptr;
};
