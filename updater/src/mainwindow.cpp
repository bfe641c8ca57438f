#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "buildsettings.h"
#include "configuration.h"
#include "maintaskspecification.h"
#include "processtools.h"
#include "singleinstancechecker.h"
#include "updateengine.h"
#include "updateinidata.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>

MainWindow *MainWindow::s_Instance = nullptr;

MainWindow::MainWindow(Configuration *configuration)
    : MainWindow(configuration, nullptr)
{
}

MainWindow::MainWindow(Configuration *configuration, UpdateEngine *engine)
    : m_Ui(new Ui::MainWindow)
    , m_Configuration(configuration)
    , m_Engine(engine ? engine : new UpdateEngine(configuration, this))
{
    m_Engine->setParent(this);
    // The images live in the static library; its resources must be registered explicitly.
    Q_INIT_RESOURCE(velloran);
    s_Instance = this;

    connect(m_Engine, &UpdateEngine::error, this, [this](const QString &text) {
        onAppendText(text);
        QMessageBox::critical(this, QObject::tr("Error"), text, QMessageBox::Ok);
    });
    connect(m_Engine, &UpdateEngine::fatalError, this, &MainWindow::onFatalError);
    connect(m_Engine, &UpdateEngine::updateProgress, this, &MainWindow::onUpdateProgress);
    connect(m_Engine, &UpdateEngine::message, this, &MainWindow::onAppendText);
    connect(m_Engine, &UpdateEngine::updateFinished, this, &MainWindow::onUpdateFinished);
    connect(m_Engine, &UpdateEngine::updateCanceled, this, &MainWindow::onUpdateCanceled);

    m_Ui->setupUi(this);
    connect(m_Ui->detailsButton, &QPushButton::toggled, m_Ui->outputTextEdit, &QWidget::setVisible);
    // Queued, so that the log view is already visible when it is scrolled.
    connect(m_Ui->detailsButton, &QPushButton::clicked, this, [this] {
        if (m_Ui->outputTextEdit->isVisible()) {
            QScrollBar *bar = m_Ui->outputTextEdit->verticalScrollBar();
            bar->setValue(bar->maximum());
        }
    }, Qt::QueuedConnection);

    // The notice links to the web site the program was built for.
    const QString website = BuildSettings::productWebsite();
    m_Ui->copyrightLabel->setText(
        QStringLiteral("<small>%1 <a href=\"%2\">%3</a></small>")
            .arg(tr("Copyright © 2026 Velloran."), website.toHtmlEscaped(),
                 QUrl(website).host().toHtmlEscaped()));
    m_Ui->velloranLabel->setUrl(website);
    m_Ui->banner->setUrl(website);
    m_Ui->velloranLabel->hide();
    m_Ui->outputTextEdit->hide();

    m_Checker = new SingleInstanceChecker(this);
    connect(m_Checker, &SingleInstanceChecker::otherInstanceActivate, this, [this](const QString &text) {
        if (text == QLatin1String("#")) {
            raise();
            activateWindow();
        }
    });

    connect(m_Configuration, &Configuration::fatalError, this, [this](const QString &text) {
        qWarning().noquote() << "Fatal error:" << text;
        QMessageBox::critical(this, QObject::tr("Error"), text, QMessageBox::Ok);
        QCoreApplication::exit(1);
    });
    connect(m_Configuration, &Configuration::ready, this, &MainWindow::onStartUpdate);

    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    move(available.width() / 2 - width() / 2, available.height() / 2 - height() / 2);
}

MainWindow::~MainWindow()
{
    s_Instance = nullptr;
}

