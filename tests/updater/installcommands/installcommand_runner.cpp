// Runs one install command as the updater does, as a task whose work runs on a pool thread, and
// waits for it; a test kills this process while the command runs.
//
//     installcommand_runner TEMP_DIR COMMAND
//
// COMMAND is a program below TEMP_DIR. Exits with 0 when the task finished, 1 when it did not,
// 2 on a wrong command line.
#include "configuration.h"
#include "downloadreplacelists.h"
#include "prepostinstalltaskspecification.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: installcommand_runner TEMP_DIR COMMAND\n");
        return 2;
    }
    Configuration config;
    if (!config.initalizeStart(args.at(1), args.at(1))) {
        std::fprintf(stderr, "installcommand_runner: cannot use %s\n", qPrintable(args.at(1)));
        return 2;
    }
    const InstallCommand command{args.at(2), {}, true};
    PrePostInstallTaskSpecification task(&command, &config, nullptr, 0.1);
    QObject::connect(&task, &TaskSpecification::finished, &app, [] { QCoreApplication::exit(0); });
    QObject::connect(&task, &TaskSpecification::canceled, &app, [] { QCoreApplication::exit(1); });
    task.execute();
    return app.exec();
}
