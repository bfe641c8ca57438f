/*
 * Decides at start what to do with an installation that a kill or power cut interrupted, using the
 * journal of InstallJournal. run picks one path. Nothing is done when there is no directory, no
 * journal, or no PLANNED record and nothing kept. The installation is completed when COMMITTED is
 * last or every target already has its new SHA-512; otherwise it is rolled back, once canRollBack
 * has found no replaced file without its old version. complete and rollBack end in
 * InstallJournal::finish, and any failure leaves the journal for the next start, with its text
 * stored by fail.
 */
#include "installrecovery.h"

#include "durablefiles.h"
#include "filedeletelisttaskspecification.h"
#include "filedeletetaskspecification.h"
#include "filedigest.h"
#include "filereplacetaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

// A dangling symlink counts as present.
bool exists(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Targets are the records whose path ends up holding a file of the new version, with its SHA-512
// in extra.
bool isTarget(const InstallJournal::Record& record)
{
    return record.kind == InstallJournal::Record::KEEP
        || record.kind == InstallJournal::Record::CREATE;
}

} // namespace

InstallRecovery::InstallRecovery(const QString& installDir, QObject* parent)
    : QObject(parent), m_Journal(installDir), m_InstallDir(installDir)
{
}

InstallRecovery::Outcome InstallRecovery::run()
{
    if (!m_Journal.directoryExists())
        return Outcome::NOTHING_TO_DO;
    qDebug() << "Install journal: found" << m_Journal.directory();

    QList<Record> records;
    const InstallJournal::ReadResult read = m_Journal.read(&records);
    // A damaged journal stops recovery before anything is touched.
    if (read == InstallJournal::ReadResult::DAMAGED) {
        return fail(tr("The installation journal %1 is damaged. Nothing was changed; the "
                       "installation may hold files of two versions. Once it works again, "
                       "remove %2.")
                        .arg(m_Journal.journalPath(), m_Journal.directory()));
    }
    if (read == InstallJournal::ReadResult::ABSENT) {
        // The journal goes first when an installation ends: what is left is not needed.
        qDebug() << "Install journal: removing what an ended installation left" << m_Journal.directory();
        // The result of finish is not checked; a directory that is left is found again at the next
        // start.
        m_Journal.finish();
        return Outcome::NOTHING_TO_DO;
    }
    // PLANNED is the last record begin writes, so its presence means the whole plan is on disk and
    // changes may have begun.
    const bool planned = std::any_of(records.cbegin(), records.cend(), [](const Record& r) {
        return r.kind == Record::PLANNED;
    });
    if (!planned) {
        // The plan goes to disk before the first change: without it nothing was changed, unless
        // something is kept here that says otherwise.
        if (m_Journal.holdsKeptFiles()) {
            return fail(tr("The installation journal %1 is incomplete, but %2 holds files of "
                           "the installation. Nothing was changed.")
                            .arg(m_Journal.journalPath(), m_Journal.directory()));
        }
        qDebug() << "Install journal: no change was begun; removed" << m_Journal.directory();
        m_Journal.finish();
        return Outcome::NOTHING_TO_DO;
    }

    // read makes sure the first record is BEGIN, whose path holds the version.
    const QString version = records.first().path;
    // COMMITTED is appended after PLANNED, so it can only be the last record.
    const bool committed = records.last().kind == Record::COMMITTED;
    // A kill after the last file was placed but before the commit leaves every target at its new
    // digest, so going forward is consistent; complete then also carries out the DELETE records.
    if (committed || newVersionInPlace(records)) {
        qDebug() << "Install journal: completing installation" << version << committed;
        emit message(tr("An interrupted installation of version %1 is completed").arg(version));
        if (!complete(records))
            return fail(tr("Could not complete the interrupted installation; see %1")
                            .arg(m_Journal.journalPath()));
        emit message(tr("The installation of version %1 is complete").arg(version));
        return Outcome::COMPLETED;
    }
    qDebug() << "Install journal: rolling back installation" << version;
    emit message(tr("An interrupted installation of version %1 is undone").arg(version));
    // canRollBack runs first so that a file that cannot be restored is refused before any file is
    // touched; both set the failure text through fail.
    if (!canRollBack(records) || !rollBack(records))
        return Outcome::FAILED;
    emit message(tr("The previous version is restored"));
    return Outcome::ROLLED_BACK;
}

InstallRecovery::Outcome InstallRecovery::fail(const QString& text)
{
    qWarning() << "Install journal:" << text;
    m_Failure = text;
    return Outcome::FAILED;
}

bool InstallRecovery::newVersionInPlace(const QList<Record>& records) const
{
    for (const Record& record : records) {
        if (!isTarget(record))
            continue;
        const QString path = m_Journal.installPath(record.path);
        const QFileInfo info(path);
        // Anything other than a regular file, or a digest that differs, means the new version is
        // not fully in place. Hex digests are compared without regard to case.
        if (!info.isFile() || info.isSymLink()
            || QString::compare(FileDigest::sha512(path), record.extra, Qt::CaseInsensitive) != 0)
            return false;
    }
    return true;
}

