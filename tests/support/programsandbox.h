#pragma once

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <signal.h>

// Files and processes of a sandbox in which a suite runs the real `update` program. The sandbox
// is a directory (root) holding "config" (the configuration directory), "tmp" (the temporary
// directory, where the sessions and their logs go), "install" (the installation, the updater
// at its top), "served" (the release the test serves) and "xdg" (the runtime directory).
namespace programsandbox {

// The whole file; empty when it cannot be read.
inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Writes data to path, making its directory; executable adds every execute bit.
inline bool writeFile(const QString &path, const QByteArray &data, bool executable)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        return false;
    file.close();
    return !executable
        || file.setPermissions(file.permissions() | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
}

// Makes the sandbox's directories below root, and the extra ones named.
inline bool makeDirectories(const QString &root, const QStringList &extra = {})
{
    const QDir dir(root);
    for (const QString &name : QStringList{"config", "tmp", "install", "served", "xdg"} + extra) {
        if (!dir.mkdir(name))
            return false;
    }
    // A runtime directory must be its owner's alone.
    QFile::setPermissions(dir.filePath(QStringLiteral("xdg")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return true;
}

// The environment of a run in the sandbox: offscreen, with its temporary, runtime and
// configuration directories there, downloading from the file server at serverBaseUrl
// below "files".
inline QProcessEnvironment environment(const QString &root, const QString &serverBaseUrl)
{
    const QDir dir(root);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("TMPDIR"), dir.filePath(QStringLiteral("tmp")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("xdg")));
    environment.insert(QStringLiteral("VLR_CONFIG_DIR"), dir.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("VLR_DOWNLOAD_BASE"),
                       serverBaseUrl + QStringLiteral("files"));
    return environment;
}

// Starts the installed updater with arguments in the installation directory, as a user would,
// its output going to the test's. False when it did not start.
inline bool startUpdater(QProcess &process, const QString &root,
                         const QProcessEnvironment &environment, const QStringList &arguments)
{
    const QString install = QDir(root).filePath(QStringLiteral("install"));
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(install);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(install + QStringLiteral("/update"), arguments);
    return process.waitForStarted();
}

// The new client's start script: writes its working directory and the readme beside it to
// marker, which appears whole once it has run.
inline QByteArray startScript(const QString &marker)
{
    const QByteArray file = marker.toUtf8();
    return "#!/bin/sh\n"
           "{ pwd; cat \"$(dirname \"$0\")/readme.txt\"; } > \"" + file + ".part\"\n"
           "mv \"" + file + ".part\" \"" + file + "\"\n";
}

// The log files of the runs in the sandbox.
inline QStringList logFiles(const QString &root)
{
    QStringList files;
    QDirIterator it(QDir(root).filePath(QStringLiteral("tmp/velloran_update_log")),
                    {QStringLiteral("*.log")}, QDir::Files);
    while (it.hasNext())
        files << it.next();
    return files;
}

// The logs of the runs, each headed by its path and cut to its last tail characters: for the
// output of a failed test.
inline QString logs(const QString &root, int tail)
{
    QString text;
    for (const QString &file : logFiles(root))
        text += QStringLiteral("==== %1\n").arg(file)
            + QString::fromUtf8(readFile(file)).right(tail);
    return text;
}

// Processes whose executable lies below dir: the updater of either step.
inline QList<qint64> processesRunningFrom(const QString &dir)
{
    QList<qint64> pids;
    const QString prefix = QDir(dir).canonicalPath() + QLatin1Char('/');
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
        if (exe.startsWith(prefix))
            pids << pid;
    }
    return pids;
}

// Kills the processes running from dir: a run that hangs (a box nobody answers) must not
// outlive its test.
inline void killProcessesRunningFrom(const QString &dir)
{
    for (qint64 pid : processesRunningFrom(dir))
        ::kill(pid_t(pid), SIGKILL);
}

} // namespace programsandbox
