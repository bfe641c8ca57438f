/*
 * Installs the files of a client run and assembles the updater's own new version.
 * FileReplaceListTaskSpecification validates the target names, finds paths that block the new
 * layout, and queues subtasks in this order: renames that move those paths aside, creation of the
 * missing directories, and one FileReplaceTaskSpecification per entry. Before anything starts, it
 * writes the whole plan to the InstallJournal. In subtasksDone it commits the journal, or rolls
 * back through m_RollbackList, which the moves, the directories and the succeeded replacements all
 * share. UpdateSelfUnzipTaskSpecification patches or unpacks each targeted entry into the
 * temporary directory and queues a signature check behind each producer. Once all of that is done,
 * it sets the program's mode, writes the temporary update.ini and copies the translations.
 */
#include "filereplacelisttaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "failedpatchlist.h"
#include "filedigest.h"
#include "filereplacetaskspecification.h"
#include "filerenametaskspecification.h"
#include "filetaskspecification_patch.h"
#include "installjournal.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "updateinidata.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThreadPool>

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(
    QList<ReplaceEntry>* replaces, QList<DeleteEntry>* deletes, Configuration* config,
    QObject* parent, qreal weight)
    : ComposedTaskSpecification(2, parent, weight),
      m_Replaces(replaces),
      m_Deletes(deletes),
      m_Config(config)
{
}

void FileReplaceListTaskSpecification::execute()
{
    emit message(QObject::tr("Starting file updates"));
    makeSubtasksAndStart();
}

void FileReplaceListTaskSpecification::makeSubtasksAndStart()
{
    // Clears the previous run's state, so that a repeated execute() starts with no paths aside and
    // no journal to end.
    m_Aside.clear();
    m_DoneDeletes.clear();
    m_JournalBegun = false;
    const QString installDir = m_Config->installDir();
    const QDir install(installDir);

    QStringList targets;
    // The first component of the cleaned path is compared. A target whose first directory carries
    // the journal's name fails the whole task before anything on disk is changed.
    for (const ReplaceEntry& entry : qAsConst(*m_Replaces)) {
        targets << QDir::cleanPath(entry.targetPath());
        // The installation journal's directory is the updater's own, not the release's.
        if (targets.last().section(QLatin1Char('/'), 0, 0) == InstallJournal::directoryName()) {
            emit message(QObject::tr("Could not install '%1': the name is reserved for the updater")
                             .arg(entry.targetPath()));
            setFailed();
            return;
        }
    }

    // Paths in the way of the new layout: a file (or link) where a directory is needed, or a
    // directory where a file goes. Checked before anything is changed.
    QStringList inTheWay;
    // Walks each prefix of the target. For "a/b/c.dat" the prefixes are "a", "a/b" and
    // "a/b/c.dat". A file at "a/b" is in the way because it is not the last part and not a
    // directory. A directory at "a/b/c.dat" is in the way because it is the last part.
    for (const QString& target : qAsConst(targets)) {
        const QStringList parts = target.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        QString prefix;
        for (int i = 0; i < parts.size(); ++i) {
            prefix = i == 0 ? parts[i] : prefix + QLatin1Char('/') + parts[i];
            const QFileInfo info(install.filePath(prefix));
            // The first missing prefix ends the walk, since nothing below it can exist. The
            // isSymLink() test keeps a dangling link counted as present.
            if (!info.exists() && !info.isSymLink())
                break;
            const bool last = i == parts.size() - 1;
            if (last ? info.isDir() : !info.isDir()) {
                if (!inTheWay.contains(prefix))
                    inTheWay << prefix;
                break;
            }
        }
    }
    InstallJournal journal(installDir);
    // The plan always opens with a BEGIN record that carries the configured version.
    QList<InstallJournal::Record> plan{
        {InstallJournal::Record::BEGIN, QString::number(m_Config->version()), QString()}};
    QList<TaskSpecification*> moves;
    for (const QString& relPath : qAsConst(inTheWay)) {
        const QFileInfo info(install.filePath(relPath));
        // Hidden and system entries count, so a directory that holds only dotfiles is non-empty. A
        // link is never treated as a non-empty directory.
        const bool nonEmptyDir = info.isDir() && !info.isSymLink()
            && !QDir(info.filePath()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot
                                              | QDir::Hidden | QDir::System);
        const int index = deleteEntryFor(relPath, nonEmptyDir);
        if (index < 0) {
            // The moves are not subtasks yet, so they are deleted here. Nothing on disk has
            // changed at this point.
            qDeleteAll(moves);
            qWarning() << "Path in the way of the installation:" << info.filePath();
            emit message(QObject::tr("Could not install the update because '%1' is in the way")
                             .arg(info.filePath()));
            setFailed();
            return;
        }
        // The aside name is the running index: "0" for the first path, "1" for the second. The
        // same index goes into the MOVE_ASIDE record, which ties the record to the moved path.
        const QString aside = journal.asidePath(QString::number(m_Aside.size()));
        qDebug() << "Moving aside" << info.filePath() << "to" << aside;
        plan << InstallJournal::Record{InstallJournal::Record::MOVE_ASIDE, relPath,
                                       QString::number(m_Aside.size())};
        m_Aside << aside;
        // Recording the entry here keeps its DELETE record out of the plan. On success, the entry
        // is taken out of the delete list.
        m_DoneDeletes << m_Deletes->at(index);
        // Weight 0: the moves are not part of the progress the list reports.
        moves << new FileRenameTaskSpecification(info.filePath(), aside, &m_RollbackList, this, 0);
    }
    // The moves are added first, so they run before the directories are made and before any file
    // is replaced.
    for (TaskSpecification* move : qAsConst(moves))
        addSubTask(move);

    QSet<QString> seen;
    QStringList dirs;
    for (const ReplaceEntry& entry : qAsConst(*m_Replaces)) {
        const QFileInfo info(install, entry.targetPath());
        const QString dir = info.path();
        // Each distinct parent directory is checked once: targets "a/x" and "a/y" yield one check
        // of "a".
        if (seen.contains(dir))
            continue;
        seen.insert(dir);
        if (!info.dir().exists())
            dirs << dir;
    }
    // Sorting puts a parent before its children, for example ".../a" before ".../a/b".
    dirs.sort();
    for (const QString& dir : qAsConst(dirs))
        addSubTask(new DirCreateTaskSpecification(dir, &m_RollbackList, this, 0.1 / dirs.size()));
    // The plan is built from the disk as it is before any subtask runs, so nothing has been moved
    // or created yet.
    planDirectories(dirs, &plan);
    // None of the subtasks has started, so deleting them undoes everything.
    if (!planFiles(inTheWay, &plan) || !beginJournal(journal, plan)) {
        deleteSubTasks();
        setFailed();
        return;
    }

    if (!m_Replaces->isEmpty()) {
        // With 3 replacements and some directories each weighs 0.3, so the total comes to 1.0 with
        // the directories' 0.1. Without directories each weighs 1/3.
        const qreal weight = (dirs.isEmpty() ? 1.0 : 0.9) / m_Replaces->size();
        for (const ReplaceEntry& entry : qAsConst(*m_Replaces))
            addSubTask(new FileReplaceTaskSpecification(entry, &m_RollbackList, m_Config, this,
                                                        weight));
    }
    // The moves and the directories complete inside their execute(), so they are all done
    // before the first replacement starts.
    startSubTasks();
}

