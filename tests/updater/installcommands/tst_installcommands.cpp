#include "configuration.h"
#include "installcommandmark.h"
#include "logcapture.h"
#include "downloadreplacelists.h"
#include "prepostinstalllisttaskspecification.h"
#include "prepostinstalltaskspecification.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <cerrno>
#include <climits>
#include <memory>
#include <signal.h>
#include <sys/types.h>

namespace {


const int s_DefaultBoundMs = PrePostInstallFunc::finishTimeoutMs();
const int s_LongWaitMs = 120000;

// Gone, or a zombie (an orphan is reaped by whoever adopted it, which may take its time).
bool processGone(qint64 pid)
{
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
        return true;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const int end = text.lastIndexOf(')');
    return end >= 0 && text.mid(end + 2, 1) == "Z";
}

// Messages compared in order; an expected entry ending with "*" matches by prefix (error texts
// of the system vary).
bool messagesMatch(const QStringList& actual, const QStringList& expected)
{
    if (actual.size() != expected.size())
        return false;
    for (int i = 0; i < actual.size(); ++i) {
        const QString& want = expected.at(i);
        const bool ok = want.endsWith(QLatin1Char('*')) ? actual.at(i).startsWith(want.chopped(1))
                                                       : actual.at(i) == want;
        if (!ok)
            return false;
    }
    return true;
}

QStringList texts(const QSignalSpy& spy)
{
    QStringList result;
    for (const QList<QVariant>& args : spy)
        result << args.at(0).toString();
    return result;
}

// What ends a command that hangs.
enum class Stop { BOUND, CANCEL, SIBLING_FAILED };

} // namespace

Q_DECLARE_METATYPE(Stop)

class TestInstallCommands : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void exitCodes_data();
    void exitCodes();
    void arguments_data();
    void arguments();
    void executableBit_data();
    void executableBit();
    void hangingCommandIsKilled_data();
    void hangingCommandIsKilled();
    void commandDiesWithTheUpdater_data();
    void commandDiesWithTheUpdater();
    void leftoversByMark_data();
    void leftoversByMark();
    void list_data();
    void list();
    void cancelledListStartsNothingMore();
    void emptyListFinishesAtOnce();

