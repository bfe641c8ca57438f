#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"
#include "rollback.h"

#include <QFileDevice>
#include <QString>
#include <QStringList>

class Configuration;

// Installs one file of a client run: copies a plain download, unpacks a packed one or patches
// the installed file, then checks the result against the entry's digest. Everything it changes
// in the installation goes into a journal of its own. An installed file that is written over is
// first kept under a second name in the installation journal's directory (a hard link) and
// journalled, so that a rollback puts it back as it was in one rename, also when the producing
// step failed half-way. Every producer replaces the destination by rename once the new file is
// complete and on disk. On success the journal is handed to the
// parent's journal, the new file gets the permission bits of the file it replaced (and the
// executable bits when its name marks a program or a shared library); on failure the journal is
// rolled back at once, and what cannot be undone yet is left to the parent's journal. A patch
// that does not apply, or gives a file with the wrong digest, is recorded in the session's
// FailedPatchList, so that the next run downloads the file whole.
class FileReplaceTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    // parentRollbackList receives the journal on success; it and config are not owned.
    FileReplaceTaskSpecification(const ReplaceEntry& entry, RollbackDataList* parentRollbackList,
                                 Configuration* config, QObject* parent, qreal weight);

    // Gives path read and execute for everyone and write for its owner (0755) when its file
    // name is one of the program names or its complete suffix one of the library suffixes.
    void makeSingleFileExecutable(const QString& path);

    // The names that get the executable bits: compared with QFileInfo::fileName() and
    // QFileInfo::completeSuffix(), case-sensitively.
    static const QStringList& executableNames();
    static const QStringList& librarySuffixes();
    // Read and execute for everyone, write for the owner.
    static QFileDevice::Permissions executablePermissions();
    // Whether the name lists make the file at path a program or a library.
    static bool isExecutableName(const QString& path);

public slots:
    void execute() override;
    // Waits for the work under way, rolls the own journal back and makes the task ready for
    // another execute().
    void reset() override;

protected slots:
    void subtasksDone() override;

private:
    void makeSubtasksAndStart();
    // Keeps the installed file at m_Destination as m_Backup and journals its restore. False
    // (with a message) when the copy could not be made.
    bool keepInstalledFile();
    // Ends a run that fails before any subtask started.
    void failBeforeStart(const QString& text);
    // Undoes the own journal. With a parent journal, an entry that cannot be undone yet is
    // handed to it instead of being reported.
    void undoOwnJournal();

    ReplaceEntry m_Entry;
    RollbackDataList* m_ParentRollbackList; // not owned
    RollbackDataList m_RollbackList;        // all subtasks journal here; handed up on success
    Configuration* m_Config;                // not owned

    // Set by makeSubtasksAndStart() for the current run.
    QString m_Destination; // the installed file
    QString m_Backup;      // second name of the file it replaces, in the journal's directory
    // The file that m_Destination replaces existed; its permission bits are carried over.
    bool m_Replaced = false;
    QFileDevice::Permissions m_FormerPermissions;
};
