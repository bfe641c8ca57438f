/*
 * Writes and reads the write-ahead journal of an installation, kept in a hidden directory below
 * the installation directory. Each record is one line: the kind's name, the percent-encoded path
 * and extra, and a CRC-32 of those three fields, separated by tabs; decode inverts encode and
 * rejects paths that leave the installation. begin creates the directory with kept/ and aside/ and
 * writes the caller's plan with PLANNED appended, and commit appends COMMITTED; both go through
 * append, which is on disk before it returns. finish removes the journal before anything else, and
 * read accepts damage only in the last record.
 */
#include "installjournal.h"

#include "durablefiles.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A name's index is the Record::Kind value it stands for: encode indexes this array by kind and
// decode returns the position it finds, so the order must follow the enum.
const char* const s_KindNames[] = {"begin",  "keep",   "create",  "mkdir",
                                   "aside",  "delete", "planned", "committed"};
constexpr int s_KindCount = int(sizeof(s_KindNames) / sizeof(s_KindNames[0]));

const QString s_JournalName = QStringLiteral("journal");
const QString s_KeptName = QStringLiteral("kept");
const QString s_AsideName = QStringLiteral("aside");

// A journal lists each file of a release a few times; anything far larger is not ours.
constexpr qint64 s_MaximumJournalSize = qint64(64) << 20;

// The checksum is always eight lower-case hex digits; for example, a CRC of 0x1a2b becomes
// "00001a2b".
QByteArray checksumText(const QByteArray& body)
{
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(body.constData()),
                            static_cast<uInt>(body.size()));
    return QByteArray::number(qulonglong(crc), 16).rightJustified(8, '0');
}

// BEGIN carries a version in its path and PLANNED and COMMITTED carry none, so only these kinds
// have their path checked.
bool hasPath(InstallJournal::Record::Kind kind)
{
    using Record = InstallJournal::Record;
    return kind == Record::KEEP || kind == Record::CREATE || kind == Record::MAKE_DIR
        || kind == Record::MOVE_ASIDE || kind == Record::DELETE;
}

// A path below the installation directory that stays there: relative, clean, no "..", and not
// inside the journal's own directory.
bool isInstallRelative(const QString& path)
{
    // Comparing with cleanPath rejects "a//b", "a/./b", a trailing slash and "a/../b", which
    // cleans to "b". A leading "../x" survives cleaning, so the ".." check below catches it, and
    // "." alone is caught by the first-part check.
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || QDir::cleanPath(path) != path)
        return false;
    const QStringList parts = path.split(QLatin1Char('/'));
    return !parts.contains(QStringLiteral("..")) && parts.first() != QStringLiteral(".")
        && parts.first() != InstallJournal::directoryName();
}

// Loops over partial writes and retries on EINTR. A write of zero bytes counts as failure, so the
// loop cannot spin forever.
bool writeAll(int fd, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        left -= n;
    }
    return true;
}

