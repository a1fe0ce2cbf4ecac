/*
 * Installs an application-wide event filter, only when the environment variable is set. It records
 * each window on its first Expose event while exposed and prints the marker with the running count
 * on the next event-loop turn.
 */
#include "windowshownreport.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWindow>

#include <cstdio>

void WindowShownReport::installIfAsked()
{
    if (qEnvironmentVariableIsEmpty(variable) || !QCoreApplication::instance())
        return;
    auto *report = new WindowShownReport(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(report);
}

bool WindowShownReport::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::Expose || !watched->isWindowType())
        return false;
    const auto *window = static_cast<const QWindow *>(watched);
    if (!window->isExposed() || m_shown.contains(window))
        return false;
    m_shown.insert(window);
    // Reported once the expose has been handled, that is once the window has been painted.
    QTimer::singleShot(0, this, [count = m_shown.size()] {
        // count was captured at insertion, so each line keeps the number its window had.
        std::fprintf(stderr, "%s %lld\n", marker, static_cast<long long>(count));
        std::fflush(stderr);
    });
    // Always false, so the event still reaches the window.
    return false;
}
