#pragma once

#include <QWidget>

#include <memory>

class Configuration;
class SingleInstanceChecker;
class UpdateEngine;
namespace Ui {
class MainWindow;
}

// The updater's only window: shows channel, version and step, starts the engine once the
// configuration is complete, and reacts to the run's outcome.
class MainWindow : public QWidget
{
    Q_OBJECT

public:
    explicit MainWindow(Configuration *configuration);
    // Runs with the given engine instead of the product's one (tests use an engine with a
    // scripted root task); the window takes ownership.
    MainWindow(Configuration *configuration, UpdateEngine *engine);
    ~MainWindow() override;

    // The window of this process, or null; post-install commands ask for a restart through it.
    static MainWindow *instance() { return s_Instance; }

    // In the client run, started from the session directory: also holds the single-instance
    // guard of the installation's updater, so that a start of that one while this run lasts
    // comes to this window instead of beginning a session of its own.
    void guardInstallation();

    // A run failed and was reported (the "Update cancelled" box); the program's exit status is
    // then 1, however the window is closed. A run the user aborted does not count.
    bool runFailed() const { return m_RunFailed; }

    void updateVersionLabel();
    void delete_force_update_files();
    void write_force_update_file(const QString &name);

public slots:
    void onRebootWithConfirmation();

private slots:
    void onFatalError(QString errorMessage);
    void onStartUpdate();
    void onStartNewUpdater();
    void onAppendText(QString text);
    void onUpdateFinished();
    void onUpdateCanceled();
    void onUpdateProgress(double doneFrac);

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // Starts the client or the new updater once, after a successful run.
    void handOver();
    // Ends the program after the restart question, once the run has come to a stop.
    void endForRestart();

    std::unique_ptr<Ui::MainWindow> m_Ui;
    Configuration *m_Configuration;
    UpdateEngine *m_Engine;
    SingleInstanceChecker *m_Checker; // child of the window
    bool m_Finished = false;
    bool m_CloseRequested = false;
    bool m_Started = false;
    bool m_RebootAsked = false;
    bool m_HandOverPending = false;  // a successful run waits for its hand-over
    QString m_RestartMarker;         // chosen by the restart question; written once the run stops
    bool m_ShowingCancelBox = false; // guards onUpdateCanceled against re-entry from its box
    bool m_RunFailed = false;        // set for good once a failed run was reported

    static MainWindow *s_Instance;
};
