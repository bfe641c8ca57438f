/*
 * Starts the client's run script or the new updater as a detached process, without waiting for it.
 * The public entry points log and forward to the _linux helpers. Before starting the updater, the
 * code checks separately for a missing path and for a path that is not an executable file, so each
 * failure gets its own translated reason.
 */
#include "processtools.h"

#include <QDebug>
#include <QFileInfo>
#include <QObject>
#include <QProcess>

void ProcessTools::startVlrClient(const QString &installDir)
{
    qDebug() << "startVlrClient";
    startVlrClient_linux(installDir);
}

bool ProcessTools::startClientUpdater(const QString &dir, const QStringList &arguments,
                                      QString *problem)
{
    qDebug() << "startClientUpdater" << dir << arguments;
    // The helper writes its reason unconditionally, so it gets a local string even when the caller
    // passed no problem pointer; the reason is copied out only when asked for.
    QString reason;
    const bool started = startNewUpdater_linux(dir, arguments, &reason);
    if (problem)
        *problem = reason;
    return started;
}

void ProcessTools::startVlrClient_linux(const QString &installDir)
{
    const QString path = installDir + QLatin1Char('/') + runScriptName();
    qDebug() << "starting " << path;
    // The installation directory is the working directory, so the script runs relative to the
    // installation.
    QProcess::startDetached(path, QStringList(), installDir);
}

bool ProcessTools::startNewUpdater_linux(const QString &dir, const QStringList &arguments,
                                         QString *problem)
{
    const QString path = dir + QStringLiteral("/update");
    qDebug() << "startNewUpdater_linux" << path;
    const QFileInfo info(path);
    if (!info.exists()) {
        qDebug() << "Failed to find" << path;
        *problem = QObject::tr("%1 does not exist").arg(path);
        return false;
    }
    if (!info.isFile() || !info.isExecutable()) {
        qDebug() << "Not an executable file:" << path;
        *problem = QObject::tr("%1 is not an executable file").arg(path);
        return false;
    }
    qDebug() << "starting" << path;
    // The pid is filled in by startDetached and used only for the log line.
    qint64 pid = 0;
    if (!QProcess::startDetached(path, arguments, dir, &pid)) {
        qDebug() << "Failed to start" << path;
        *problem = QObject::tr("%1 could not be started").arg(path);
        return false;
    }
    qDebug() << "started" << path << "pid" << pid;
    return true;
}
