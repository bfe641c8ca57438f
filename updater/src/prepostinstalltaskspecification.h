#pragma once

#include "asynctaskspecification.h"
#include "downloadreplacelists.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

class Configuration;

// Runs one install command of the release on a pool thread. The task ends FINISHED when the
// command succeeded (or failed but is optional), FAILED when a required command failed, and
// CANCELED when a cancel request stopped the running program.
class PrePostInstallTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT

public:
    // command points into the work lists of the run, which stay unchanged while it runs; neither
    // pointer is owned.
    PrePostInstallTaskSpecification(const InstallCommand* command, Configuration* config,
                                    QObject* parent, qreal weight);

public slots:
    // Besides recording the request, stops a running program (the worker kills it).
    void cancel() override;

protected slots:
    // A sibling failed: the running program is stopped and the task ends FAILED.
    void onOtherTaskCancelled(TaskSpecification* other) override;

protected:
    ASyncFunc* createFunc() override;
    void runDone(bool ok) override;

private:
    const InstallCommand* m_Command;
    Configuration* m_Config;
    // Shared with the function object of the current run: set, the worker kills the program.
    std::shared_ptr<std::atomic_bool> m_Abort;
};

// The work of PrePostInstallTaskSpecification: starts the program from the temporary directory
// and waits for it, within a bound. The program is killed when the updater dies.
class PrePostInstallFunc : public ASyncFunc
{
    Q_OBJECT

public:
    // The command and the temporary directory are copied, so the worker never reads the task's
    // data. abort may be null (nothing can stop the program except the bound).
    PrePostInstallFunc(const InstallCommand* command, Configuration* config,
                       std::shared_ptr<std::atomic_bool> abort = nullptr);

    // True when the command succeeded or is optional; false when a required command could not
    // be started, did not finish, crashed or exited with another code than 0 or the restart
    // code, and whenever an abort request stopped it.
    bool run() override;

    // How long a command may run before it is killed; 10 minutes unless changed (tests).
    static int finishTimeoutMs();
    static void setFinishTimeoutMs(int ms);

signals:
    // The command succeeded but the computer must be restarted.
    void reboot_with_confirmation();

private:
    // Makes a program that lies inside the temporary directory executable for its owner.
    void makeExecutable(const QString& program) const;
    bool failureResult() const;

    const InstallCommand m_Command;
    const QString m_TempDir;
    const std::shared_ptr<std::atomic_bool> m_Abort;

    static std::atomic_int s_FinishTimeoutMs;
};
