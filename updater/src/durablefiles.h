#pragma once

#include <QString>
#include <QStringList>

// File operations on the installation that hold across a power cut: when one returns true, what
// it did is on disk, names included. A failure leaves the target as it was and sets errno.
namespace DurableFiles {

// fsyncs the file or directory at path.
bool syncPath(const QString& path);
// fsyncs the directory that holds path, so that a name created, renamed or removed there stays.
bool syncParentDir(const QString& path);

// Creates the directory path and each missing parent, outermost first, each made durable in
// its parent; the directories it created are appended to created (when not null).
bool makeDirs(const QString& path, QStringList* created = nullptr);

// Gives the file at path (a link is taken as the link) the second name kept, in a directory on
// the same file system: a file written over later, by rename, stays there as it was. Where the
// file system has no hard links, kept becomes a complete copy with the file's permission bits.
bool keepFile(const QString& path, const QString& kept);

// Puts kept back at path in one rename, replacing whatever is there: path is never missing on
// the way. Across file systems, a complete copy takes path's place by rename instead.
bool restoreFile(const QString& kept, const QString& path);

// Copies source to target, replacing target only once the copy is complete and on disk. A new
// target gets the source's permission bits, a replaced one keeps its own.
bool copyFile(const QString& source, const QString& target);

// "There is not enough free space in DIR" for the directory of path, when the errno of a failed
// write says so or when the file system has less than needed bytes free; empty otherwise.
QString lackOfRoom(const QString& path, int error, qint64 needed = 0);

// Removes the temporary files ("NAME.velpatch-XXXXXXXX.tmp") that a writer killed before its
// rename left beside path; the file they belong to is being replaced or undone now.
void removeWriterLeftovers(const QString& path);

} // namespace DurableFiles
