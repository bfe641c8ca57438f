#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"
#include "installjournal.h"
#include "rollback.h"

#include <QList>
#include <QString>
#include <QStringList>

class Configuration;

// Installs the files of a client run: creates the missing target directories (sorted, so that
// parents come first), then replaces the files two at a time. A path in the way of the new
// layout (a file where a directory is needed, or a directory where a file goes) is moved aside
// first when this release deletes it, and the install fails naming it otherwise. If anything
// fails, everything the list changed is rolled back; on success the moved-aside paths are
// removed and their delete entries taken out of the list, since they are done.
//
// Before the first change the whole plan is written to the installation journal, and once
// every file is in place and verified the journal is committed: a start after a power cut or a
// kill finishes or undoes the installation from it (InstallRecovery).
class FileReplaceListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    // replaces and deletes are the lists of the run, not owned; config is not owned.
    FileReplaceListTaskSpecification(QList<ReplaceEntry>* replaces, QList<DeleteEntry>* deletes,
                                     Configuration* config, QObject* parent, qreal weight);

public slots:
    void execute() override;
    // Undoes what the list and its running replacements changed.
    void reset() override;

protected slots:
    void subtasksDone() override;

private:
    void makeSubtasksAndStart();
    // The delete entry that removes relPath, or -1. A non-empty directory needs a directory
    // entry, since the release would not otherwise remove its contents.
    int deleteEntryFor(const QString& relPath, bool isNonEmptyDir) const;
    // Appends to plan the directories that creating dirs makes, outermost first.
    void planDirectories(const QStringList& dirs, QList<InstallJournal::Record>* plan) const;
    // Appends the files to install and the deletions; false (with a message) when the digest
    // of a plain file cannot be read.
    bool planFiles(const QStringList& inTheWay, QList<InstallJournal::Record>* plan);
    // Writes the plan to disk before anything is changed; false with a message.
    bool beginJournal(InstallJournal& journal, const QList<InstallJournal::Record>& plan);
    // Marks the journal committed; false with a message.
    bool commitJournal();
    // Undoes the list's journal and ends the installation journal when that was complete.
    void rollBack();

    QList<ReplaceEntry>* m_Replaces; // not owned
    QList<DeleteEntry>* m_Deletes;   // not owned
    RollbackDataList m_RollbackList; // directories, moves aside and the succeeded replacements
    Configuration* m_Config;         // not owned

    // The paths moved aside in this run (full path of the aside name) and the delete entries
    // they carry out; removed on success.
    QStringList m_Aside;
    QList<DeleteEntry> m_DoneDeletes;
    bool m_JournalBegun = false; // this run wrote an installation journal not yet ended
};

// The updater run's installation: assembles the new updater in the temporary directory
// (unpacking containers and patching copies of the installed files there), checks every file
// it assembles against its digest, makes the new program executable, writes the update.ini the
// new updater continues from and copies the updater's translations. Nothing outside the
// temporary directory is written. A patch that does not apply, or gives a file with the wrong
// digest, is recorded in the session's FailedPatchList, so that the next run downloads the file
// whole.
class UpdateSelfUnzipTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    // replaces is the list of the run, not owned; config is not owned.
    UpdateSelfUnzipTaskSpecification(QList<ReplaceEntry>* replaces, Configuration* config,
                                     QObject* parent, qreal weight);

public slots:
    void execute() override;
    // Waits for the work under way and makes the task ready for another execute().
    void reset() override;

protected slots:
    void subtasksDone() override;

private:
    void makeSubtasksAndStart();
    void copyTranslations();

    QList<ReplaceEntry>* m_Replaces; // not owned
    Configuration* m_Config;         // not owned
};