int FileReplaceListTaskSpecification::deleteEntryFor(const QString& relPath,
                                                     bool isNonEmptyDir) const
{
    if (!m_Deletes)
        return -1;
    for (int i = 0; i < m_Deletes->size(); ++i) {
        const DeleteEntry& entry = m_Deletes->at(i);
        // A directory entry matches any kind of path. A file entry matches only a file, a link or
        // an empty directory.
        if (QDir::cleanPath(entry.path) == relPath && (entry.isDirectory || !isNonEmptyDir))
            return i;
    }
    return -1;
}

void FileReplaceListTaskSpecification::planDirectories(
    const QStringList& dirs, QList<InstallJournal::Record>* plan) const
{
    // Every directory that creating dirs makes, outermost first, as DirCreate makes them.
    const QString installDir = QDir::cleanPath(m_Config->installDir());
    QStringList made;
    for (const QString& dir : dirs) {
        QStringList chain;
        // Walks upwards from each directory while it lies below the installation directory, is
        // missing and is not already planned. Prepending puts the outermost first. With "/i/a"
        // missing, "/i/a/b" gives "/i/a" and then "/i/a/b". A later "/i/a/c" stops at "/i/a".
        for (QString d = QDir::cleanPath(dir); d.startsWith(installDir + QLatin1Char('/'))
             && !QFileInfo(d).exists() && !made.contains(d);
             d = QFileInfo(d).path())
            chain.prepend(d);
        for (const QString& d : qAsConst(chain)) {
            made << d;
            // Dropping the installation directory and its slash leaves the relative path, for
            // example "a/b".
            plan->append({InstallJournal::Record::MAKE_DIR, d.mid(installDir.size() + 1), QString()});
        }
    }
}