void MainWindow::updateVersionLabel()
{
    QString text;
    // The version string comes from the command line or the version service: shown as text.
    if (!m_Configuration->versionString().isEmpty())
        text += QStringLiteral("<div style=\"font-weight:bold;font-size:large\">")
              + tr("Update to Velloran %1").arg(m_Configuration->versionString().toHtmlEscaped())
              + QStringLiteral("</div>");

    QString channelName;
    switch (m_Configuration->channel()) {
    case STABLE:
        channelName = tr("Stable");
        break;
    case BETA:
        channelName = tr("Beta");
        break;
    case ALPHA:
        channelName = tr("Alpha");
        break;
    }
    text += QStringLiteral("<div style=\"margin-top:0.2em\">")
          + tr("You are currently on <strong>%1 channel</strong>.").arg(channelName)
          + QStringLiteral("</div>");

    text += QStringLiteral("<div style=\"margin-top:0.2em;font-style:italic\">")
          + (m_Configuration->runKind() == 0 ? tr("Step one: Updating updater")
                                             : tr("Step two: Updating Velloran client"))
          + QStringLiteral("</div>");
    m_Ui->versionLabel->setText(text);
}

void MainWindow::showEvent(QShowEvent *event)
{
    const int side = m_Ui->versionLabel->height();
    m_Ui->velloranLabel->setMaximumWidth(side);
    m_Ui->velloranLabel->setMaximumHeight(side);
    m_Ui->velloranLabel->show();
    QWidget::showEvent(event);
}

void MainWindow::onStartUpdate()
{
    qDebug() << "onStartUpdate" << m_Finished << m_Started;
    if (m_Finished || m_Started)
        return;
    if (m_Engine->isActive()) {
        qDebug() << "Session already active";
        return;
    }
    if (!m_Configuration->isReady()) {
        qDebug() << "Aborting start update, configuration not yet ready";
        return;
    }
    // The new updater of an earlier start may still be running the recorded session from its
    // directory (it was started at the moment this process was): two runs must never work on
    // one session or installation.
    if (SingleInstanceChecker::sendToSessionUpdater(QStringLiteral("#"))) {
        qDebug() << "Detected other instance running, aborting";
        m_Finished = true;
        QCoreApplication::quit();
        return;
    }
    if (m_Engine->initialize()) {
        qDebug() << "Update engine initialized";
        m_Started = true;
        guardInstallation();
        m_Engine->startUpdate();
    }
}

void MainWindow::guardInstallation()
{
    if (m_Configuration->runKind() != 1)
        return;
    // Before the engine has settled the directories, the session record names the installation.
    QString installDir = m_Configuration->installDir();
    if (installDir.isEmpty() && !UpdateIniData::get(nullptr, nullptr, nullptr, &installDir))
        return;
    if (installDir.isEmpty())
        return;
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    m_Checker->guardAlso(QDir(installDir).absoluteFilePath(program));
}

void MainWindow::onUpdateProgress(double doneFrac)
{
    // The run's weights add up to more than 1, and a step may report more than its share for a
    // while: scale to the whole run and never move back.
    const qreal full = MainTaskSpecification::fullProgress(m_Configuration->runKind());
    const int value = qBound(0, int(doneFrac / full * 1000), 1000);
    if (value > m_Ui->totalProgressBar->value())
        m_Ui->totalProgressBar->setValue(value);
}

void MainWindow::onUpdateFinished()
{
    qDebug() << "onUpdateFinished";
    m_Finished = true;
    m_Ui->totalProgressBar->setValue(m_Ui->totalProgressBar->maximum());
    if (m_RebootAsked) {
        endForRestart();
        return;
    }
    m_HandOverPending = true;
    QTimer::singleShot(1000, this, &MainWindow::handOver);
}

void MainWindow::handOver()
{
    if (!m_HandOverPending)
        return;
    m_HandOverPending = false;
    if (m_Configuration->runKind() == 1) {
        ProcessTools::startVlrClient(m_Configuration->installDir());
        close();
    } else {
        onStartNewUpdater();
    }
}

void MainWindow::onStartNewUpdater()
{
    qDebug() << "onStartNewUpdater";
    const QString versionString = m_Configuration->versionString();
    const QStringList arguments = {QStringLiteral("--clientupdate"), Configuration::clientTypeFor(1),
                                   QString::number(m_Configuration->version()),
                                   versionString.isEmpty() ? QStringLiteral("#") : versionString};
    QString problem;
    if (!ProcessTools::startClientUpdater(m_Configuration->tempDir(), arguments, &problem)) {
        // The session record stays, so that the next start continues where this run ended.
        qWarning() << "Hand-over to the new updater failed:" << problem;
        const QString text = tr("The new updater could not be started: %1").arg(problem);
        onAppendText(text);
        QMessageBox::critical(this, QObject::tr("Error"), text, QMessageBox::Ok);
        QCoreApplication::exit(2);
        return;
    }
    // Both session records stay: if the new updater does not run to its end, the next start
    // from the installation continues the session or removes it.
    close();
}

