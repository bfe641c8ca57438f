#pragma once

#include <QList>
#include <QString>

// The on-disk record of one installation into the installation directory, kept so that a start
// after a power cut or a kill can finish or undo what was begun. It lives in a hidden directory
// of the installation, on the same file system as the files it describes: the old versions of
// replaced files are kept there as second names (kept/), paths in the way of the new layout are
// moved there (aside/), and the journal file says what the installation is about to do.
//
// The journal is written ahead: the whole plan is on disk before the first change, and the
// commit mark before the first deletion. Every record carries a checksum, so a record cut short
// by a power cut during its own write is told from a complete one.
class InstallJournal
{
public:
    struct Record
    {
        enum Kind {
            BEGIN,     // path: the version being installed
            KEEP,      // path replaces an installed file, kept as keptPath(path); extra: new SHA-512
            CREATE,    // path is a new file; extra: its SHA-512
            MAKE_DIR,  // the directory path is created
            MOVE_ASIDE, // path is moved to asidePath(extra)
            DELETE,    // path is deleted after the commit; extra "dir" for a directory
            PLANNED,   // the plan is complete: changes may have begun
            COMMITTED, // every file of the new version is in place and verified
        };
        Kind kind;
        QString path; // relative to the installation directory, "/"-separated
        QString extra;

        bool operator==(const Record& other) const
        {
            return kind == other.kind && path == other.path && extra == other.extra;
        }
    };

    enum class ReadResult {
        ABSENT,  // no journal file
        OK,      // records read; a record cut short at the end is left out
        DAMAGED, // a record in the middle does not check, or a path leaves the installation
    };

    explicit InstallJournal(const QString& installDir);

    // The hidden directory below the installation directory.
    static QString directoryName();
    QString directory() const;
    QString journalPath() const;
    // Where the old version of relPath is kept during the installation.
    QString keptPath(const QString& relPath) const;
    QString asidePath(const QString& name) const;
    QString installPath(const QString& relPath) const;

    bool directoryExists() const;

    // Creates the directory and writes the plan (a BEGIN record first, PLANNED appended), all on
    // disk when it returns true. Refuses when the directory exists: an earlier installation's
    // journal is recovered at start, never overwritten.
    [[nodiscard]] bool begin(const QList<Record>& plan, QString* error);
    // Appends COMMITTED, on disk when it returns true.
    [[nodiscard]] bool commit(QString* error);
    // Removes the journal, then the kept files and moved-aside paths: the installation no
    // longer needs them. True when the directory is gone.
    bool finish();

    ReadResult read(QList<Record>* records) const;

    // Whether the directory holds anything besides the journal file: a kept file or a path
    // moved aside that an undo would need.
    bool holdsKeptFiles() const;

    // The text of a record as stored (without the line end), and its parse; exposed for tests.
    static QByteArray encode(const Record& record);
    static bool decode(const QByteArray& line, Record* record);

private:
    bool append(const QList<Record>& records, QString* error);

    QString m_InstallDir;
};
