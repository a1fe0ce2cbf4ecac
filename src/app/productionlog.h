#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>

// One board of a production run, as the log keeps it.
struct ProductionRecord
{
    QDateTime time; // when its run started
    QString port;
    QString usbSerial;
    QByteArray signature; // three bytes, or empty when avrdude printed none
    std::optional<std::uint64_t> serialNumber;
    bool passed = false;
    double seconds = 0;
    QString error; // the first line that explains a failure
};

// The production log: a CSV file next to the session file, one line per board, appended and
// flushed to the disk as each board ends.
namespace ProductionLog {

// "board.flashkit" logs to "board-production.csv" in the same folder.
QString pathFor(const QString &sessionFile);
// The first line of a new log.
QByteArray header();
// One field: every text is quoted (quotes doubled), and a text that a spreadsheet would take as a
// formula (leading =, +, -, @, tab or carriage return) is led by an apostrophe, so that a serial
// number or an error line from outside stays text.
QByteArray field(const QString &text);
// The record as one CSV line, ending in CR LF.
QByteArray line(const ProductionRecord &record);
// Appends the line (and the header first, to an empty or new file) and flushes it to the disk;
// the reason when it could not.
std::optional<QString> append(const QString &path, const ProductionRecord &record);
// Makes sure the log can be written (creating it with its header); the reason when it cannot.
std::optional<QString> prepare(const QString &path);

} // namespace ProductionLog
