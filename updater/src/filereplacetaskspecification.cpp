#include "filereplacetaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "durablefiles.h"
#include "failedpatchlist.h"
#include "filecopytaskspecification.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "installjournal.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

FileReplaceTaskSpecification::FileReplaceTaskSpecification(const ReplaceEntry& entry,
                                                           RollbackDataList* parentRollbackList,
                                                           Configuration* config,
                                                           QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight),
      m_Entry(entry),
      m_ParentRollbackList(parentRollbackList),
      m_Config(config)
{
}

const QStringList& FileReplaceTaskSpecification::executableNames()
{
    static const QStringList s_Names{
        QStringLiteral("vlrclient_linux_x86"), QStringLiteral("vlrclient_linux_amd64"),
        QStringLiteral("vlrclient_runscript.sh"), QStringLiteral("update"),
        QStringLiteral("error_report"), QStringLiteral("package_inst"),
        QStringLiteral("QtWebEngineProcess")};
    return s_Names;
}

const QStringList& FileReplaceTaskSpecification::librarySuffixes()
{
    static const QStringList s_Suffixes{QStringLiteral("so"), QStringLiteral("so.0"),
                                        QStringLiteral("so.1"), QStringLiteral("so.4"),
                                        QStringLiteral("so.5")};
    return s_Suffixes;
}

QFileDevice::Permissions FileReplaceTaskSpecification::executablePermissions()
{
    // Never writable for group or others: any local user could replace what the others run.
    return QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
        | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser
        | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
        | QFileDevice::ExeOther;
}

void FileReplaceTaskSpecification::execute()
{
    emit message(QObject::tr("add/replace %1").arg(m_Entry.name));
    makeSubtasksAndStart();
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    const QString tempDir = m_Config->tempDir();
    const QString source = QFileInfo(QDir(tempDir), m_Entry.name).filePath();
    m_Destination = QFileInfo(QDir(m_Config->installDir()), m_Entry.targetPath()).filePath();
    const QString patchFile = tempDir + QLatin1Char('/') + m_Entry.patch;
    m_Backup = InstallJournal(m_Config->installDir()).keptPath(QDir::cleanPath(m_Entry.targetPath()));
    m_Replaced = false;

    qDebug() << "FileReplaceTaskSpecification: spec:" << m_Entry.name << " src:" << source
             << " dstFile:" << m_Destination << " hasPatch:"
             << (m_Entry.hasPatch() ? "true" : "false") << " patchFile:" << m_Entry.patch;

    DurableFiles::removeWriterLeftovers(m_Destination);
    const QFileInfo destination(m_Destination);
    if (destination.isDir() && !destination.isSymLink()) {
        failBeforeStart(QObject::tr("Could not install '%1' because '%2' is in the way")
                            .arg(source, m_Destination));
        return;
    }
    if ((destination.exists() || destination.isSymLink()) && !keepInstalledFile())
        return;
    // Every producer writes a new file beside the destination and renames it over the old one
    // once it is complete and on disk, keeping the old file's mode: the installed file is whole
    // at every moment, old or new, also across a power cut. Only a link goes first, since
    // writing must neither follow it out of the installation nor replace it by a file there.
    if (destination.isSymLink() && !QFile::remove(m_Destination)) {
        failBeforeStart(QObject::tr("Could not remove '%1'").arg(m_Destination));
        return;
    }

    SlowFileOpSpecification* producer = nullptr;
    if (!m_Entry.hasTarget()) {
        producer = new FileCopyTaskSpecification(&m_RollbackList, source, m_Destination, this, 1.0);
    } else if (!m_Entry.hasPatch()) {
        if (QFileInfo(source).suffix() == QLatin1String("_lzma2_"))
            producer = new FileUnpackTaskSpecification_lzma2(&m_RollbackList, source,
                                                             m_Destination, this, 0.8);
        else
            producer = new FileUnpackTaskSpecification_zip(&m_RollbackList, source,
                                                           m_Destination, this, 0.8);
    } else {
        qDebug() << "HAS PATCH" << m_Entry.patch;
        emit message(QObject::tr("Patching %1").arg(m_Entry.targetPath()));
        producer = new FileTaskSpecification_patch(&m_RollbackList, m_Backup, patchFile,
                                                   m_Destination, this, 0.8);
        FailedPatchList::rememberIfPatchFails(producer, m_Config, m_Entry);
    }
    producer->setOutputSize(m_Entry.size);
    addSubTask(producer);
    const QString installed = m_Destination;
    connect(producer, &TaskSpecification::finished, this,
            [installed]() { qDebug() << "Install journal: installed" << installed; });
    auto* check = new CheckSignatureTaskSpecification(m_Destination, m_Entry.sha512, true, this, 0.2);
    FailedPatchList::rememberIfCheckFails(check, m_Config, m_Entry);
    addSubTask(check);
    startSubTasks();
}

