#include "filedeletelisttaskspecification.h"

#include "configuration.h"
#include "durablefiles.h"
#include "filedeletetaskspecification.h"
#include "installjournal.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace {

bool isStrictlyBelow(const QString& dir, const QString& path)
{
    const QString prefix = dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
    return path.length() > prefix.length() && path.startsWith(prefix);
}

enum class Location {
    INSIDE,  // below the installation directory, also after resolving links in its parents
    OUTSIDE, // the installation directory itself or anything not below it
    ABSENT,  // lexically inside, but its parent directory does not exist: nothing to delete
};

// Where `path` (already cleaned) lies. The last component is not resolved: a link there is
// deleted itself, not followed. Every directory component is, so that a link to a directory
// elsewhere cannot carry a deletion out of the installation.
Location locate(const QString& installDir, const QString& path)
{
    const QString lexicalInstall = QDir::cleanPath(QDir(installDir).absolutePath());
    if (!isStrictlyBelow(lexicalInstall, QDir::cleanPath(QFileInfo(path).absoluteFilePath())))
        return Location::OUTSIDE;
    const QString realInstall = QFileInfo(installDir).canonicalFilePath();
    if (realInstall.isEmpty())
        return Location::ABSENT;
    const QString realParent = QFileInfo(QFileInfo(path).absolutePath()).canonicalFilePath();
    if (realParent.isEmpty())
        return Location::ABSENT;
    if (realParent != realInstall && !isStrictlyBelow(realInstall, realParent))
        return Location::OUTSIDE;
    return Location::INSIDE;
}

} // namespace

QString FileDeleteListTaskSpecification::pathToDelete(const QString& installDir,
                                                     const DeleteEntry& entry, bool* outside)
{
    const QString path = QDir::cleanPath(QFileInfo(QDir(installDir), entry.path).filePath());
    Location location = locate(installDir, path);
    // The installation journal's directory is the updater's own, not the release's.
    const QString journalDir = QDir::cleanPath(InstallJournal(installDir).directory());
    if (path == journalDir || isStrictlyBelow(journalDir, path))
        location = Location::OUTSIDE;
    if (outside)
        *outside = location == Location::OUTSIDE;
    return location == Location::INSIDE ? path : QString();
}

FileDeleteListTaskSpecification::FileDeleteListTaskSpecification(QList<DeleteEntry>* deletes,
                                                                 Configuration* config,
                                                                 QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Deletes(deletes), m_Config(config)
{
}

void FileDeleteListTaskSpecification::execute()
{
    emit message(QObject::tr("Starting deleting files"));
    // Built now rather than at construction: the list is filled after this task is created.
    deleteSubTasks();
    const QString installDir = m_Config->installDir();
    const QList<DeleteEntry> entries = *m_Deletes;
    const qreal weight = entries.isEmpty() ? 0 : 1.0 / entries.size();
    for (const DeleteEntry& entry : entries) {
        bool outside = false;
        const QString path = pathToDelete(installDir, entry, &outside);
        if (!path.isEmpty()) {
            addSubTask(
                new FileDeleteTaskSpecification(false, path, entry.isDirectory, this, weight));
        } else if (outside) {
            qWarning() << "Refusing to delete outside the installation directory" << entry.path;
            emit message(
                QObject::tr("Not deleting '%1': it is not inside the installation directory")
                    .arg(entry.path));
        } else {
            qDebug() << "Nothing to delete at" << entry.path;
        }
    }
    startSubTasks();
}

void FileDeleteListTaskSpecification::subtasksDone()
{
    // The deletions must be on disk before the journal that would redo them goes.
    const QString installDir = m_Config->installDir();
    QSet<QString> parents;
    for (const DeleteEntry& entry : qAsConst(*m_Deletes)) {
        const QString path = pathToDelete(installDir, entry);
        if (!path.isEmpty())
            parents.insert(QFileInfo(path).path());
    }
    for (const QString& parent : qAsConst(parents))
        DurableFiles::syncPath(parent);

    InstallJournal journal(installDir);
    QList<InstallJournal::Record> records;
    if (journal.read(&records) == InstallJournal::ReadResult::OK && !records.isEmpty()
        && records.last().kind == InstallJournal::Record::COMMITTED)
        journal.finish();
    ComposedTaskSpecification::subtasksDone();
}