// Reads errno, so it must run before anything else can change it; append restores errno after
// close for this reason.
QString systemError(const QString& what, const QString& path)
{
    return QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

// cleanPath drops a trailing slash, so the paths built below join with a single '/'.
InstallJournal::InstallJournal(const QString& installDir) : m_InstallDir(QDir::cleanPath(installDir))
{
}

QString InstallJournal::directoryName()
{
    return QStringLiteral(".velloran_rollback");
}

QString InstallJournal::directory() const
{
    return m_InstallDir + QLatin1Char('/') + directoryName();
}

QString InstallJournal::journalPath() const
{
    return directory() + QLatin1Char('/') + s_JournalName;
}

QString InstallJournal::keptPath(const QString& relPath) const
{
    return directory() + QLatin1Char('/') + s_KeptName + QLatin1Char('/') + relPath;
}

QString InstallJournal::asidePath(const QString& name) const
{
    return directory() + QLatin1Char('/') + s_AsideName + QLatin1Char('/') + name;
}

QString InstallJournal::installPath(const QString& relPath) const
{
    return m_InstallDir + QLatin1Char('/') + relPath;
}

// A dangling symlink at the name counts, because exists() follows the link and would report false,
// yet the link still blocks the mkdir in begin.
bool InstallJournal::directoryExists() const
{
    const QFileInfo info(directory());
    return info.exists() || info.isSymLink();
}

QByteArray InstallJournal::encode(const Record& record)
{
    QByteArray body(s_KindNames[record.kind]);
    body += '\t';
    // Encoding leaves '/' readable but turns tab, newline and '%' into escapes, so a field can
    // never split the line or add a field; for example, "a b/c\td" becomes "a%20b/c%09d".
    body += record.path.toUtf8().toPercentEncoding("/");
    body += '\t';
    body += record.extra.toUtf8().toPercentEncoding("/");
    return body + '\t' + checksumText(body);
}

bool InstallJournal::decode(const QByteArray& line, Record* record)
{
    // The checksum is the last field and encoded fields hold no tab, so the last tab separates it
    // from the body.
    const int lastTab = line.lastIndexOf('\t');
    if (lastTab < 0)
        return false;
    const QByteArray body = line.left(lastTab);
    if (line.mid(lastTab + 1) != checksumText(body))
        return false;
    const QList<QByteArray> fields = body.split('\t');
    if (fields.size() != 3)
        return false;
    int kind = 0;
    while (kind < s_KindCount && fields[0] != s_KindNames[kind])
        ++kind;
    if (kind == s_KindCount)
        return false;
    Record parsed{Record::Kind(kind), QString::fromUtf8(QByteArray::fromPercentEncoding(fields[1])),
                  QString::fromUtf8(QByteArray::fromPercentEncoding(fields[2]))};
    if (hasPath(parsed.kind) && !isInstallRelative(parsed.path))
        return false;
    // An aside name must be a single name directly inside aside/: not empty, with no '/', and with
    // no leading '.', which also excludes "." and "..".
    if (parsed.kind == Record::MOVE_ASIDE
        && (parsed.extra.isEmpty() || parsed.extra.contains(QLatin1Char('/'))
            || parsed.extra.startsWith(QLatin1Char('.'))))
        return false;
    *record = parsed;
    return true;
}

bool InstallJournal::begin(const QList<Record>& plan, QString* error)
{
    // An existing directory may hold the only copies of an earlier installation's old files, so it
    // is never reused.
    if (directoryExists()) {
        *error = QObject::tr("The directory %1 of an earlier installation is still there")
                     .arg(directory());
        return false;
    }
    // Private: it holds the old versions of programs until the installation is done.
    if (::mkdir(QFile::encodeName(directory()).constData(), 0700) != 0) {
        *error = systemError(QObject::tr("Could not create"), directory());
        return false;
    }
    // Syncing the installation directory makes the new directory's entry durable before anything
    // is written into it.
    if (!DurableFiles::syncParentDir(directory())) {
        *error = systemError(QObject::tr("Could not write to disk"), m_InstallDir);
        return false;
    }
    for (const QString& part : {s_KeptName, s_AsideName}) {
        const QString path = directory() + QLatin1Char('/') + part;
        if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0) {
            *error = systemError(QObject::tr("Could not create"), path);
            return false;
        }
    }
    // PLANNED is written last and in the same write as the plan, so a journal that ends in a
    // complete PLANNED record holds the whole plan before it.
    QList<Record> records = plan;
    records.append(Record{Record::PLANNED, QString(), QString()});
    if (!append(records, error))
        return false;
    // The journal's name must be on disk as well as its content.
    if (!DurableFiles::syncPath(directory())) {
        *error = systemError(QObject::tr("Could not write to disk"), directory());
        return false;
    }
    qDebug() << "Install journal: plan written" << journalPath() << plan.size();
    return true;
}