private:
    // A "downloaded" program: a shell script without the executable bit, like a download.
    bool writeScript(const QString& path, const QString& body)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        const QByteArray text = "#!/bin/sh\n" + body.toUtf8() + "\n";
        const bool written = file.write(text) == text.size();
        file.close();
        return written
            && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                   | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    }
    QString tempPath(const QString& name) const { return m_Dir->filePath(name); }
    // A script that starts a child which hangs and waits for it. Once both run, it writes the
    // two pids (atomically) to "pids" in the temporary directory.
    bool writeHangingScript(const QString& name)
    {
        return writeScript(tempPath(name),
                           QStringLiteral("sleep 600 &\n"
                                          "echo $$ $! > '%1.tmp' && mv '%1.tmp' '%1'\n"
                                          "wait")
                               .arg(tempPath("pids")));
    }
    // The pids of a started hanging script and its child, or an empty list.
    QList<qint64> waitForPids()
    {
        if (!QTest::qWaitFor([&] { return QFile::exists(tempPath("pids")); }, s_LongWaitMs))
            return {};
        QFile file(tempPath("pids"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QList<qint64> pids;
        for (const QByteArray& field : file.readAll().simplified().split(' '))
            pids << field.toLongLong();
        return pids.size() == 2 && pids[0] > 0 && pids[1] > 0 ? pids : QList<qint64>();
    }
    static bool waitEnded(const TaskSpecification& task)
    {
        return QTest::qWaitFor([&] { return task.state() >= TaskSpecification::FINISHED; },
                               s_LongWaitMs);
    }
    QStringList readLines(const QString& name) const
    {
        QFile file(tempPath(name));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    std::unique_ptr<QTemporaryDir> m_Dir;
    std::unique_ptr<Configuration> m_Config;
};

void TestInstallCommands::init()
{
    m_Dir = std::make_unique<QTemporaryDir>();
    QVERIFY2(m_Dir->isValid(), qPrintable(m_Dir->errorString()));
    m_Config = std::make_unique<Configuration>();
    QVERIFY(m_Config->initalizeStart(m_Dir->path(), m_Dir->path()));
}

void TestInstallCommands::cleanup()
{
    // A command a failed test left running is cut at once instead of holding up the others.
    PrePostInstallFunc::setFinishTimeoutMs(0);
    QThreadPool::globalInstance()->waitForDone();
    PrePostInstallFunc::setFinishTimeoutMs(s_DefaultBoundMs);
    m_Config.reset();
    m_Dir.reset();
}

void TestInstallCommands::exitCodes_data()
{
    QTest::addColumn<QString>("body"); // empty: the program is missing
    QTest::addColumn<bool>("required");
    QTest::addColumn<bool>("expected");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<int>("reboots");
    QTest::addColumn<int>("loggedExitCode"); // INT_MIN: not started, nothing logged

    const QString started = "Starting tool.sh";
    QTest::newRow("0") << "exit 0" << true << true
                       << QStringList{started, "tool.sh completed sucessfully"} << 0 << 0;
    // The system keeps 8 bits of an exit status: 1010 arrives as 242 and must still count as
    // the restart request, not as a failure.
    QTest::newRow("1010") << "exit 1010" << true << true
                          << QStringList{started, "tool.sh completed sucessfully, reboot required"}
                          << 1 << 242;
    QTest::newRow("1 required") << "exit 1" << true << false
                                << QStringList{started, "Failed to complete tool.sh, exit code: 1"}
                                << 0 << 1;
    QTest::newRow("1 optional") << "exit 1" << false << true
                                << QStringList{started, "Failed to complete tool.sh, exit code: 1"}
                                << 0 << 1;
    QTest::newRow("2 required") << "exit 2" << true << false << QStringList{started} << 0 << 2;
    QTest::newRow("2 optional") << "exit 2" << false << true << QStringList{started} << 0 << 2;
    QTest::newRow("crash required") << "kill -SEGV $$" << true << false << QStringList{started}
                                    << 0 << -1;
    QTest::newRow("crash optional") << "kill -SEGV $$" << false << true << QStringList{started}
                                    << 0 << -1;
    QTest::newRow("missing required") << "" << true << false
                                      << QStringList{started, "Failed to start tool.sh: *"} << 0
                                      << INT_MIN;
    QTest::newRow("missing optional") << "" << false << true
                                      << QStringList{started, "Failed to start tool.sh: *"} << 0
                                      << INT_MIN;
}

void TestInstallCommands::exitCodes()
{
    QFETCH(QString, body);
    QFETCH(bool, required);
    QFETCH(bool, expected);
    QFETCH(QStringList, messages);
    QFETCH(int, reboots);
    QFETCH(int, loggedExitCode);

    if (!body.isEmpty())
        QVERIFY(writeScript(tempPath("tool.sh"), body));
    const InstallCommand command{"tool.sh", {}, required};
    PrePostInstallFunc func(&command, m_Config.get());
    QSignalSpy messageSpy(&func, &ASyncFunc::message);
    QSignalSpy rebootSpy(&func, &PrePostInstallFunc::reboot_with_confirmation);

    bool result = false;
    QStringList log;
    {
        LogCapture capture;
        result = func.run();
        log = capture.lines();
    }
    QCOMPARE(result, expected);
    QVERIFY2(messagesMatch(texts(messageSpy), messages), qPrintable(texts(messageSpy).join(" | ")));
    QCOMPARE(rebootSpy.count(), reboots);
    // A command that ended, however, leaves nothing for the next start to stop.
    QVERIFY(!QFile::exists(InstallCommandMark::markPath(m_Dir->path())));
    if (loggedExitCode != INT_MIN)
        QVERIFY2(log.contains(QStringLiteral("Process exit code: %1").arg(loggedExitCode)),
                 qPrintable(log.join('\n')));
    else
        QVERIFY(!log.filter("Process exit code:").size());
}

void TestInstallCommands::arguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("received");

    QTest::newRow("each prefixed") << QStringList{"a=b", "x"} << QStringList{"[--a=b]", "[--x]"};
    QTest::newRow("blanks stay in one argument")
        << QStringList{"dir=/opt/my client"} << QStringList{"[--dir=/opt/my client]"};
    QTest::newRow("none") << QStringList{} << QStringList{};
    QTest::newRow("one empty element") << QStringList{""} << QStringList{"[--]"};
}

void TestInstallCommands::arguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, received);

    // In a subdirectory: the program is the temporary directory, a separator and the command.
    QVERIFY(writeScript(tempPath("bin/args.sh"),
                        QStringLiteral("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '%1'")
                            .arg(tempPath("received"))));
    const InstallCommand command{"bin/args.sh", arguments, true};
    PrePostInstallFunc func(&command, m_Config.get());
    QVERIFY(func.run());
    QVERIFY(QFile::exists(tempPath("received")));
    QCOMPARE(readLines("received"), received);
}