bool FileReplaceListTaskSpecification::planFiles(const QStringList& inTheWay,
                                                 QList<InstallJournal::Record>* plan)
{
    const QDir install(m_Config->installDir());
    for (const ReplaceEntry& entry : qAsConst(*m_Replaces)) {
        const QString relPath = QDir::cleanPath(entry.targetPath());
        const QFileInfo info(install.filePath(relPath));
        // A path that will be moved aside counts as a creation, because nothing will stand there
        // when the replacement runs.
        const bool kept = (info.exists() || info.isSymLink()) && !inTheWay.contains(relPath);
        // Lowercased to match FileDigest, which returns lowercase hexadecimal.
        QString digest = entry.sha512.toLower();
        if (digest.isEmpty()) {
            // Only an entry made without one (the work lists always give it): the download is
            // the file, verified already.
            digest = FileDigest::sha512(QFileInfo(QDir(m_Config->tempDir()), entry.name).filePath());
            if (digest.isEmpty()) {
                emit message(QObject::tr("Could not read '%1'").arg(entry.name));
                return false;
            }
        }
        plan->append({kept ? InstallJournal::Record::KEEP : InstallJournal::Record::CREATE,
                      relPath, digest});
    }
    // Only the deletions not already carried out by a move are journalled. The "dir" marker flags
    // a directory entry.
    for (const DeleteEntry& entry : qAsConst(*m_Deletes)) {
        if (!m_DoneDeletes.contains(entry))
            plan->append({InstallJournal::Record::DELETE, QDir::cleanPath(entry.path),
                          entry.isDirectory ? QStringLiteral("dir") : QString()});
    }
    return true;
}

bool FileReplaceListTaskSpecification::beginJournal(InstallJournal& journal,
                                                    const QList<InstallJournal::Record>& plan)
{
    QString error;
    if (journal.begin(plan, &error)) {
        // Only this flag lets commitJournal() and rollBack() act on the journal.
        m_JournalBegun = true;
        return true;
    }
    qWarning() << "Install journal: could not begin" << error;
    emit message(QObject::tr("Could not write the installation journal: %1").arg(error));
    // Nothing was changed yet; what begin() made is of no use.
    if (!journal.directoryExists() || !journal.holdsKeptFiles())
        journal.finish();
    return false;
}

void FileReplaceListTaskSpecification::subtasksDone()
{
    // A failed subtask leads to a rollback. The failed state comes from computeState() in the base
    // class.
    if (computeState() != FINISHED) {
        emit message(QObject::tr("rolling back file updates"));
        rollBack();
    } else if (!commitJournal()) {
        emit message(QObject::tr("rolling back file updates"));
        rollBack();
        m_Aside.clear();
        m_DoneDeletes.clear();
        setFailed();
        return;
    } else {
        // The moved-aside paths were to be deleted by this release: they go with the journal's
        // directory once the delete list is done, and the delete list must not remove what now
        // stands at their former place.
        for (const DeleteEntry& entry : qAsConst(m_DoneDeletes))
            m_Deletes->removeAll(entry);
    }
    m_Aside.clear();
    m_DoneDeletes.clear();
    ComposedTaskSpecification::subtasksDone();
}

bool FileReplaceListTaskSpecification::commitJournal()
{
    if (!m_JournalBegun)
        return true;
    QString error;
    // A fresh InstallJournal for the same directory is enough, because the journal's state is on
    // disk, not in the object.
    if (InstallJournal(m_Config->installDir()).commit(&error))
        return true;
    qWarning() << "Install journal: could not commit" << error;
    emit message(QObject::tr("Could not write the installation journal: %1").arg(error));
    return false;
}

void FileReplaceListTaskSpecification::rollBack()
{
    // The rollback runs even when no journal was begun, for example after a failure while
    // planning.
    const bool complete = m_RollbackList.rollback(this);
    if (!m_JournalBegun)
        return;
    // Cleared first, so that a later reset() after a failed run does not end the journal a second
    // time.
    m_JournalBegun = false;
    InstallJournal journal(m_Config->installDir());
    // The journal is removed only when every change was undone.
    if (complete) {
        journal.finish();
        return;
    }
    // What could not be undone now is undone from the journal at the next start.
    qWarning() << "Install journal: kept for the next start" << journal.journalPath();
    emit message(QObject::tr("The installation could not be undone completely; the next start "
                             "will finish the undo from %1")
                     .arg(journal.journalPath()));
}

void FileReplaceListTaskSpecification::reset()
{
    // Each replacement still holding its own journal rolls it back (after its work is done).
    const QList<TaskSpecification*> tasks = subTasks();
    // Each replacement is reset first and undoes its own changes before the list undoes its
    // directories and moves.
    for (TaskSpecification* task : tasks)
        task->reset();
    deleteSubTasks();
    rollBack();
    m_Aside.clear();
    m_DoneDeletes.clear();
    ComposedTaskSpecification::reset();
}

UpdateSelfUnzipTaskSpecification::UpdateSelfUnzipTaskSpecification(QList<ReplaceEntry>* replaces,
                                                                   Configuration* config,
                                                                   QObject* parent, qreal weight)
    : ComposedTaskSpecification(2, parent, weight), m_Replaces(replaces), m_Config(config)
{
}

void UpdateSelfUnzipTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void UpdateSelfUnzipTaskSpecification::makeSubtasksAndStart()
{
    const QString tempDir = m_Config->tempDir();
    const QString installDir = m_Config->installDir();
    for (const ReplaceEntry& entry : qAsConst(*m_Replaces)) {
        // The download of an entry without target already is the file, verified, in place.
        if (!entry.hasTarget())
            continue;
        qDebug() << "Extracting updater file" << entry.name << entry.targetPath()
                 << (entry.hasPatch() ? "true" : "false");
        // The file is assembled under the same relative path inside the temporary directory, and
        // mkpath() creates every missing level.
        const QString out = tempDir + QLatin1Char('/') + entry.targetPath();
        const QDir outDir = QFileInfo(out).absoluteDir();
        if (!outDir.exists())
            QDir().mkpath(outDir.path());

        SlowFileOpSpecification* producer = nullptr;
        if (entry.hasPatch()) {
            const QString backup = out + QStringLiteral("_old");
            // QFile::copy() does not overwrite an existing file, so a stale "_old" copy is removed
            // first. The patch then applies to a fresh copy of the installed file.
            QFile::remove(backup);
            QFile::copy(installDir + QLatin1Char('/') + entry.targetPath(), backup);
            emit message(QObject::tr("Patching %1").arg(entry.targetPath()));
            // With a null rollback list nothing is journalled, because only the temporary
            // directory is written.
            producer = new FileTaskSpecification_patch(
                nullptr, backup, tempDir + QLatin1Char('/') + entry.patch, out, this, 1.0);
        } else if (QFileInfo(entry.name).suffix() == QLatin1String("_lzma2_")) {
            producer = new FileUnpackTaskSpecification_lzma2(
                nullptr, tempDir + QLatin1Char('/') + entry.name, out, this, 1.0);
        } else {
            producer = new FileUnpackTaskSpecification_zip(
                nullptr, tempDir + QLatin1Char('/') + entry.name, out, this, 1.0);
        }
        producer->setOutputSize(entry.size);
        addSubTask(producer);
        // The new updater is started from here without another look: check each assembled file
        // once it is written. Queued behind the running work, so two at a time still holds.
        connect(producer, &TaskSpecification::finished, this, [this, out, entry]() {
            auto* check = new CheckSignatureTaskSpecification(out, entry.sha512, true, this, 0);
            FailedPatchList::rememberIfCheckFails(check, m_Config, entry);
            addSubTask(check);
        });
        FailedPatchList::rememberIfPatchFails(producer, m_Config, entry);
    }
    startSubTasks();
}

void UpdateSelfUnzipTaskSpecification::subtasksDone()
{
    const QString tempDir = m_Config->tempDir();
    const QString program = tempDir + QStringLiteral("/update");
    // A missing program is only logged, and a failure to set its mode only gives a warning.
    // Neither fails the task.
    const bool exists = QFile::exists(program);
    qDebug() << "chmod +x" << program << exists;
    if (exists
        && !QFile::setPermissions(program, FileReplaceTaskSpecification::executablePermissions()))
        qWarning() << "Could not set the executable flag on" << program;

    if (!UpdateIniData::modifyTempIni(tempDir)) {
        qDebug() << "Failed to write temp update.ini";
        emit error(QObject::tr("Failed to write temp update.ini. The updater does not seem to "
                               "have the required write permissions."));
        // Without it the new updater would not continue this session.
        setFailed();
        return;
    }
    // Translations are copied only after update.ini was written.
    copyTranslations();
    ComposedTaskSpecification::subtasksDone();
}

void UpdateSelfUnzipTaskSpecification::copyTranslations()
{
    const QString from = QCoreApplication::applicationDirPath() + QStringLiteral("/translations");
    const QStringList files = QDir(from).entryList({QStringLiteral("update_*.qm")}, QDir::Files,
                                                   QDir::NoSort);
    const QString to = m_Config->tempDir() + QStringLiteral("/translations");
    if (!QDir(to).exists())
        QDir().mkdir(to);
    for (const QString& file : files) {
        const QString source = from + QLatin1Char('/') + file;
        const QString target = to + QLatin1Char('/') + file;
        qDebug() << "Copying qm file" << source << target;
        // A translation that already exists is kept, and a failed copy is ignored.
        if (!QFile::exists(target))
            QFile::copy(source, target);
    }
}

void UpdateSelfUnzipTaskSpecification::reset()
{
    // A worker still writing into the temporary directory would race with the next run.
    QThreadPool::globalInstance()->waitForDone(-1);
    deleteSubTasks();
    ComposedTaskSpecification::reset();
}
