#include "updaterapp.h"

#include "configuration.h"
#include "logfile.h"
#include "mainwindow.h"
#include "protobufhelper.h"
#include "singleinstancechecker.h"
#include "updateengine.h"
#include "updateversions.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QLocale>
#include <QTimer>
#include <QTranslator>

namespace {

void removeObsoleteFiles(const QString &appDir)
{
    UpdateEngine::removeQt4Files(appDir);
    UpdateEngine::removeOldFiles(appDir);
    for (const char *subdir : {"/old", "/imageformats", "/accessible", "/sqldrivers"})
        UpdateEngine::removeOldFiles(appDir + QLatin1String(subdir));
    QDir().rmdir(appDir + QStringLiteral("/old"));
    qDebug() << "Removing old files done";
}

} // namespace

int runUpdater(int &argc, char **argv)
{
    ProtobufHelper::verifyVersion();
    qRegisterMetaType<UpdateVersions>("UpdateVersions");
    logFile();
    qInstallMessageHandler(messageHandler);

    QApplication app(argc, argv);
    const QString appDir = QCoreApplication::applicationDirPath();
    qDebug() << "Velloran updater started";
    removeObsoleteFiles(appDir);

    // Also the new updater that an earlier start handed the recorded session to: it may not
    // guard this program's name yet, or may have found it taken.
    if (SingleInstanceChecker::sendToRunningInstance(QStringLiteral("#"))
        || SingleInstanceChecker::sendToSessionUpdater(QStringLiteral("#"))) {
        qDebug() << "Detected other instance running, aborting";
        return 0;
    }

    const QString locale = QLocale::system().name();
    QTranslator updateTranslator;
    if (updateTranslator.load(appDir + QStringLiteral("/translations/update_") + locale))
        QCoreApplication::installTranslator(&updateTranslator);
    QTranslator qtTranslator;
    if (qtTranslator.load(appDir + QStringLiteral("/translations/qt_") + locale))
        QCoreApplication::installTranslator(&qtTranslator);

    Configuration configuration;
    MainWindow window(&configuration);
    if (!configuration.parseCommandLineOptions()) {
        qWarning() << "Failed to parse command line options, aborting";
        return 1;
    }

    window.guardInstallation();
    QTimer::singleShot(2000, &window, SLOT(onStartUpdate()));
    window.updateVersionLabel();
    window.show();
    window.delete_force_update_files();

    int result = app.exec();
    // After a failed run the window stays open for its details, and closing it ends the loop
    // like any other end; whoever started the updater must still learn that the update failed.
    if (result == 0 && window.runFailed())
        result = 1;
    closeLogFile();
    ProtobufHelper::shutdown();
    return result;
}