bool InstallJournal::commit(QString* error)
{
    if (!append({Record{Record::COMMITTED, QString(), QString()}}, error))
        return false;
    qDebug() << "Install journal: committed" << journalPath();
    return true;
}

bool InstallJournal::append(const QList<Record>& records, QString* error)
{
    QByteArray text;
    for (const Record& record : records)
        text += encode(record) + '\n';
    const QByteArray path = QFile::encodeName(journalPath());
    // O_APPEND adds to the end; the file is created with mode 0600 on the first call, which is the
    // one from begin. O_CLOEXEC keeps the descriptor out of started processes.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = systemError(QObject::tr("Could not open"), journalPath());
        return false;
    }
    // fdatasync makes the records durable before true is returned; the file's name is synced
    // separately by begin.
    const bool written = writeAll(fd, text) && ::fdatasync(fd) == 0;
    // close may overwrite errno, so the error of the write or sync is saved and put back for
    // systemError.
    const int writeError = errno;
    const bool closed = ::close(fd) == 0;
    errno = writeError;
    if (!written || !closed) {
        *error = systemError(QObject::tr("Could not write"), journalPath());
        return false;
    }
    return true;
}

bool InstallJournal::finish()
{
    // The journal goes first: a directory without one is known to hold nothing still needed.
    const QString journal = journalPath();
    // When the journal cannot be removed, nothing else is touched, so the next start still finds a
    // journal describing the kept files.
    if (QFileInfo::exists(journal) && !QFile::remove(journal)) {
        qWarning() << "Install journal: could not remove" << journal;
        return false;
    }
    // The journal's removal is made durable before the kept files go; the sync results are not
    // checked.
    DurableFiles::syncPath(directory());
    const bool removed = QDir(directory()).removeRecursively();
    DurableFiles::syncPath(m_InstallDir);
    qDebug() << "Install journal: finished" << directory() << removed;
    return removed;
}

InstallJournal::ReadResult InstallJournal::read(QList<Record>* records) const
{
    records->clear();
    QFile file(journalPath());
    if (!file.exists())
        return ReadResult::ABSENT;
    // A file above the limit is reported as damaged without being read.
    if (!file.open(QIODevice::ReadOnly) || file.size() > s_MaximumJournalSize)
        return ReadResult::DAMAGED;
    const QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return ReadResult::DAMAGED;
    // The piece after the last line end is a record that a power cut or a kill cut short; so is
    // a last line that does not check. A bad record followed by a good one is damage.
    const QList<QByteArray> lines = content.split('\n');
    bool pendingBad = false;
    // The last piece after splitting is skipped: it is empty when the file ends with a line end,
    // otherwise a record cut short. For example, "A\nB\nC" yields A and B only.
    for (int i = 0; i + 1 < lines.size(); ++i) {
        Record record{Record::BEGIN, QString(), QString()};
        if (!decode(lines[i], &record)) {
            // A bad record is tolerated only if no good record follows it: good, bad gives OK with
            // one record; good, bad, good gives DAMAGED.
            pendingBad = true;
            continue;
        }
        if (pendingBad)
            return ReadResult::DAMAGED;
        const bool first = records->isEmpty();
        // BEGIN must be the first record and may appear nowhere else. An empty file reads as OK
        // with no records.
        if (first != (record.kind == Record::BEGIN))
            return ReadResult::DAMAGED;
        records->append(record);
    }
    return ReadResult::OK;
}

bool InstallJournal::holdsKeptFiles() const
{
    const QDir::Filters all = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
    // A path moved aside may be an empty directory: any entry there is needed.
    if (!QDir(directory() + QLatin1Char('/') + s_AsideName).entryList(all).isEmpty())
        return true;
    // Directories under kept/ only hold kept files, so they alone do not count; a symlink, even to
    // a directory, is a kept entry itself.
    QDirIterator it(directory() + QLatin1Char('/') + s_KeptName, all, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (!it.fileInfo().isDir() || it.fileInfo().isSymLink())
            return true;
    }
    return false;
}