void TestInstallCommands::executableBit_data()
{
    QTest::addColumn<QString>("placement");
    QTest::addColumn<bool>("madeExecutable");

    QTest::newRow("temp dir") << "temp" << true;
    QTest::newRow("subdirectory of temp dir") << "subdir" << true;
    // Only this run's downloads may be changed: neither ".." nor a link leads out.
    QTest::newRow("outside through ..") << "dotdot" << false;
    QTest::newRow("link in temp dir to outside") << "link" << false;
}

void TestInstallCommands::executableBit()
{
    QFETCH(QString, placement);
    QFETCH(bool, madeExecutable);

    QTemporaryDir outside;
    QVERIFY2(outside.isValid(), qPrintable(outside.errorString()));
    const QString outsideProgram = outside.filePath("prog.sh");

    QString command;
    QString program; // the file whose mode is looked at
    if (placement == "temp" || placement == "subdir") {
        command = placement == "temp" ? "prog.sh" : "sub/dir/prog.sh";
        program = tempPath(command);
    } else {
        program = outsideProgram;
        if (placement == "dotdot") {
            command = QDir(m_Dir->path()).relativeFilePath(outsideProgram);
            QVERIFY(command.startsWith("../"));
        } else {
            command = "link.sh";
            QVERIFY(QFile::link(outsideProgram, tempPath(command)));
        }
    }
    QVERIFY(writeScript(program, "exit 0"));
    // Readable by the group, not by others: only the readers may run it.
    QVERIFY(QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                               | QFileDevice::ReadGroup));
    const QFileDevice::Permissions before = QFile::permissions(program);
    QVERIFY(!(before & QFileDevice::ExeOwner));

    const InstallCommand commandEntry{command, {}, true};
    PrePostInstallFunc func(&commandEntry, m_Config.get());
    // A program left without its executable bit cannot start.
    QCOMPARE(func.run(), madeExecutable);

    const QFileDevice::Permissions after = QFile::permissions(program);
    if (madeExecutable) {
        // As chmod +x, for those who may read it (ExeUser: this test's user owns the file).
        QCOMPARE(after, before | QFileDevice::ExeOwner | QFileDevice::ExeUser | QFileDevice::ExeGroup);
    } else {
        QCOMPARE(after, before);
    }
}

void TestInstallCommands::hangingCommandIsKilled_data()
{
    QTest::addColumn<Stop>("stop");
    QTest::addColumn<bool>("required");
    QTest::addColumn<TaskSpecification::State>("state");
    QTest::addColumn<QString>("message");

    const QString late = QStringLiteral("hang.sh did not finish in time");
    QTest::newRow("bound, required fails")
        << Stop::BOUND << true << TaskSpecification::FAILED << late;
    QTest::newRow("bound, optional goes on")
        << Stop::BOUND << false << TaskSpecification::FINISHED << late;
    // Being stopped is not a failure of the command: an optional one ends the same way.
    const QString stopped = QStringLiteral("hang.sh was stopped");
    QTest::newRow("cancel, required")
        << Stop::CANCEL << true << TaskSpecification::CANCELED << stopped;
    QTest::newRow("cancel, optional")
        << Stop::CANCEL << false << TaskSpecification::CANCELED << stopped;
    QTest::newRow("sibling failed, required")
        << Stop::SIBLING_FAILED << true << TaskSpecification::FAILED << stopped;
    QTest::newRow("sibling failed, optional")
        << Stop::SIBLING_FAILED << false << TaskSpecification::FAILED << stopped;
}

void TestInstallCommands::hangingCommandIsKilled()
{
    QFETCH(Stop, stop);
    QFETCH(bool, required);
    QFETCH(TaskSpecification::State, state);
    QFETCH(QString, message);

    QVERIFY(writeHangingScript("hang.sh"));
    const InstallCommand command{"hang.sh", {}, required};
    PrePostInstallTaskSpecification task(&command, m_Config.get(), nullptr, 0.1);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    // Stopped only once the program surely runs: a slow start must not count against the bound.
    const QList<qint64> pids = waitForPids();
    QVERIFY(!pids.isEmpty());

    switch (stop) {
    case Stop::BOUND:
        PrePostInstallFunc::setFinishTimeoutMs(0);
        break;
    case Stop::CANCEL:
        task.cancel();
        break;
    case Stop::SIBLING_FAILED: {
        PrePostInstallTaskSpecification sibling(&command, m_Config.get(), nullptr, 0.1);
        task.handleOtherTaskCancelled(&sibling);
        break;
    }
    }
    QVERIFY(waitEnded(task));
    QCOMPARE(task.state(), state);
    QVERIFY2(texts(messages).contains(message), qPrintable(texts(messages).join(" | ")));
    // The program and what it started.
    QVERIFY(processGone(pids[0]));
    // A signal takes effect a moment after it is sent; wait for that, not for the bound.
    QVERIFY(QTest::qWaitFor([&] { return processGone(pids[1]); }, s_LongWaitMs));
}

