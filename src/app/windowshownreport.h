#pragma once

#include <QObject>
#include <QSet>

class QWindow;

// For timing start-up from outside: when the environment variable FLASHKIT_REPORT_SHOWN is set,
// prints "flashkit-window-shown N" on standard error each time a window is exposed (and painted)
// for the first time, N counting the windows shown so far. Without the variable nothing is
// installed and start-up pays one environment look-up.
class WindowShownReport : public QObject
{
public:
    static constexpr const char *variable = "FLASHKIT_REPORT_SHOWN";
    static constexpr const char *marker = "flashkit-window-shown";

    // Call once the application object exists.
    static void installIfAsked();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    using QObject::QObject;

    QSet<const QWindow *> m_shown; // identities only, never dereferenced
};
