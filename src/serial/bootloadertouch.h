#pragma once

#include <QString>

// What a 1200-baud touch did; a refusal carries the alert's message and informative text.
struct TouchResult
{
    bool ok = false;
    // False where the device has no modem lines (a pseudo-terminal); closing the port is then
    // the only signal the board gets.
    bool dtrDropped = false;
    QString message;
    QString informative;
};

// Resets a board into its bootloader the way its USB firmware expects: opens the port without
// making it the controlling terminal and without waiting for carrier, sets 1200 bit/s, drops DTR
// and closes it. Never blocks: nothing is written, so the close has no output to drain.
TouchResult touchAt1200(const QString &path);