void TestInstallCommands::commandDiesWithTheUpdater_data()
{
    QTest::addColumn<int>("signal");
    // Nothing of the updater runs any more: left alone, the command would go on beside the
    // next start's.
    QTest::newRow("killed") << int(SIGKILL);
    // A logout ends the session's processes this way; the updater does not handle it.
    QTest::newRow("terminated") << int(SIGTERM);
}

void TestInstallCommands::commandDiesWithTheUpdater()
{
    QFETCH(int, signal);

    QVERIFY(writeHangingScript("hang.sh"));
    QProcess updater;
    updater.setProcessChannelMode(QProcess::ForwardedChannels);
    updater.start(QStringLiteral(RUNNER_BINARY), {m_Dir->path(), QStringLiteral("hang.sh")});
    QVERIFY2(updater.waitForStarted(), qPrintable(updater.errorString()));
    const QList<qint64> pids = waitForPids();
    QCOMPARE(pids.size(), 2);
    const qint64 command = pids.at(0);
    const qint64 child = pids.at(1);
    // Whatever happens below, nothing of the command outlives the test.
    const auto reap = qScopeGuard([pids] {
        for (const qint64 pid : pids)
            if (!processGone(pid))
                ::kill(pid_t(pid), SIGKILL);
    });

    // While the updater runs, so does the command: the signal is bound to the thread that
    // started it, which must not end before the command.
    QTest::qWait(300);
    QCOMPARE(updater.state(), QProcess::Running);
    QVERIFY(!processGone(command));
    QVERIFY(QFile::exists(InstallCommandMark::markPath(m_Dir->path())));

    QCOMPARE(::kill(pid_t(updater.processId()), signal), 0);
    QVERIFY(updater.waitForFinished(s_LongWaitMs));
    QCOMPARE(updater.exitStatus(), QProcess::CrashExit);
    QVERIFY2(QTest::qWaitFor([&] { return processGone(command); }, 5000), "the command outlived the updater");

    // What the command started does not die with it; the next start stops it.
    QVERIFY(!processGone(child));
    QCOMPARE(InstallCommandMark::stopLeftovers(m_Dir->path()), 1);
    QVERIFY2(QTest::qWaitFor([&] { return processGone(child); }, 5000), "the command's child outlived the next start");
    QVERIFY(!QFile::exists(InstallCommandMark::markPath(m_Dir->path())));
}

void TestInstallCommands::leftoversByMark_data()
{
    QTest::addColumn<QByteArray>("mark");   // the file's content; empty: no file
    QTest::addColumn<QByteArray>("carried"); // the token in the process's environment
    QTest::addColumn<bool>("stopped");

    const QByteArray token = "0f8fad5b-d9cb-469f-a165-70867728950e";
    QTest::newRow("carries the mark's token") << token << token << true;
    QTest::newRow("carries another run's token")
        << token << QByteArray("7c9e6679-7425-40de-944b-e07fc1f90ae7") << false;
    QTest::newRow("no mark") << QByteArray() << token << false;
    // An empty token would stop every process that has the variable at all.
    QTest::newRow("mark without a token") << QByteArray("\n") << QByteArray() << false;
    QTest::newRow("mark with junk") << QByteArray("*") << QByteArray("*") << false;
}

void TestInstallCommands::leftoversByMark()
{
    QFETCH(QByteArray, mark);
    QFETCH(QByteArray, carried);
    QFETCH(bool, stopped);

    const QString markFile = InstallCommandMark::markPath(m_Dir->path());
    if (!mark.isEmpty()) {
        QFile file(markFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(mark) == mark.size());
    }
    QProcess leftover;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(InstallCommandMark::tokenVariable(), QString::fromLatin1(carried));
    leftover.setProcessEnvironment(environment);
    leftover.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    QVERIFY2(leftover.waitForStarted(), qPrintable(leftover.errorString()));
    const auto reap = qScopeGuard([&leftover] {
        leftover.kill();
        leftover.waitForFinished();
    });

    QCOMPARE(InstallCommandMark::stopLeftovers(m_Dir->path()), stopped ? 1 : 0);
    QCOMPARE(leftover.waitForFinished(stopped ? s_LongWaitMs : 300), stopped);
    // Read once: a mark is never acted on twice.
    QVERIFY(!QFile::exists(markFile));
}