void MainWindow::onUpdateCanceled()
{
    if (m_RebootAsked) {
        endForRestart();
        return;
    }
    if (m_CloseRequested) {
        QCoreApplication::quit();
        return;
    }
    // Neither the user's abort nor the restart question: the run failed.
    m_RunFailed = true;
    m_Finished = false;
    // Only a cancelled engine can be reset; a repeated report finds it reset already.
    if (m_Engine->state() == UpdateEngine::State::CANCELED)
        m_Engine->resetAfterCancel();
    onAppendText(tr("Update cancelled"));
    m_Ui->totalProgressBar->setValue(0);
    if (m_ShowingCancelBox)
        return;
    m_ShowingCancelBox = true;
    QMessageBox::critical(this, tr("Update"), tr("Update cancelled. Push \"Details\" to check reasons."),
                          QMessageBox::Ok);
    m_ShowingCancelBox = false;
}

void MainWindow::onFatalError(QString errorMessage)
{
    qWarning().noquote() << "Fatal error:" << errorMessage;
    QMessageBox::critical(this, QObject::tr("Error"), errorMessage, QMessageBox::Ok);
    QCoreApplication::exit(2);
}

void MainWindow::onAppendText(QString text)
{
    // The log file keeps what the window showed, so that a failed run can be explained after
    // the window is gone.
    qInfo().noquote() << "Window:" << text;
    m_Ui->outputTextEdit->append(text);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (!m_Engine->isActive()) {
        // Closing during the short delay before the hand-over must not lose it.
        handOver();
        event->accept();
        return;
    }
    event->ignore();
    if (m_CloseRequested)
        return;
    const auto answer = QMessageBox::question(
        this, tr("Question"), tr("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
    if (answer == QMessageBox::Yes) {
        m_CloseRequested = true;
        m_Engine->cancelUpdate();
    }
}

void MainWindow::onRebootWithConfirmation()
{
    qDebug() << "onRebootWithConfirmation";
    if (m_RebootAsked)
        return;
    m_RebootAsked = true;
    const auto answer = QMessageBox::question(
        this, tr("Confirm reboot"),
        tr("<p>A computer restart is required to proceed with the client update. If you do not "
           "reboot now, the Velloran update will be cancelled.</p><p>Do you want to reboot now?</p>"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer == QMessageBox::Yes) {
        m_RestartMarker = QStringLiteral("vlr_force_update");
        QApplication::beep();
    } else {
        m_RestartMarker = QStringLiteral("vlr_force_update_check");
    }
    // Never end in the middle of a run: stop it first (a replacement under way is rolled
    // back); its end brings us back to endForRestart().
    if (m_Engine->isActive())
        m_Engine->cancelUpdate();
    else
        endForRestart();
}

void MainWindow::endForRestart()
{
    // The question may still be open when the run ends; its answer ends the program.
    if (m_RestartMarker.isEmpty())
        return;
    if (m_Engine->state() == UpdateEngine::State::CANCELED)
        m_Engine->resetAfterCancel();
    write_force_update_file(m_RestartMarker);
    QCoreApplication::quit();
}

void MainWindow::write_force_update_file(const QString &name)
{
    QFile file(QDir::tempPath() + QLatin1Char('/') + name);
    if (!file.open(QIODevice::WriteOnly)) {
        onAppendText(QStringLiteral("Failed to store force update notice"));
        qDebug() << "Failed to store force update notice";
        return;
    }
    file.close();
}

void MainWindow::delete_force_update_files()
{
    qDebug() << "delete_force_update_files" << m_Configuration->runKind();
    if (m_Configuration->runKind() != 0)
        return;
    QFile::remove(QDir::tempPath() + QStringLiteral("/vlr_force_update"));
    QFile::remove(QDir::tempPath() + QStringLiteral("/vlr_force_update_check"));
}
