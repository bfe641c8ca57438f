#pragma once

#include "asynctaskspecification.h"
#include "downloadreplacelists.h"
#include "failedpatchlist.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

class Configuration;
class QSettings;

// Reads the product ini of the run on a pool thread and decides, per listed file, whether the
// installed file is patched, already up to date or downloaded whole; collects the deletes and
// the install commands as well. A patch that failed in an earlier run of the session (see
// FailedPatchList) is never chosen again: its file is downloaded whole instead. The caller's lists are written only when the computation
// succeeds, in the GUI thread (runDone); on failure they stay as they were.
class MakeDownloadReplaceListTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT

public:
    // config and result are not owned; config must be complete (run kind and both directories).
    MakeDownloadReplaceListTaskSpecification(Configuration* config, DownloadReplaceLists* result,
                                             QObject* parent, qreal weight);

protected:
    ASyncFunc* createFunc() override;
    // On success the caller's five lists become copies of the computed ones (not appended to).
    void runDone(bool ok) override;

private:
    Configuration* m_Config;
    DownloadReplaceLists* m_Result;
    // Filled by the worker, read here only in runDone(). Shared with the worker so that a task
    // destroyed while its worker still runs leaves the worker writing to live memory.
    std::shared_ptr<DownloadReplaceLists> m_Lists;
};

// The work of MakeDownloadReplaceListTaskSpecification.
class MakeDownloadReplaceListFunc : public ASyncFunc
{
    Q_OBJECT

public:
    // Takes what it needs from config at construction (in the GUI thread); lists receives the
    // result and is cleared first.
    MakeDownloadReplaceListFunc(const Configuration* config,
                                std::shared_ptr<DownloadReplaceLists> lists);

    // False when the product ini has no lines, a patch line is malformed, a line names a path
    // outside its directory, or (in an updater run) an up-to-date file could not be copied
    // into the temporary directory; a message says which.
    bool run() override;

    // The product ini of a run kind below tempDir.
    static QString productIniPath(int runKind, const QString& tempDir);

private:
    // False (with a message) when a line names a path outside its directory.
    bool checkPaths(QSettings& ini, const QStringList& sections);
    void readDeleteLines(QSettings& ini, const QStringList& keys, int& done, int total);
    void readCommandLines(QSettings& ini, const QString& section, const QStringList& keys);
    void readFileLines(QSettings& ini, const QString& section, const QStringList& keys,
                       const QMultiHash<QString, PatchEntry>& patches, int& done, int total);
    void dropDeletesOfInstalledPaths();
    // Whether the installed path stands in the way of what the release puts there: a
    // directory where a file goes, or anything else where a directory goes.
    bool isInTheWay(const QString& path, bool fileGoesThere) const;
    // Sets the executable flag that the name lists ask for on an up-to-date installed file.
    void repairExecutableFlag(const QString& dest);
    void copyUpToDateCommands();

    const int m_RunKind;
    const QString m_TempDir;
    const QString m_InstallDir;
    std::shared_ptr<DownloadReplaceLists> m_Lists;

    // Gathered while the sections are read; deletes and commands are settled against them at
    // the end, since sections come in name order and "delete" may precede the files it names.
    QStringList m_InstalledPaths;        // installed path of every file line, normalised
    QHash<QString, QString> m_UpToDate;  // key of an up-to-date file line -> its installed file
    QSet<QString> m_CopiedToTemp;        // files copied into the temporary directory
    QStringList m_CopyFailure;           // why the first updater file could not be copied there
    // Patches that failed in an earlier run of this session: never chosen again.
    FailedPatchList m_FailedPatches;
};