void TestInstallCommands::list_data()
{
    // Each command: name, exit code, "required" or "optional".
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<TaskSpecification::State>("state");
    QTest::addColumn<QStringList>("ran");

    const QStringList all{"start a", "end a", "start b", "end b", "start c", "end c"};
    QTest::newRow("in order, one at a time")
        << QStringList{"a 0 required", "b 0 required", "c 0 required"}
        << TaskSpecification::FINISHED << all;
    QTest::newRow("failed required command stops the list")
        << QStringList{"a 0 required", "b 2 required", "c 0 required"}
        << TaskSpecification::FAILED << QStringList(all.mid(0, 4));
    QTest::newRow("failed optional command does not")
        << QStringList{"a 0 required", "b 1 optional", "c 0 required"}
        << TaskSpecification::FINISHED << all;
    QTest::newRow("restart request does not")
        << QStringList{"a 0 required", "b 1010 required", "c 0 required"}
        << TaskSpecification::FINISHED << all;
}

void TestInstallCommands::list()
{
    QFETCH(QStringList, commands);
    QFETCH(TaskSpecification::State, state);
    QFETCH(QStringList, ran);

    QList<InstallCommand> entries;
    for (const QString& spec : commands) {
        const QStringList parts = spec.split(' ');
        const QString name = parts.at(0) + ".sh";
        // The pause widens the window in which an overlapping start would show in the log.
        QVERIFY(writeScript(tempPath(name), QStringLiteral("echo 'start %1' >> '%2'\nsleep 0.1\n"
                                                          "echo 'end %1' >> '%2'\nexit %3")
                                                .arg(parts.at(0), tempPath("ran"), parts.at(1))));
        entries.append(InstallCommand{name, {}, parts.at(2) == "required"});
    }
    PrePostInstallListTaskSpecification listTask(&entries, m_Config.get(), nullptr, 1.0);
    QSignalSpy messages(&listTask, &TaskSpecification::message);
    QSignalSpy progress(&listTask, &TaskSpecification::updateProgress);
    listTask.execute();
    QVERIFY(waitEnded(listTask));

    QCOMPARE(listTask.state(), state);
    QCOMPARE(readLines("ran"), ran);
    QVERIFY(!messages.isEmpty());
    QCOMPARE(messages.first().at(0).toString(), QString("Starting install condition"));
    if (state == TaskSpecification::FINISHED) {
        // Every command weighs 0.1 of the list, however many there are.
        bool seen = false;
        for (const QList<QVariant>& args : progress)
            seen = seen || qFuzzyCompare(args.at(0).toDouble(), 0.1 * entries.size());
        QVERIFY(seen);
    }
}

void TestInstallCommands::cancelledListStartsNothingMore()
{
    QVERIFY(writeHangingScript("hang.sh"));
    QVERIFY(writeScript(tempPath("later.sh"),
                        QStringLiteral("touch '%1'").arg(tempPath("later-ran"))));
    QList<InstallCommand> entries{{"hang.sh", {}, true}, {"later.sh", {}, true}};
    PrePostInstallListTaskSpecification listTask(&entries, m_Config.get(), nullptr, 0.1);
    listTask.execute();
    const QList<qint64> pids = waitForPids();
    QVERIFY(!pids.isEmpty());

    listTask.cancel();
    QVERIFY(waitEnded(listTask));
    QCOMPARE(listTask.state(), TaskSpecification::CANCELED);
    // The program and what it started.
    QVERIFY(processGone(pids[0]));
    // A signal takes effect a moment after it is sent; wait for that, not for the bound.
    QVERIFY(QTest::qWaitFor([&] { return processGone(pids[1]); }, s_LongWaitMs));
    // A start wrongly queued behind the cancel would run from the event loop.
    QCoreApplication::processEvents();
    QVERIFY(!QFile::exists(tempPath("later-ran")));
    const auto tasks = listTask.findChildren<PrePostInstallTaskSpecification*>();
    QCOMPARE(tasks.size(), 2);
    QCOMPARE(tasks.at(0)->state(), TaskSpecification::CANCELED);
    QCOMPARE(tasks.at(1)->state(), TaskSpecification::IDLE);
}

void TestInstallCommands::emptyListFinishesAtOnce()
{
    QList<InstallCommand> entries;
    PrePostInstallListTaskSpecification listTask(&entries, m_Config.get(), nullptr, 0.1);
    QSignalSpy messages(&listTask, &TaskSpecification::message);
    listTask.execute();
    QCOMPARE(listTask.state(), TaskSpecification::FINISHED);
    QVERIFY(qFuzzyCompare(listTask.progress(), 0.1));
    QCOMPARE(messages.count(), 0);
}

QTEST_GUILESS_MAIN(TestInstallCommands)
#include "tst_installcommands.moc"
