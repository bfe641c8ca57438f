#pragma once

// Helpers shared by the installation suites: files with a given mode, real release material
// (gzip files, LZMA2 containers, ensemble patches) and a picture of a directory tree.

#include "packedfiles.h"
#include "taskspecification.h"


#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <algorithm>

namespace installtest {

inline QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The permission bits of path (-1 when it does not exist), read past Qt's mapping.
inline int modeOf(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Writes data to path (creating its directory) and gives it exactly the given mode.
inline bool writeFile(const QString& path, const QByteArray& data, int mode = 0644)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size())
        return false;
    f.close();
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

inline QString sha512(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

inline QByteArray fixture(const QString& name)
{
    return readFile(QStringLiteral(VLR_TEST_DATA_DIR "/executable_pairs/") + name);
}

using packedfiles::ensemblePatch;
using packedfiles::gzipped;
using packedfiles::lzma2Packed;

// One line per entry below root, sorted: kind, relative path, mode in octal and, for a file,
// its digest. Two equal pictures mean equal bytes and permission bits everywhere.
inline QStringList picture(const QString& root)
{
    QStringList lines;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        const QString rel = QDir(root).relativeFilePath(path);
        const QString mode = QString::number(modeOf(path), 8);
        if (info.isSymLink())
            lines << QStringLiteral("link %1 -> %2").arg(rel, info.symLinkTarget());
        else if (info.isDir())
            lines << QStringLiteral("dir %1 %2").arg(rel, mode);
        else
            lines << QStringLiteral("file %1 %2 %3").arg(rel, mode, sha512(readFile(path)).left(16));
    }
    lines.sort();
    return lines;
}

// The picture without the installation journal's directory, in which a replacement that runs
// without its list leaves the (empty) folders of its kept files.
inline QStringList pictureWithoutJournal(const QString& root)
{
    QStringList lines = picture(root);
    const QRegularExpression journal(QStringLiteral("^\\w+ \\.velloran_rollback(/| )"));
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&journal](const QString& line) { return journal.match(line).hasMatch(); }),
                lines.end());
    return lines;
}

// Starts the task and waits for its end; returns the messages it sent.
inline QStringList runTask(TaskSpecification& task)
{
    QStringList messages;
    const QMetaObject::Connection connection = QObject::connect(
        &task, &TaskSpecification::message, [&messages](const QString& m) { messages << m; });
    task.execute();
    if (!QTest::qWaitFor([&] { return task.state() >= TaskSpecification::FINISHED; }, 120000))
        qWarning() << "task did not end";
    QObject::disconnect(connection);
    return messages;
}

} // namespace installtest
