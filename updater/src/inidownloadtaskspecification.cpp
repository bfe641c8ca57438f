#include "inidownloadtaskspecification.h"

#include "buildsettings.h"
#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "durablefiles.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "productiniidentity.h"

#include "ed25519signature.h"
#include "keyrotation.h"

#include <QDebug>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The packed ini and the signature each take a third of the task; the check takes what is left.
const qreal s_DownloadWeight = 0.3333;
const qreal s_UnpackWeight = 1.0;
// The Ed25519 signature and the files of a key rotation: small, and fetched only by some builds.
const qreal s_ExtraDownloadWeight = 0.1;
// Unpacking a packed ini that an interrupted session left without its unpacked file.
const qreal s_UnpackAgainWeight = 0.3333;

} // namespace

IniDownloadTaskSpecification::IniDownloadTaskSpecification(QNetworkAccessManager* network,
                                                           Configuration* config, QObject* parent,
                                                           qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Network(network), m_Config(config)
{
}

QString IniDownloadTaskSpecification::productIniName(int runKind)
{
    return QLatin1String(runKind == 0 ? "" : "vlr_") + Configuration::clientTypeFor(runKind)
        + QStringLiteral(".ini");
}

QString IniDownloadTaskSpecification::packedIniName(int runKind)
{
    return productIniName(runKind) + QStringLiteral("._lzma2_");
}

QString IniDownloadTaskSpecification::signatureName(int runKind)
{
    return productIniName(runKind) + QStringLiteral(".sig");
}

QString IniDownloadTaskSpecification::ed25519SignatureName(int runKind)
{
    return productIniName(runKind) + QLatin1String(vlrcrypto::kEd25519SignatureSuffix);
}

QStringList IniDownloadTaskSpecification::keyRotationNames()
{
    const QString statement = QLatin1String(vlrcrypto::kKeyRotationFile);
    return {statement, statement + QStringLiteral(".sig"),
            statement + QLatin1String(vlrcrypto::kEd25519SignatureSuffix)};
}

QString IniDownloadTaskSpecification::unpackedPartName(int runKind)
{
    return productIniName(runKind) + QStringLiteral(".part");
}

QString IniDownloadTaskSpecification::tempPath(const QString& name) const
{
    return m_Config->tempDir() + QLatin1Char('/') + name;
}

void IniDownloadTaskSpecification::execute()
{
    emit message(QObject::tr("Download / check product ini"));
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::makeSubtasksAndStart()
{
    const int runKind = m_Config->runKind();
    const QString ini = productIniName(runKind);
    const QString packed = packedIniName(runKind);
    const QString signature = signatureName(runKind);
    qDebug() << "makeSubtasksAndStart" << ini << packed;

    qreal rest = 1.0;
    m_Unpack = nullptr;
    if (!QFile::exists(tempPath(packed))) {
        qDebug() << "Requesting" << packed;
        addSubTask(new DownloadTaskSpecification(m_Network, packed, m_Config->version(),
                                                 tempPath(packed), -1, this, s_DownloadWeight));
        addUnpack(s_UnpackWeight);
        rest = 0.6667;
    } else if (!QFile::exists(tempPath(ini))) {
        // An earlier session got the packed ini but not its unpacked file (it was stopped while
        // unpacking, or the file was removed): without this the check could never pass again.
        qDebug() << "Unpacking again" << packed;
        addUnpack(s_UnpackAgainWeight);
        rest = 1.0 - s_UnpackAgainWeight;
    }
    rest -= addDownloadUnlessPresent(signature, s_DownloadWeight);
    if (!BuildSettings::ed25519PublicKey().isEmpty())
        rest -= addDownloadUnlessPresent(ed25519SignatureName(runKind), s_ExtraDownloadWeight);
    if (m_UseRotation) {
        for (const QString& name : keyRotationNames())
            rest -= addDownloadUnlessPresent(name, s_ExtraDownloadWeight);
    }
    auto* check = new CheckSignatureTaskSpecification(tempPath(ini), QString(), true, this,
                                                      qMax(rest, 0.1));
    if (m_UseRotation)
        check->setKeyRotation(tempPath(keyRotationNames().first()));
    connect(check, &CheckSignatureTaskSpecification::checkDone, this,
            &IniDownloadTaskSpecification::onSigCheckDone);
    addSubTask(check);

    m_State = RUNNING;
    startSubTasks();
}

qreal IniDownloadTaskSpecification::addDownloadUnlessPresent(const QString& name, qreal weight)
{
    if (QFile::exists(tempPath(name)))
        return 0;
    qDebug() << "Requesting" << name;
    addSubTask(new DownloadTaskSpecification(m_Network, name, m_Config->version(), tempPath(name), -1,
                                             this, weight));
    return weight;
}

void IniDownloadTaskSpecification::addUnpack(qreal weight)
{
    const int runKind = m_Config->runKind();
    // Unpacked under a temporary name and renamed when complete, like the downloads: an ini cut
    // short by a killed run would otherwise fail the next run's check.
    const QString part = tempPath(unpackedPartName(runKind));
    m_Unpack = new FileUnpackTaskSpecification_lzma2(nullptr, tempPath(packedIniName(runKind)),
                                                     part, this, weight);
    connect(m_Unpack, &TaskSpecification::finished, this, [this, part, runKind]() {
        // Runs before the next subtask starts (that start is queued). If the rename fails, the
        // check finds no product ini, or an older one that has to verify on its own.
        const QString ini = tempPath(productIniName(runKind));
        if (std::rename(QFile::encodeName(part).constData(), QFile::encodeName(ini).constData()) == 0) {
            DurableFiles::syncParentDir(ini);
        } else {
            const int code = errno;
            qWarning() << "Could not rename" << part << "to" << ini << std::strerror(code);
        }
    });
    addSubTask(m_Unpack);
}

void IniDownloadTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification* check)
{
    if (pass) {
        const int runKind = m_Config->runKind();
        // Releases with Ed25519 signatures are made by a release tool that writes the section.
        const bool required = !BuildSettings::ed25519PublicKey().isEmpty();
        QString why;
        if (ProductIniIdentity::check(tempPath(productIniName(runKind)), m_Config->version(),
                                      productIniName(runKind), required, &why))
            return;
        qWarning() << "Product ini of another release:" << why;
        emit message(why);
        refuseProductIni();
        return;
    }
    if (!m_UseRotation && check->failedOnlyOnEd25519()) {
        // Ends through subtasksDone(), once the failed check has ended.
        qDebug() << "Ed25519 signature not by the built-in key; looking for a key rotation";
        emit message(QObject::tr("The product ini's Ed25519 signature is not by this updater's "
                                 "key; looking for a key rotation"));
        m_RetryWithRotation = true;
        return;
    }
    refuseProductIni();
}

void IniDownloadTaskSpecification::refuseProductIni()
{
    qDebug() << "Failed to verify product ini, aborting";
    emit message(QObject::tr("Could not verify the product ini file. Aborting"));
    // Kept, these files would fail every later run of this version without a single request.
    removeIniFiles();
    setFailed();
}

void IniDownloadTaskSpecification::subtasksDone()
{
    // A failed signature check has ended this task already (onSigCheckDone); the check's own
    // failure, which follows it, must not end it a second time.
    if (m_State != RUNNING)
        return;
    if (m_RetryWithRotation && !m_CancelRequested) {
        m_RetryWithRotation = false;
        m_UseRotation = true;
        deleteSubTasks();
        ComposedTaskSpecification::reset();
        makeSubtasksAndStart();
        return;
    }
    // A packed ini that does not unpack (a download cut short by a stopped session, or a broken
    // file) is useless; the next run must fetch it again instead of trying it once more.
    if (m_Unpack && m_Unpack->state() == FAILED)
        removeIniFiles();
    // Signed with an unknown Ed25519 key and no key rotation to be had: as after a failed check,
    // kept files would make every later run of this version fail on them again.
    const auto failed = [](const TaskSpecification* task) { return task->state() == FAILED; };
    if (m_UseRotation && std::any_of(subTasks().begin(), subTasks().end(), failed)) {
        qDebug() << "No key rotation for the product ini's Ed25519 signature, aborting";
        emit message(QObject::tr("Could not verify the product ini file. Aborting"));
        removeIniFiles();
    }
    ComposedTaskSpecification::subtasksDone();
}

void IniDownloadTaskSpecification::removeIniFiles()
{
    removeIniFiles(m_Config->tempDir(), m_Config->runKind());
}

void IniDownloadTaskSpecification::removeIniFiles(const QString& tempDir, int runKind)
{
    const QDir dir(tempDir);
    const QStringList names = QStringList{packedIniName(runKind), productIniName(runKind),
                                          signatureName(runKind), ed25519SignatureName(runKind),
                                          unpackedPartName(runKind)}
        + keyRotationNames();
    for (const QString& name : names) {
        const QString path = dir.filePath(name);
        if (!QFile::exists(path))
            continue;
        if (QFile::remove(path))
            qDebug() << "Removed product ini file" << path;
        else
            qWarning() << "Could not remove product ini file" << path;
    }
}

void IniDownloadTaskSpecification::reset()
{
    deleteSubTasks();
    m_Unpack = nullptr;
    m_RetryWithRotation = false;
    m_UseRotation = false;
    ComposedTaskSpecification::reset();
}
