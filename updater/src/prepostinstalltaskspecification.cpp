#include "prepostinstalltaskspecification.h"

#include "configuration.h"
#include "installcommandmark.h"
#include "mainwindow.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// A command that succeeded but needs the computer restarted exits with this code.
const int s_RestartExitCode = 1010;
// A POSIX exit status keeps only the low 8 bits, so a program that exits with 1010 is seen as
// 242 here; without this the restart request would count as a failure.
const int s_RestartExitStatus = s_RestartExitCode & 0xff;

const int s_StartTimeoutMs = 30000;
// How often the wait for a running command looks at the abort flag and the bound.
const int s_WaitSliceMs = 100;
// Reaping a killed program; only a process stuck in the kernel takes longer.
const int s_KillWaitMs = 5000;

// Starts the program as the leader of a process group of its own, so that stopping it also
// stops what it started (a script that hangs usually hangs in a child), and so that a Ctrl-C
// meant for the updater reaches the program only through the updater. The program never reads
// the terminal (its input is a pipe, its output the null device), so being in a background
// group costs it nothing.
//
// The program also dies with the updater: a command of a killed run that went on would run a
// second time beside the next start's. The kernel sends that signal when the thread that
// forked ends, not the process; that thread is the pool thread in PrePostInstallFunc::run(),
// which stays blocked waiting for the program until the program has ended.
// What the program starts itself does not inherit the signal; InstallCommandMark lets the next
// start stop it.
class CommandProcess : public QProcess
{
public:
    CommandProcess() : m_Parent(::getpid()) {}

protected:
    // In the child, between fork and exec: async-signal-safe calls only.
    void setupChildProcess() override
    {
        ::setpgid(0, 0);
        // Fails only where a sandbox forbids it; the command runs then, unguarded, rather than
        // never.
        (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The updater may have died before the request took effect: then no signal comes.
        if (::getppid() != m_Parent)
            ::_exit(127);
    }

private:
    const pid_t m_Parent;
};

void stopProcess(QProcess& process)
{
    // If the child could not lead a group of its own, no group has its pid and this does
    // nothing; it never reaches the updater's own group.
    const qint64 pid = process.processId();
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
    process.kill();
    if (!process.waitForFinished(s_KillWaitMs))
        qWarning() << "Killed process did not end, state =" << process.state();
}

} // namespace

std::atomic_int PrePostInstallFunc::s_FinishTimeoutMs{10 * 60 * 1000};

PrePostInstallTaskSpecification::PrePostInstallTaskSpecification(const InstallCommand* command,
                                                                 Configuration* config,
                                                                 QObject* parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), m_Command(command), m_Config(config)
{
    Q_ASSERT(command);
    Q_ASSERT(config);
}

ASyncFunc* PrePostInstallTaskSpecification::createFunc()
{
    // One flag per run; a cancel requested before the start keeps the program from starting.
    m_Abort = std::make_shared<std::atomic_bool>(m_CancelRequested);
    auto* func = new PrePostInstallFunc(m_Command, m_Config, m_Abort);
    if (MainWindow* window = MainWindow::instance())
        connect(func, &PrePostInstallFunc::reboot_with_confirmation, window,
                &MainWindow::onRebootWithConfirmation, Qt::QueuedConnection);
    return func;
}

void PrePostInstallTaskSpecification::cancel()
{
    TaskSpecification::cancel();
    // The task still ends through runDone(), once the worker has stopped the program.
    if (m_State == RUNNING && m_Abort)
        *m_Abort = true;
}

void PrePostInstallTaskSpecification::onOtherTaskCancelled(TaskSpecification*)
{
    if (m_Abort)
        *m_Abort = true;
}

void PrePostInstallTaskSpecification::runDone(bool ok)
{
    if (ok)
        setFinished();
    else if (m_CancelRequested)
        setCanceled();
    else
        setFailed();
}

PrePostInstallFunc::PrePostInstallFunc(const InstallCommand* command, Configuration* config,
                                       std::shared_ptr<std::atomic_bool> abort)
    : m_Command(command ? *command : InstallCommand())
    , m_TempDir(config ? config->tempDir() : QString())
    , m_Abort(std::move(abort))
{
    Q_ASSERT(command);
    Q_ASSERT(config);
}

int PrePostInstallFunc::finishTimeoutMs()
{
    return s_FinishTimeoutMs;
}

