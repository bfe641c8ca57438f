// The updater with a stand-in for a user who ends the program by closing its window, for tests
// of the exit status. Every message box is logged ("Stand-in answers box:" and its text) and
// answered: Yes where it asks, otherwise its first button. VLR_STANDIN_CLOSE says when the
// window is closed: "after-failure" once the box of a failed run has been answered, "during-run"
// as soon as the run is under way (the user then confirms the abort).
#include "mainwindow.h"
#include "updateengine.h"
#include "updaterapp.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDebug>
#include <QMessageBox>
#include <QTimer>

namespace {

bool s_FailureSeen = false;
bool s_Closed = false;

void act()
{
    if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
        if (box->buttons().isEmpty())
            return;
        qDebug() << "Stand-in answers box:" << box->text();
        if (box->text().startsWith(QLatin1String("Update cancelled")))
            s_FailureSeen = true;
        QAbstractButton *yes = box->button(QMessageBox::Yes);
        (yes ? yes : box->buttons().first())->click();
        return;
    }
    MainWindow *window = MainWindow::instance();
    if (!window || s_Closed)
        return;
    const QByteArray when = qgetenv("VLR_STANDIN_CLOSE");
    const UpdateEngine *engine = window->findChild<UpdateEngine *>();
    const bool now = when == "after-failure" ? s_FailureSeen : when == "during-run" && engine && engine->isActive();
    if (!now)
        return;
    qDebug() << "Stand-in closes the window";
    s_Closed = true;
    // Not from here: the question it may open runs a loop of its own, in which this timer,
    // still busy, would not fire to answer it.
    QTimer::singleShot(0, window, [window] { window->close(); });
}

void installStandIn()
{
    QTimer::singleShot(0, qApp, [] {
        auto *timer = new QTimer(qApp);
        QObject::connect(timer, &QTimer::timeout, act);
        timer->start(50);
    });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installStandIn)

int main(int argc, char *argv[])
{
    return runUpdater(argc, argv);
}