bool InstallRecovery::complete(const QList<Record>& records)
{
    // Each step checks the current state first, so completing again after another interruption
    // repeats no harm.
    for (const Record& record : records) {
        if (isTarget(record)) {
            const QString path = m_Journal.installPath(record.path);
            DurableFiles::removeWriterLeftovers(path);
            // The one mode change an installation makes after a file is in place.
            if (FileReplaceTaskSpecification::isExecutableName(path)
                && QFile::permissions(path) != FileReplaceTaskSpecification::executablePermissions()) {
                QFile::setPermissions(path, FileReplaceTaskSpecification::executablePermissions());
                DurableFiles::syncPath(path);
            }
        } else if (record.kind == Record::DELETE) {
            const DeleteEntry entry{record.path, record.extra == QLatin1String("dir")};
            // An entry that pathToDelete turns into an empty path is skipped, as is a path that is
            // already gone.
            const QString path = FileDeleteListTaskSpecification::pathToDelete(m_InstallDir, entry);
            if (path.isEmpty() || !exists(path))
                continue;
            // A removal that fails is only logged; completion goes on and still finishes the
            // journal.
            const bool removed = FileDeleteTaskSpecification::removePath(path, entry.isDirectory)
                != FileDeleteTaskSpecification::Removed::NOTHING;
            qDebug() << "Install journal: deleted" << path << removed;
            DurableFiles::syncParentDir(path);
        }
    }
    return m_Journal.finish();
}

bool InstallRecovery::canRollBack(const QList<Record>& records)
{
    for (const Record& record : records) {
        if (record.kind != Record::KEEP)
            continue;
        const QString kept = m_Journal.keptPath(record.path);
        const QString path = m_Journal.installPath(record.path);
        // With the kept file present, rollBack can restore the old version.
        if (exists(kept))
            continue;
        // Without its kept file, an installed file that is not yet the new version was never
        // touched; one that is cannot be put back.
        if (QFileInfo(path).isFile()
            && QString::compare(FileDigest::sha512(path), record.extra, Qt::CaseInsensitive) == 0) {
            fail(tr("Could not restore %1: its previous version %2 is missing. Nothing was "
                    "changed; see %3.")
                     .arg(path, kept, m_Journal.journalPath()));
            return false;
        }
    }
    return true;
}

bool InstallRecovery::rollBack(const QList<Record>& records)
{
    QStringList failed;
    // Records are undone in the reverse of their planned order, so each step is undone after every
    // step planned after it.
    for (auto it = records.crbegin(); it != records.crend(); ++it) {
        const Record& record = *it;
        const QString path = m_Journal.installPath(record.path);
        switch (record.kind) {
        case Record::KEEP: {
            DurableFiles::removeWriterLeftovers(path);
            const QString kept = m_Journal.keptPath(record.path);
            // Without a kept file, canRollBack has established that the installed file is not the
            // new version, so it is left as it is.
            if (!exists(kept))
                break;
            if (DurableFiles::restoreFile(kept, path))
                qDebug() << "Install journal: restored" << path;
            else
                failed << path;
            break;
        }
        case Record::CREATE:
            DurableFiles::removeWriterLeftovers(path);
            // A real directory at a created path is not removed, but a file or a symlink is, even
            // a symlink to a directory.
            if (exists(path) && !(QFileInfo(path).isDir() && !QFileInfo(path).isSymLink())) {
                if (QFile::remove(path))
                    DurableFiles::syncParentDir(path);
                else
                    failed << path;
            }
            break;
        case Record::MAKE_DIR:
            // Left in place when something not ours is in it.
            if (QFileInfo(path).isDir() && QDir().rmdir(path))
                DurableFiles::syncParentDir(path);
            break;
        case Record::MOVE_ASIDE: {
            const QString aside = m_Journal.asidePath(record.extra);
            if (!exists(aside))
                break;
            const QFileInfo current(path);
            if (current.isDir() && !current.isSymLink())
                QDir().rmdir(path); // the directory made in its place, empty by now
            // Both parent directories are synced so that the move back is durable in both places.
            if (QFile::rename(aside, path)) {
                DurableFiles::syncParentDir(path);
                DurableFiles::syncParentDir(aside);
            } else {
                failed << path;
            }
            break;
        }
        default:
            break;
        }
    }
    // Every record is still tried before giving up; the journal stays, so the next start repeats
    // the rollback.
    if (!failed.isEmpty()) {
        fail(tr("Could not restore %1; the next start tries again from %2")
                 .arg(failed.join(QStringLiteral(", ")), m_Journal.journalPath()));
        return false;
    }
    return m_Journal.finish();
}