bool FileReplaceTaskSpecification::keepInstalledFile()
{
    m_FormerPermissions = QFile::permissions(m_Destination);
    // A second name of the installed file in the journal's directory: the new file replaces
    // the installed one by rename, so the kept name goes on naming the old content, costs no
    // room, and a restore is one rename. It is also the patch's source.
    const bool kept = DurableFiles::keepFile(m_Destination, m_Backup);
    qDebug() << "Install journal: kept" << m_Destination << "as" << m_Backup << kept;
    if (!kept) {
        failBeforeStart(QObject::tr("Could not keep the installed '%1' as '%2'")
                            .arg(m_Destination, m_Backup));
        return false;
    }
    // Journalled before anything is written: a producing step that fails half-way journals
    // nothing.
    m_RollbackList.append(RollbackData(RollbackData::FILE_RESTORE, m_Backup, m_Destination));
    m_Replaced = true;
    return true;
}

void FileReplaceTaskSpecification::failBeforeStart(const QString& text)
{
    qWarning() << "FileReplaceTaskSpecification failed:" << text;
    emit message(text);
    undoOwnJournal();
    setFailed();
}

void FileReplaceTaskSpecification::undoOwnJournal()
{
    if (!m_ParentRollbackList) {
        m_RollbackList.rollback(this);
        return;
    }
    // Two replacements run at once: on a full disk the other one may still hold the room that
    // putting the old file back needs. Whatever cannot be undone now goes to the replace list,
    // which undoes its journal once none runs any more, and reports only what fails there.
    RollbackDataList leftOver;
    while (!m_RollbackList.isEmpty()) {
        const RollbackData entry = m_RollbackList.takeLast();
        if (!entry.rollback(nullptr)) {
            qWarning() << "Undo left to the replace list:" << entry.op() << entry.path();
            leftOver.prepend(entry);
        }
    }
    // Undone after every replacement's change, newer ones included: by then the room the file
    // had before is free again. The list's own changes (directories made, paths moved aside)
    // precede all replacements in its journal and are still undone after.
    RollbackDataList& parent = *m_ParentRollbackList;
    int at = 0;
    while (at < parent.size() && parent.at(at).op() != RollbackData::FILE_CREATE
           && parent.at(at).op() != RollbackData::FILE_RESTORE)
        ++at;
    for (int i = leftOver.size() - 1; i >= 0; --i)
        parent.insert(at, leftOver.at(i));
}

void FileReplaceTaskSpecification::subtasksDone()
{
    if (computeState() == FINISHED) {
        // Moved, not copied: the entries now live in the parent's journal only, so that a reset
        // of both does not undo them twice.
        if (m_ParentRollbackList)
            *m_ParentRollbackList += m_RollbackList;
        m_RollbackList.clear();
        // The new file was created afresh; a helper program or script that the name lists do
        // not cover must keep its executable bit.
        if (m_Replaced && QFile::permissions(m_Destination) != m_FormerPermissions
            && !QFile::setPermissions(m_Destination, m_FormerPermissions))
            qWarning() << "Could not carry the permissions over to" << m_Destination;
        makeSingleFileExecutable(m_Config->installDir() + QLatin1Char('/') + m_Entry.targetPath());
        // The mode is part of the installed version: on disk before the installation commits.
        DurableFiles::syncPath(m_Destination);
    } else {
        undoOwnJournal();
        // A file that did not exist before is ours; a failed step may have left part of it.
        const QFileInfo leftover(m_Destination);
        if (!m_Replaced && leftover.isFile() && !leftover.isSymLink())
            QFile::remove(m_Destination);
    }
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceTaskSpecification::reset()
{
    // A worker still writing the destination would race with the rollback.
    QThreadPool::globalInstance()->waitForDone(-1);
    deleteSubTasks();
    undoOwnJournal();
    ComposedTaskSpecification::reset();
}

bool FileReplaceTaskSpecification::isExecutableName(const QString& path)
{
    const QFileInfo info(path);
    return executableNames().contains(info.fileName())
        || librarySuffixes().contains(info.completeSuffix());
}

void FileReplaceTaskSpecification::makeSingleFileExecutable(const QString& path)
{
    const QFileInfo info(path);
    qDebug() << "Executable check" << path << info.fileName() << info.completeSuffix();
    if (!isExecutableName(path))
        return;
    if (!QFile::setPermissions(path, executablePermissions()))
        qWarning() << "Could not set the executable flag on" << path;
    qDebug() << "Set executable flag on" << path;
    emit message(QObject::tr("Set executable flag on %1").arg(path));
}
