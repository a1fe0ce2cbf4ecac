/*
 * Turns an alert into the single line that batch mode prints. fieldOf maps the alert's message
 * text back to the session key it concerns, and line joins the message and the informative text
 * behind that key. A message that matches no row falls back to "session".
 */
#include "batchrefusal.h"

#include "session/sessionsettings.h"
#include "tool/packagepath.h"

#include <QStringList>

namespace BatchRefusal {

QString fieldOf(const QString &message)
{
    // A message paired with a key held by reference, so each row names the key object itself.
    struct Row
    {
        const char *message;
        const QString &field;
    };
    // No single field is to blame for "Nothing to program.", so its key is every program field's
    // key joined with "/".
    static const QString nothingToProgram = QStringList{SessionKeys::hexPath,
                                                        SessionKeys::eepromPath,
                                                        SessionKeys::fuse,
                                                        SessionKeys::eFuse,
                                                        SessionKeys::hFuse,
                                                        SessionKeys::lFuse,
                                                        SessionKeys::lock}
                                                    .join(u'/');
    // Messages about reading a file are put down to the TMPDIR setting rather than to a session
    // key.
    static const QString temporaryFolder = QStringLiteral("TMPDIR");
    static const Row exact[] = {
            {"Programmer not selected.", SessionKeys::programmer},
            {"AVR device not selected.", SessionKeys::avrDevice},
            {"Serial Port not selected.", SessionKeys::avrSerialPort},
            {"Port search timed out.", SessionKeys::avrSerialPort},
            {"Invalid flash image path.", SessionKeys::hexPath},
            {"Invalid EEPROM image path.", SessionKeys::eepromPath},
            {"Invalid fuse value.", SessionKeys::fuse},
            {"Invalid extended fuse value.", SessionKeys::eFuse},
            {"Invalid high fuse value.", SessionKeys::hFuse},
            {"Invalid low fuse value.", SessionKeys::lFuse},
            {"Invalid lock value.", SessionKeys::lock},
            {"Nothing to program.", nothingToProgram},
            {"Task cannot be launched?", PackagePath::settingsKey},
    };
    // Exact, case-sensitive matches are tried first. Only after them come the two prefixes, for
    // messages that carry a folder or file name.
    for (const Row &row : exact)
        if (message == QLatin1String(row.message))
            return row.field;
    if (message.startsWith(QLatin1String("Cannot dump into ")))
        return SessionKeys::downloadFolder;
    if (message.startsWith(QLatin1String("Cannot read the ")))
        return temporaryFolder;
    return QStringLiteral("session");
}

QString line(const QString &message, const QString &informative)
{
    QString text = message;
    // simplified trims the text and turns each run of blanks and line breaks into one space, so a
    // multi-line informative text stays on one line. An empty informative text leaves the message
    // alone.
    const QString rest = informative.simplified();
    if (!rest.isEmpty())
        text += u' ' + rest;
    return QStringLiteral("flashkit: refused (%1): %2\n").arg(fieldOf(message), text);
}

} // namespace BatchRefusal
