#pragma once

// The content and permission bits of every file below a directory, for comparing an
// installation before and after a run.
#include <QByteArray>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QString>

struct InstalledFile
{
    QByteArray content;
    QFile::Permissions permissions;
    bool operator==(const InstalledFile &other) const
    {
        return content == other.content && permissions == other.permissions;
    }
};

// Relative path -> file; directories appear with an empty content and a trailing "/".
inline QMap<QString, InstalledFile> snapshot(const QString &root)
{
    QMap<QString, InstalledFile> files;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = path.mid(root.size() + 1);
        if (info.isDir() && !info.isSymLink()) {
            files.insert(relative + QLatin1Char('/'), InstalledFile{});
            continue;
        }
        QFile file(path);
        InstalledFile entry;
        if (file.open(QIODevice::ReadOnly))
            entry.content = file.readAll();
        entry.permissions = info.permissions();
        files.insert(relative, entry);
    }
    return files;
}
