/*
 * Records each message box on its first Show event through an application-wide event filter, and
 * answers boxes from a 20 ms poll that clicks the configured button in the active modal box. A box
 * whose hook has not yet returned is left open.
 */
#include "boxanswerer.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QApplication>
#include <QEvent>

BoxAnswerer::BoxAnswerer(QMessageBox::StandardButton answer)
    : m_Answer(answer)
{
    connect(&m_Timer, &QTimer::timeout, this, &BoxAnswerer::poll);
    m_Timer.start(20);
    qApp->installEventFilter(this);
}

bool BoxAnswerer::eventFilter(QObject *watched, QEvent *event)
{
    auto *box = qobject_cast<QMessageBox *>(watched);
    // m_Seen keeps every box already recorded, so a box shown again after hiding is recorded only
    // once.
    if (event->type() != QEvent::Show || !box || m_Seen.contains(box))
        return false;
    m_Seen.append(box);
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    if (box->defaultButton())
        defaultButton = box->standardButton(box->defaultButton());
    boxes.append({box->windowTitle(), box->text(), box->icon(), box->standardButtons(), defaultButton});
    if (m_Hook) {
        // Run from a timer of its own, once the box's loop runs, so that the poll timer can
        // answer boxes the hook opens.
        m_HoldOpen = box;
        QTimer::singleShot(0, this, [this, hook = std::move(m_Hook)] {
            hook();
            m_HoldOpen = nullptr;
        });
        m_Hook = nullptr;
    }
    return false;
}

void BoxAnswerer::poll()
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box || box == m_HoldOpen)
        return;
    // Without the configured button, for example Ok asked of a Yes/No box, the first of its
    // buttons is clicked instead.
    if (QAbstractButton *button = box->button(m_Answer))
        button->click();
    else if (!box->buttons().isEmpty())
        box->buttons().first()->click();
}
