#pragma once

#include "downloadreplacelists.h"

#include <QList>
#include <QString>

class CheckSignatureTaskSpecification;
class Configuration;
class TaskSpecification;

// The patches that failed to apply, or gave a file with the wrong digest, in this session. Kept
// in a small file in the session's temporary directory, so that the next run of the same
// session downloads those files whole instead of failing on the same patch again.
//
// A patch is known by its section, the target it produces, its name and its digest: a release
// published again with a repaired patch under the same name is tried again.
//
// Plain value class: each user reads or writes the file through its own object. Written only in
// the GUI thread; the download/replace computation reads it on a worker thread while nothing
// writes it.
class FailedPatchList
{
public:
    struct Entry
    {
        QString section;
        QString target;
        QString name;   // the patch download
        QString sha512; // digest of the patch file, hexadecimal
    };

    // The list of the session whose temporary directory is tempDir; nothing is read yet.
    explicit FailedPatchList(const QString& tempDir);

    // The file in the temporary directory.
    static QString fileName();
    QString path() const { return m_Path; }

    // Reads the file. A missing file is an empty list; lines that cannot be read (a file cut
    // short, say) are skipped. False only when the file exists and cannot be opened.
    [[nodiscard]] bool load();
    const QList<Entry>& entries() const { return m_Entries; }
    // Whether the patch was recorded; digests compare without regard to letter case.
    bool contains(const PatchEntry& patch) const;
    bool contains(const Entry& entry) const;

    // Loads the file, adds the entry unless it is there, and replaces the file as a whole (a
    // run stopped while writing leaves the previous list). False when it cannot be written.
    [[nodiscard]] bool add(const Entry& entry);

    // Records the patch of a replace entry whose application failed, under the digest its
    // download was checked against, so that the next run downloads the file whole. False when
    // the entry has no patch, or (with a warning in the log) no digest for it or the list
    // cannot be written.
    static bool rememberFailure(const QString& tempDir, const ReplaceEntry& entry);

    // Calls rememberFailure, in config's temporary directory, for the patch of entry when
    // patchTask (which applies it) ends FAILED, or when check (which checks the file it gave)
    // fails. Connects nothing for an entry without patch; config is not owned.
    static void rememberIfPatchFails(TaskSpecification* patchTask, const Configuration* config,
                                     const ReplaceEntry& entry);
    static void rememberIfCheckFails(CheckSignatureTaskSpecification* check,
                                     const Configuration* config, const ReplaceEntry& entry);

private:
    QString m_Path;
    QList<Entry> m_Entries;
};
