#pragma once

#include "composedtaskspecification.h"

#include <QString>
#include <QStringList>

class CheckSignatureTaskSpecification;
class Configuration;
class QNetworkAccessManager;

// Obtains the verified product ini of the target release in the session's temporary directory:
// downloads the packed ini and its signature (unless an interrupted session of the same version
// left them there), unpacks the ini and checks its RSA signature. Its subtasks run one after
// another; a signature that does not verify fails the run before anything else is fetched.
//
// Files that are reused are trusted only as far as they verify: when unpacking or the signature
// check fails, the packed ini, the unpacked ini and the signature are deleted, so that the next
// run fetches them afresh instead of failing on the same files again. Downloads and the unpacked
// ini appear under their names only when complete (see DownloadTaskSpecification), so a run
// killed part-way leaves nothing that a later run would take for a finished file.
//
// An updater built with an Ed25519 key also fetches and requires the Ed25519 signature
// (name + ".sig.ed25519"). When only that signature fails, the release may be signed with a key
// that replaced the built-in one: the task then fetches the key rotation statement from the
// release directory and checks once more under the key it names (CheckSigFunc::rotatedKey()).
// A verified ini must also name the version and file asked for in its [release] section
// (ProductIniIdentity); an updater with an Ed25519 key requires the section.
class IniDownloadTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    IniDownloadTaskSpecification(QNetworkAccessManager* network, Configuration* config,
                                 QObject* parent, qreal weight);

    // The file names for a run kind: "vlr_client_linux_amd64.ini" for the client run,
    // "update_linux_amd64.ini" for the updater run; the packed ini adds "._lzma2_", the
    // signature ".sig". All three live directly in the temporary directory.
    static QString productIniName(int runKind);
    static QString packedIniName(int runKind);
    static QString signatureName(int runKind);
    static QString ed25519SignatureName(int runKind);
    // The key rotation statement of a release directory and its RSA and Ed25519 signatures; the
    // statement first.
    static QStringList keyRotationNames();
    // Deletes the run kind's packed ini, unpacked ini and signatures (and a half-unpacked ini),
    // and the key rotation's files, from the temporary directory.
    static void removeIniFiles(const QString& tempDir, int runKind);

public slots:
    void execute() override;
    void reset() override;

protected slots:
    void subtasksDone() override;

private slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification* check);

private:
    void makeSubtasksAndStart();
    QString tempPath(const QString& name) const;
    // Where the packed ini is unpacked before it is renamed to the product ini.
    static QString unpackedPartName(int runKind);
    // Plans the unpacking of the packed ini; sets m_Unpack.
    void addUnpack(qreal weight);
    // The same for this task's run.
    void removeIniFiles();
    // Plans the download of a file of the release directory with `weight` unless the temporary
    // directory holds it; returns the weight used.
    qreal addDownloadUnlessPresent(const QString& name, qreal weight);
    // Fails the task: the product ini cannot be trusted.
    void refuseProductIni();

    QNetworkAccessManager* m_Network; // shared by the run; not owned
    Configuration* m_Config;          // not owned
    // The unpack subtask when one is planned, else null; owned through the subtask list.
    TaskSpecification* m_Unpack = nullptr;
    // The Ed25519 signature failed under the built-in key: check again with the key rotation.
    bool m_RetryWithRotation = false;
    // This run checks under the key rotation statement (at most once per task).
    bool m_UseRotation = false;
};
