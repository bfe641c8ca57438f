/*
 * Keeps the failed-patch records as one text line each, with four percent-encoded fields separated
 * by spaces. load() fills m_Entries from the file. add() reloads the file, appends the entry and
 * rewrites the whole file through QSaveFile. rememberFailure() builds a fresh list for the session
 * and adds to it. The two rememberIf helpers connect a task's signal to rememberFailure.
 */
#include "failedpatchlist.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "taskspecification.h"

#include <QByteArray>
#include <QDebug>
#include <QFile>
#include <QSaveFile>
#include <QUrl>

namespace {

// Fields are percent-encoded, so that no name can break a line or shift a field.
QByteArray encode(const QString& field)
{
    // Spaces and line breaks are escaped, so a field never holds the separator; "a b" is written
    // as "a%20b".
    return QUrl::toPercentEncoding(field);
}

QString decode(const QByteArray& field)
{
    return QUrl::fromPercentEncoding(field);
}

bool sameEntry(const FailedPatchList::Entry& a, const FailedPatchList::Entry& b)
{
    // Only the digest ignores case, so "AB12" matches "ab12"; section, target and name must match
    // exactly.
    return a.section == b.section && a.target == b.target && a.name == b.name
        && a.sha512.compare(b.sha512, Qt::CaseInsensitive) == 0;
}

} // namespace

FailedPatchList::FailedPatchList(const QString& tempDir)
    : m_Path(tempDir + QLatin1Char('/') + fileName())
{
}

QString FailedPatchList::fileName()
{
    return QStringLiteral(".failed_patches");
}

bool FailedPatchList::load()
{
    m_Entries.clear();
    QFile file(m_Path);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "Could not read the list of failed patches" << m_Path << file.errorString();
        return false;
    }
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        // An empty line splits into one field and a line cut short into fewer than four, so the
        // next check skips both.
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() != 4)
            continue;
        m_Entries.append(Entry{decode(fields[0]), decode(fields[1]), decode(fields[2]),
                               decode(fields[3])});
    }
    return true;
}

bool FailedPatchList::contains(const Entry& entry) const
{
    for (const Entry& known : m_Entries) {
        if (sameEntry(known, entry))
            return true;
    }
    return false;
}

bool FailedPatchList::contains(const PatchEntry& patch) const
{
    return contains(Entry{patch.section, patch.target, patch.name, patch.sha512});
}

bool FailedPatchList::add(const Entry& entry)
{
    // The file is reloaded first so that entries written by another object are kept. If an
    // existing file cannot be read, rewriting it would drop them, so nothing is written.
    if (!load())
        return false;
    if (contains(entry))
        return true;
    QSaveFile file(m_Path);
    if (!file.open(QIODevice::WriteOnly)) {
        qWarning() << "Could not write the list of failed patches" << m_Path << file.errorString();
        return false;
    }
    // The list is built in a copy so that m_Entries changes only once commit() has succeeded.
    QList<Entry> all = m_Entries;
    all.append(entry);
    for (const Entry& e : qAsConst(all)) {
        const QByteArray line = encode(e.section) + ' ' + encode(e.target) + ' ' + encode(e.name)
            + ' ' + encode(e.sha512) + '\n';
        file.write(line); // an error shows in commit()
    }
    if (!file.commit()) {
        qWarning() << "Could not write the list of failed patches" << m_Path << file.errorString();
        return false;
    }
    m_Entries = all;
    return true;
}

bool FailedPatchList::rememberFailure(const QString& tempDir, const ReplaceEntry& entry)
{
    if (!entry.hasPatch())
        return false;
    // Without the record every later run would choose the same patch and fail the same way.
    FailedPatchList list(tempDir);
    // Without a digest the patch cannot be told apart from a repaired one under the same name, so
    // nothing is recorded.
    if (entry.patchSha512.isEmpty()
        || !list.add(Entry{entry.section, entry.target, entry.patch, entry.patchSha512})) {
        qWarning() << "The next run may try the failed patch again:" << entry.patch;
        return false;
    }
    qDebug() << "Remembered failed patch" << entry.patch << "for" << entry.target
             << "- the next run downloads" << entry.name << "whole";
    return true;
}

void FailedPatchList::rememberIfPatchFails(TaskSpecification* patchTask,
                                           const Configuration* config, const ReplaceEntry& entry)
{
    if (!entry.hasPatch())
        return;
    // With patchTask as the context object, the connection goes when the task is deleted. The
    // entry is captured by value, so later changes to the caller's entry do not affect it.
    QObject::connect(patchTask, &TaskSpecification::canceled, patchTask,
                     [config, entry](TaskSpecification* task) {
                         // canceled also reports tasks that end for other reasons; only a FAILED
                         // end is recorded.
                         if (task->state() == TaskSpecification::FAILED)
                             rememberFailure(config->tempDir(), entry);
                     });
}

void FailedPatchList::rememberIfCheckFails(CheckSignatureTaskSpecification* check,
                                           const Configuration* config, const ReplaceEntry& entry)
{
    if (!entry.hasPatch())
        return;
    QObject::connect(check, &CheckSignatureTaskSpecification::checkDone, check,
                     [config, entry](bool pass) {
                         if (!pass)
                             rememberFailure(config->tempDir(), entry);
                     });
}
