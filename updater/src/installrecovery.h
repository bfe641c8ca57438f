#pragma once

#include "installjournal.h"

#include <QObject>
#include <QString>

// Settles, at start, an installation that a power cut, a kill or a failed undo left unfinished,
// from its InstallJournal, before anything else touches the installation:
// - committed, or every file of the new version present with its new digest: the installation
//   is completed (the planned deletions are done, the kept files dropped);
// - otherwise it is undone: kept files are renamed back, created files and directories removed,
//   paths moved aside put back.
// A journal that is damaged, or an undo that cannot be done (a kept file someone deleted),
// leaves everything as it is and fails with a message naming the journal.
class InstallRecovery : public QObject
{
    Q_OBJECT

public:
    enum class Outcome { NOTHING_TO_DO, COMPLETED, ROLLED_BACK, FAILED };

    explicit InstallRecovery(const QString& installDir, QObject* parent = nullptr);

    Outcome run();
    // Why run() failed, for the user.
    QString failure() const { return m_Failure; }

signals:
    void message(QString text);

private:
    using Record = InstallJournal::Record;

    bool newVersionInPlace(const QList<Record>& records) const;
    bool complete(const QList<Record>& records);
    // Checks that every change can be undone before making the first.
    bool canRollBack(const QList<Record>& records);
    bool rollBack(const QList<Record>& records);
    Outcome fail(const QString& text);

    InstallJournal m_Journal;
    QString m_InstallDir;
    QString m_Failure;
};
