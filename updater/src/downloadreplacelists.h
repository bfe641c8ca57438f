#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The work of one run, as the product ini describes it and the installed files require: plain
// value records, filled by the download/replace computation and read by the later tasks.

// One file to fetch: requested as section + "/" + name below the release directory, stored as
// name below the temporary directory.
struct DownloadEntry
{
    QString section;
    QString name;   // download name; may contain subdirectories
    QString sha512; // expected SHA-512 of the download, hexadecimal
    quint64 size = 0;
};

// One file to install.
struct ReplaceEntry
{
    QString section;
    QString name;   // key of the file line: the name of the file's full download
    QString sha512; // digest of the installed file (2-field lines: the download's, which it is)
    quint64 size = 0;
    QString target; // 5-field lines: installed path; 2-field lines: empty
    QString patch;  // the patch download that turns the installed file into the new one
    QString patchSha512; // the patch download's digest, as the product ini gives it

    // The installed path, relative to the installation directory.
    QString targetPath() const { return target.isEmpty() ? name : target; }
    // The full download is packed (unpacked, or replaced by a patch of the installed file).
    bool hasTarget() const { return !target.isEmpty(); }
    bool hasPatch() const { return !patch.isEmpty(); }
};

// One patch line; used only while the lists are computed.
struct PatchEntry
{
    QString section;
    QString name;         // the patch download name
    QString sha512;       // digest of the patch file
    quint64 size = 0;     // size of the patch file
    QString target;       // the target the patch produces
    QString sourceSha512; // digest the installed file must have for the patch to apply
    quint64 sourceSize = 0; // logged only
};

// One path below the installation directory to delete.
struct DeleteEntry
{
    QString path;
    bool isDirectory = false; // removed with everything in it
};

// One program to run before or after the installation.
struct InstallCommand
{
    QString command;       // program path relative to the temporary directory
    QStringList arguments; // placeholders already replaced
    bool required = true;
};

inline bool operator==(const DownloadEntry& a, const DownloadEntry& b)
{
    return a.section == b.section && a.name == b.name && a.sha512 == b.sha512 && a.size == b.size;
}
inline bool operator==(const ReplaceEntry& a, const ReplaceEntry& b)
{
    return a.section == b.section && a.name == b.name && a.sha512 == b.sha512 && a.size == b.size
        && a.target == b.target && a.patch == b.patch && a.patchSha512 == b.patchSha512;
}
inline bool operator==(const DeleteEntry& a, const DeleteEntry& b)
{
    return a.path == b.path && a.isDirectory == b.isDirectory;
}
inline bool operator==(const InstallCommand& a, const InstallCommand& b)
{
    return a.command == b.command && a.arguments == b.arguments && a.required == b.required;
}

struct DownloadReplaceLists
{
    QList<DownloadEntry> downloads;
    QList<ReplaceEntry> replaces;
    QList<DeleteEntry> deletes;
    QList<InstallCommand> preInstall;
    QList<InstallCommand> postInstall;

    void clear()
    {
        downloads.clear();
        replaces.clear();
        deletes.clear();
        preInstall.clear();
        postInstall.clear();
    }
};
