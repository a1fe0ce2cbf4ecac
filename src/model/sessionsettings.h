#pragma once

#include <QRect>
#include <QString>
#include <QVariantMap>

#include <array>
#include <cstdint>
#include <optional>

// The session dictionary: keys, defaults and the pieces of a session's state that need no window.
//
// Values are property-list values held in QVariant: QString, qint64 (every integer, so that a
// number read from a file compares equal to the same default), double, bool, QDateTime, QByteArray,
// QVariantList and QVariantMap.
namespace SessionKeys {
inline const QString hexPath = QStringLiteral("hexPath");
inline const QString eepromPath = QStringLiteral("eepromPath");
inline const QString downloadFolder = QStringLiteral("downloadFolder");
inline const QString avrDevice = QStringLiteral("avrDevice");
inline const QString programmer = QStringLiteral("programmer");
inline const QString avrSerialPort = QStringLiteral("AVR Serial Port");
inline const QString fuse = QStringLiteral("fuse");
inline const QString eFuse = QStringLiteral("eFuse");
inline const QString hFuse = QStringLiteral("hFuse");
inline const QString lFuse = QStringLiteral("lFuse");
inline const QString lock = QStringLiteral("lock");
inline const QString terminalSerialPort = QStringLiteral("Terminal Serial Port");
inline const QString terminalBaudRate = QStringLiteral("Terminal Baud Rate");
inline const QString terminalBits = QStringLiteral("Terminal Bits");
inline const QString terminalStopBits = QStringLiteral("Terminal Stop Bits");
inline const QString terminalParity = QStringLiteral("Terminal Parity");
inline const QString terminalSendCrlf = QStringLiteral("Terminal Send CRLF");
// The session window's frame. The key's text is what every session file already holds, so it
// stays as it is, odd as it reads.
inline const QString windowFrame = QStringLiteral("Dode Position");
inline const QString terminalWindowFrame = QStringLiteral("Term Position");
// The identity of the board on each port entry (no default: absent until a port is chosen).
inline const QString avrSerialPortIdentity = QStringLiteral("AVR Serial Port Identity");
inline const QString terminalSerialPortIdentity = QStringLiteral("Terminal Serial Port Identity");
// Reset the board into its bootloader with a 1200-baud touch before each run: true, or absent.
inline const QString touchAt1200 = QStringLiteral("Touch At 1200 Baud");

// The terminal window's own settings. Each is absent while it has its default, so that a file
// written before them opens unchanged.
// Reopen the line when its unplugged board is back: false, or absent (on).
inline const QString terminalReconnect = QStringLiteral("Terminal Reconnect");
// Show typed and sent text in the view: false, or absent (on).
inline const QString terminalLocalEcho = QStringLiteral("Terminal Local Echo");
// The send bar's line ending: "None", "LF", "CR" or "CR LF"; absent while it is the one a typed
// Return sends ("CR LF" with "Terminal Send CRLF" on, else "CR").
inline const QString terminalLineEnding = QStringLiteral("Terminal Line Ending");
// The send bar takes hex pairs: true, or absent (text).
inline const QString terminalSendHex = QStringLiteral("Terminal Send Hex");
// Received bytes shown as hex rows: true, or absent (text).
inline const QString terminalHexView = QStringLiteral("Terminal Hex View");
// The time each received line was read shown before it: true, or absent (off).
inline const QString terminalTimestamps = QStringLiteral("Terminal Timestamps");
// The DTR and RTS lines lowered after each open: false, or absent (raised, as the device opens).
inline const QString terminalDtr = QStringLiteral("Terminal DTR");
inline const QString terminalRts = QStringLiteral("Terminal RTS");

// The plot beside the terminal: shown (true, or absent: hidden), and how much it shows ("30 s" or
// "500 points"; absent while it is "30 s").
inline const QString terminalPlotShown = QStringLiteral("Terminal Plot Shown");
inline const QString terminalPlotWindow = QStringLiteral("Terminal Plot Window");
// The production bench's next serial number. Another program (batch mode) may move it on in the
// file while a window has the session open, under "<file>.lock": every write of the session keeps
// the further of the file's and its own, under the same lock.
inline const QString serialNumberNext = QStringLiteral("Serial Number Next");

// The programmer speed (avrdude's -b) as typed; absent when empty, so avrdude's default applies.
inline const QString programmerSpeed = QStringLiteral("Programmer Speed");
// avrdude's everyday switches for a program run, each absent when off: erase the chip first (-e),
// no verify (-V), compare flash and EEPROM with their images without writing (-U …:v:…), and how
// many times -v is given (an integer, absent for none).
inline const QString chipErase = QStringLiteral("Chip Erase");
inline const QString noVerify = QStringLiteral("No Verify");
inline const QString verifyOnly = QStringLiteral("Verify Only");
inline const QString verbosity = QStringLiteral("Verbosity");
// The bit clock (avrdude's -B, a period in microseconds) as typed for the programmers that take
// one; absent when empty, so the default 8.68 applies.
inline const QString bitClock = QStringLiteral("Bit Clock");
// The USB serial number of the programmer to use when several of its kind are plugged in; absent
// when any one will do.
inline const QString usbSerialNumber = QStringLiteral("Programmer USB Serial Number");
// avrdude's id of a programmer or part chosen from avrdude's own list, beside its title: the title
// is avrdude's description, which another avrdude version words differently. Absent for the
// built-in rows and the presets, whose titles are their own.
inline const QString programmerIdentifier = QStringLiteral("Programmer Identifier");
inline const QString avrDeviceIdentifier = QStringLiteral("AVR Device Identifier");
} // namespace SessionKeys

namespace SessionSettings {

// The seventeen defaults; the two frame keys are absent.
QVariantMap defaults();
// The defaults with every entry of a file's dictionary copied over them (unknown keys included).
// A key of the table that holds text and arrives as data holding UTF-8 (the form a session file
// gives text with control characters) becomes that text again.
QVariantMap overlay(const QVariantMap *fileDictionary);

// Tolerant readers for values of the wrong kind: a key holding something else yields the fallback.
// An integer is also read from text holding a whole number ("115200") and from a real without a
// fraction; a boolean from a number (non-zero is true) and from the words YES/NO, Y/N, TRUE/FALSE,
// T/F, 1/0 in any case.
QString stringValue(const QVariantMap &dictionary,
                    const QString &key,
                    const QString &fallback = {});
std::optional<qint64> integerValue(const QVariantMap &dictionary, const QString &key);
bool boolValue(const QVariantMap &dictionary, const QString &key, bool fallback);
// As integerValue, and also text in hexadecimal after "0x" ("0x1F").
std::optional<qint64> integerOrHexValue(const QVariantMap &dictionary, const QString &key);
// The text of a key whose text is a number ("Programmer Speed": "57600"), also when the file
// holds the number itself (<integer>57600</integer>, or a real without a fraction): then its
// decimal digits. The fallback for a key of any other kind.
QString numberText(const QVariantMap &dictionary, const QString &key, const QString &fallback = {});

// Window frames as text: "x y w h". Nothing for a string that does not parse.
QString frameToString(const QRect &frame);
std::optional<QRect> frameFromString(const QString &text);

} // namespace SessionSettings

// Value of a hexadecimal digit character, indexed by the character code as an unsigned byte;
// every code that is not a hex digit gives 0.
using HexTable = std::array<std::int32_t, 256>;
const HexTable &hexTable();