void PrePostInstallFunc::setFinishTimeoutMs(int ms)
{
    s_FinishTimeoutMs = ms;
}

bool PrePostInstallFunc::failureResult() const
{
    return !m_Command.required;
}

void PrePostInstallFunc::makeExecutable(const QString& program) const
{
    // Resolved first, so that neither ".." nor a link lets the change reach a file outside the
    // temporary directory; only this run's downloads lie inside it.
    const QString path = QFileInfo(program).canonicalFilePath();
    const QString dir = QFileInfo(m_TempDir).canonicalFilePath();
    if (path.isEmpty() || dir.isEmpty() || !path.startsWith(dir + QLatin1Char('/'))
        || !QFileInfo(path).isFile())
        return;
    const QFileDevice::Permissions permissions = QFile::permissions(path);
    if (permissions & QFileDevice::ExeOwner)
        return;
    // As chmod +x: executable for whoever may read it. The file is installed with this mode, and
    // a script a release ships is 0755 in its tree.
    QFileDevice::Permissions executable = permissions | QFileDevice::ExeOwner | QFileDevice::ExeUser;
    if (permissions & QFileDevice::ReadGroup)
        executable |= QFileDevice::ExeGroup;
    if (permissions & QFileDevice::ReadOther)
        executable |= QFileDevice::ExeOther;
    if (!QFile::setPermissions(path, executable))
        qWarning() << "Could not make the command executable:" << path;
}

bool PrePostInstallFunc::run()
{
    const QString& command = m_Command.command;
    if (m_Abort && *m_Abort) {
        qDebug() << "Not starting" << command << "- the run was stopped";
        return false;
    }

    QStringList args;
    args.reserve(m_Command.arguments.size());
    for (const QString& argument : m_Command.arguments)
        args.append(QStringLiteral("--") + argument);
    qDebug() << "Starting" << command << "args" << args;
    qDebug() << "temp dir:" << m_TempDir;
    emit message(QObject::tr("Starting %1").arg(command));

    const QString program = m_TempDir + QDir::separator() + command;
    // Downloads are written without an executable bit.
    makeExecutable(program);

    const InstallCommandMark mark(m_TempDir);
    CommandProcess process;
    process.setProcessEnvironment(mark.environment());
    // Nobody reads the output: left in the pipe it would pile up in memory for as long as a
    // chatty program runs.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, args, QIODevice::ReadOnly);
    qDebug() << "Starting" << command << "state" << process.state();
    if (!process.waitForStarted(s_StartTimeoutMs)) {
        qDebug() << "Failed to start process, state =" << process.state() << ", error ="
                 << process.errorString();
        emit message(QObject::tr("Failed to start %1: %2").arg(command, process.errorString()));
        return failureResult();
    }
    qDebug() << "Wait for started completed";

    // Waited for in slices, so that a cancel request or the bound stops a program that hangs.
    QElapsedTimer clock;
    clock.start();
    while (!process.waitForFinished(s_WaitSliceMs)) {
        if (process.state() == QProcess::NotRunning) {
            qDebug() << "Failed to run process, state =" << process.state() << ", error ="
                     << process.errorString();
            emit message(QObject::tr("Failed to run %1: %2").arg(command, process.errorString()));
            return failureResult();
        }
        if (m_Abort && *m_Abort) {
            stopProcess(process);
            qDebug() << "Stopped process" << command << "- the run was stopped";
            emit message(QObject::tr("%1 was stopped").arg(command));
            return false;
        }
        const int bound = s_FinishTimeoutMs;
        if (clock.elapsed() >= bound) {
            stopProcess(process);
            qWarning() << "Process did not finish in time, killed:" << command << "after" << bound
                       << "ms";
            emit message(QObject::tr("%1 did not finish in time").arg(command));
            return failureResult();
        }
    }
    qDebug() << "Wait for finished completed";

    const int exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    qDebug() << "Process exit code:" << exitCode;
    if (exitCode == 0) {
        emit message(QObject::tr("%1 completed sucessfully").arg(command));
        return true;
    }
    if (exitCode == s_RestartExitCode || exitCode == s_RestartExitStatus) {
        emit message(QObject::tr("%1 completed sucessfully, reboot required").arg(command));
        emit reboot_with_confirmation();
        return true;
    }
    if (exitCode == 1)
        emit message(QObject::tr("Failed to complete %1, exit code: %2")
                         .arg(command, QString::number(exitCode)));
    return failureResult();
}
