/*
 * Turns a resolved Board and the session dictionary into avrdude's command-line arguments, or into
 * a Refusal that says why nothing may be sent. setupArguments builds the common head and calls
 * reachRefusal, parseSpeed, then usbPort or the serial port search, returning at the first
 * problem. programArguments puts switchArguments' switches first, then one "-U" item per filled
 * field in programItems' order. There are two byte readers: parseByte accepts only one clean
 * hexadecimal byte and guards what is written, while hex scans leniently as "%x" would. The dump
 * and fuse-read builders only assemble lists from the folder, files and bit clock they are given.
 */
#include "arguments.h"

#include "model/sessionpaths.h"
#include "model/sessionsettings.h"
#include "platform/constants.h"
#include "tool/fileoperand.h"
#include "tool/portsearch.h"

#include <QDir>

#include <algorithm>
#include <limits>
#include <vector>

namespace Arguments {

namespace {

// The white space a "%x" conversion skips (the C locale's isspace).
bool isScanSpace(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

// Gives the value 0 to 15 of a hexadecimal digit in either case, or -1 for any other character;
// the scanners below use the -1 as their stop test.
int hexDigit(QChar c)
{
    if (c >= u'0' && c <= u'9')
        return c.unicode() - u'0';
    if (c >= u'a' && c <= u'f')
        return c.unicode() - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c.unicode() - u'A' + 10;
    return -1;
}

// True when "0x" or "0X" starts at position at; the size test keeps at + 1 inside the text, so a
// lone trailing "0" is no prefix.
bool hasHexPrefix(const QString &text, qsizetype at)
{
    return at + 1 < text.size() && text.at(at) == u'0'
           && (text.at(at + 1) == u'x' || text.at(at + 1) == u'X');
}

// One field of a program run: the session key to read, the avrdude memory name put before ":w:",
// whether the text is a byte (fuse or lock) rather than an image path, and the alert title used
// when the text is refused. The key is a reference member, so each entry refers to the SessionKeys
// object itself.
struct ProgramItem
{
    const QString &key;
    const char *memory;
    bool isByte;
    const char *fieldName; // for the alert about a text that is refused
    const char *message;
};

// The order of the "-U" items.
const std::vector<ProgramItem> &programItems()
{
    // Built once, on the first call. Flash and EEPROM images come before the fuses and the lock,
    // so a run lists its "-U" items in this order, whatever order the fields were filled in.
    static const std::vector<ProgramItem> items{
            {SessionKeys::hexPath, "flash", false, "Flash image", "Invalid flash image path."},
            {SessionKeys::eepromPath,
             "eeprom",
             false,
             "EEPROM image",
             "Invalid EEPROM image path."},
            {SessionKeys::fuse, "fuse", true, "Fuse", "Invalid fuse value."},
            {SessionKeys::eFuse, "efuse", true, "Extended Fuse", "Invalid extended fuse value."},
            {SessionKeys::hFuse, "hfuse", true, "High Fuse", "Invalid high fuse value."},
            {SessionKeys::lFuse, "lfuse", true, "Low Fuse", "Invalid low fuse value."},
            {SessionKeys::lock, "lock", true, "Lock", "Invalid lock value."},
    };
    return items;
}

// Puts exactly one slash between folder and name: "/tmp/" and "/tmp" both give "/tmp/x" for the
// name "x".
QString joined(const QString &folder, const QString &name)
{
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

} // namespace

Refusable<QStringList> setupArguments(const Board &board,
                                      PortRegistry &registry,
                                      PortSearchPause &pause,
                                      const UsbDeviceSource &usbDevices)
{
    QStringList arguments;
    // Each check returns at once, so only the first problem is reported and the arguments built so
    // far are dropped.
    if (board.programmer.isEmpty()) {
        return Refusal{QStringLiteral("Programmer not selected."),
                       QStringLiteral("Please select the programmer from the Programmer popup "
                                      "menu in the Programmer tab."),
                       SessionKeys::programmer};
    }
    arguments << QStringLiteral("-c") << board.programmer;

    if (board.part.isEmpty()) {
        return Refusal{QStringLiteral("AVR device not selected."),
                       QStringLiteral("Please select the device from the AVR Device popup menu "
                                      "in the Device tab."),
                       SessionKeys::avrDevice};
    }
    arguments << QStringLiteral("-p") << board.part;
    if (std::optional<Refusal> refusal = reachRefusal(board))
        return *refusal;

    // The speed is parsed before the port is looked up, so a mistyped speed is refused without a
    // port search. The "-b" pair is added only at the end, which keeps the order -c, -p, -P, -b.
    std::optional<int> speed;
    // A blank or all-space speed leaves speed empty; then no "-b" is passed and avrdude uses its
    // own default.
    if (!board.speed.trimmed().isEmpty()) {
        speed = parseSpeed(board.speed);
        if (!speed) {
            return Refusal{QStringLiteral("Invalid programmer speed."),
                           QStringLiteral("The text \u201c%1\u201d in the Speed field of the "
                                          "Programmer tab is not a speed in bit/s (a whole "
                                          "number such as 115200). Leave it empty for avrdude's "
                                          "default. Nothing was sent to the board.")
                                   .arg(board.speed),
                           SessionKeys::programmerSpeed};
        }
    }

    // An empty UsbDeviceSource counts as nothing plugged in, and usbPort refuses that once the
    // programmer's vendor ids are known.
    if (board.usesUsb()) {
        const Refusable<QString> port = usbPort(board,
                                                usbDevices ? usbDevices() : QList<UsbDevice>());
        if (!port)
            return *port.refusal();
        arguments << QStringLiteral("-P") << *port;
    } else {
        // The search gives either a port path or a Failure. A Failure becomes its refusal, and
        // nothing after it is added.
        const std::variant<QString, PortSearch::Failure> port = PortSearch::getPort(board.port,
                                                                                    registry,
                                                                                    pause);
        if (const auto *failure = std::get_if<PortSearch::Failure>(&port))
            return PortSearch::refusalFor(*failure);
        arguments << QStringLiteral("-P") << std::get<QString>(port);
    }
    if (speed)
        arguments << QStringLiteral("-b") << QString::number(*speed);
    return arguments;
}

std::optional<Refusal> reachRefusal(const Board &board)
{
    // When either side's interfaces are unknown there is nothing to compare, so there is no
    // refusal. Otherwise one shared mode is enough, and only lists with no mode in common are
    // refused.
    if (board.programmerModes.isEmpty() || board.partModes.isEmpty())
        return std::nullopt;
    for (const QString &mode : board.programmerModes) {
        if (board.partModes.contains(mode))
            return std::nullopt;
    }
    return Refusal{QStringLiteral("The programmer %1 cannot program the %2.")
                           .arg(board.programmerLabel(), board.partLabel()),
                   QStringLiteral("The programmer programs over %1; the %2 is programmed over "
                                  "%3. Choose a programmer for one of the part's interfaces on "
                                  "the Programmer tab, or the part you have on the Device tab. "
                                  "Nothing was sent to the board.")
                           .arg(board.programmerModes.join(QStringLiteral(", ")),
                                board.partLabel(),
                                board.partModes.join(QStringLiteral(", "))),
                   SessionKeys::programmer};
}

Refusable<QString> usbPort(const Board &board, const QList<UsbDevice> &plugged)
{
    // Without the programmer's USB ids nothing can be said of what is plugged in: avrdude looks.
    if (board.usbVendorIds.isEmpty())
        return board.usbSerial.isEmpty() ? QStringLiteral("usb")
                                         : QStringLiteral("usb:") + board.usbSerial;
    // Only plugged devices whose vendor id, and product id where any are listed, match the
    // programmer's count from here on.
    const QList<UsbDevice> found = UsbDevices::matching(plugged,
                                                        board.usbVendorIds,
                                                        board.usbProductIds);
    QStringList ids;
    // Builds the ids for the alert as four lowercase hex digits each: vendor 0x1234 with product
    // 0x00ab gives "1234:00ab", and a vendor with no product ids gives "1234:*".
    for (const quint16 vendor : board.usbVendorIds) {
        if (board.usbProductIds.isEmpty())
            ids << QStringLiteral("%1:*").arg(vendor, 4, 16, QLatin1Char('0'));
        for (const quint16 product : board.usbProductIds)
            ids << QStringLiteral("%1:%2")
                            .arg(vendor, 4, 16, QLatin1Char('0'))
                            .arg(product, 4, 16, QLatin1Char('0'));
    }
    const QString idText = ids.isEmpty() ? QString()
                                         : QStringLiteral(" (USB id %1)")
                                                   .arg(ids.join(QStringLiteral(", ")));
    // The checks run from absence to ambiguity: first nothing matching, then a chosen serial
    // number that none of the matches carries, then several matches with no serial chosen. Exactly
    // one match with no serial chosen gives a plain "usb".
    if (found.isEmpty()) {
        return Refusal{QStringLiteral("The programmer %1 is not plugged in.")
                               .arg(board.programmerLabel()),
                       QStringLiteral("It connects over USB, and no USB device of its kind%1 is "
                                      "plugged in. Plug it in (a programmer that was just "
                                      "plugged in may need a moment), or choose the programmer "
                                      "you have on the Programmer tab. Nothing was sent to the "
                                      "board.")
                               .arg(idText),
                       SessionKeys::programmer};
    }
    if (!board.usbSerial.isEmpty()) {
        // The serial number must equal a device's serialNumber exactly, and the port then names
        // that device's serial.
        for (const UsbDevice &device : found) {
            if (device.serialNumber == board.usbSerial)
                return QStringLiteral("usb:") + device.serialNumber;
        }
        return Refusal{QStringLiteral("The chosen programmer is not plugged in."),
                       QStringLiteral("The session asks for the programmer %1 with the USB serial "
                                      "number \u201c%2\u201d, and none of the %3 of its kind "
                                      "plugged in has it. Choose one of them on the Port tab. "
                                      "Nothing was sent to the board.")
                               .arg(board.programmerLabel(), board.usbSerial)
                               .arg(found.size()),
                       SessionKeys::usbSerialNumber};
    }
    if (found.size() > 1) {
        return Refusal{QStringLiteral("%1 programmers of this kind are plugged in.")
                               .arg(found.size()),
                       QStringLiteral("Choose on the Port tab which of the programmers %1 to "
                                      "use, so that the right board is programmed. Nothing was "
                                      "sent to the board.")
                               .arg(board.programmerLabel()),
                       SessionKeys::usbSerialNumber};
    }
    return QStringLiteral("usb");
}

Refusable<QStringList> bitClockArguments(const Board &board)
{
    // An empty bit clock means the board's programmer takes none (describe clears it in that
    // case), so no "-B" is passed.
    if (board.bitClock.isEmpty())
        return QStringList();
    // Only the validity of the parse is used. The argument carries the trimmed text itself, so
    // "8.68 " becomes "8.68" and not a reformatted double.
    if (!Boards::parseBitClock(board.bitClock)) {
        return Refusal{QStringLiteral("Invalid bit clock."),
                       QStringLiteral("The text \u201c%1\u201d in the Bit Clock field of the "
                                      "Programmer tab is not a bit clock period in microseconds "
                                      "(a number such as 8.68 or 32). Leave it empty for the "
                                      "default. Nothing was sent to the board.")
                               .arg(board.bitClock),
                       SessionKeys::bitClock};
    }
    return QStringList{Literals::bitClockOption, board.bitClock.trimmed()};
}

std::optional<int> parseSpeed(const QString &text)
{
    const QString trimmed = text.trimmed();
    // A limit of eight characters keeps the running value within int range (99,999,999 at most)
    // before the range test. A sign or any non-digit is refused, so "115200" passes while
    // "+115200" and "115 200" do not.
    if (trimmed.isEmpty() || trimmed.size() > 8)
        return std::nullopt;
    int value = 0;
    for (const QChar c : trimmed) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    // Zero is refused, and so is anything above maxSpeed, such as "20000000".
    if (value < 1 || value > maxSpeed)
        return std::nullopt;
    return value;
}

QString runSpeed(const QString &typed, int presetSpeed)
{
    // The typed text wins and is returned untrimmed. With no typed text, a preset of 0 gives an
    // empty text, which setupArguments turns into no "-b".
    if (!typed.trimmed().isEmpty())
        return typed;
    return presetSpeed > 0 ? QString::number(presetSpeed) : QString();
}

QString optionValue(const QStringList &arguments, const QString &option)
{
    // Only the first occurrence counts. An option that is missing, or is the last item, gives an
    // empty text: "-p" in {"-c", "x", "-p"} gives "".
    const qsizetype at = arguments.indexOf(option);
    return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : QString();
}

std::uint8_t hex(const QString &text)
{
    // As "%x" reads: blanks, a sign, an optional 0x prefix, then digits up to the first other
    // character. A number too large for the conversion saturates, as strtoul does.
    qsizetype at = 0;
    while (at < text.size() && isScanSpace(text.at(at)))
        ++at;
    bool negative = false;
    if (at < text.size() && (text.at(at) == u'+' || text.at(at) == u'-')) {
        negative = text.at(at) == u'-';
        ++at;
    }
    // The prefix is skipped only when a hex digit follows it, so "0xg" reads the "0", stops at the
    // "x" and gives 0.
    if (hasHexPrefix(text, at) && at + 2 < text.size() && hexDigit(text.at(at + 2)) >= 0)
        at += 2;
    unsigned long value = 0;
    bool overflow = false;
    for (; at < text.size() && hexDigit(text.at(at)) >= 0; ++at) {
        // Tested before the shift: once value exceeds the maximum shifted right by 4, one more
        // shift would drop high bits, so the result is marked to saturate rather than wrap.
        if (value > (std::numeric_limits<unsigned long>::max() >> 4))
            overflow = true;
        value = (value << 4) | static_cast<unsigned long>(hexDigit(text.at(at)));
    }
    // Overflow wins over the sign, as in strtoul's saturation. A minus negates in unsigned
    // arithmetic, so "-1" gives ULONG_MAX and then 0xff, while " 0x1F" gives 31.
    if (overflow)
        value = std::numeric_limits<unsigned long>::max();
    else if (negative)
        value = 0ul - value;
    // Only the low byte survives: "1ff" gives 0xff and "100" gives 0.
    return static_cast<std::uint8_t>(value & 0xff);
}

std::optional<std::uint8_t> parseByte(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    // Blanks are trimmed from both ends. Unlike hex, which stops at the first non-digit, this
    // refuses the text when any other character appears anywhere in it.
    while (begin < end && isScanSpace(text.at(begin)))
        ++begin;
    while (end > begin && isScanSpace(text.at(end - 1)))
        --end;
    // The prefix is skipped only when something follows it inside the trimmed range, so "0x" alone
    // fails on its "x" rather than becoming an empty number.
    if (hasHexPrefix(text, begin) && begin + 2 < end)
        begin += 2;
    // An empty or all-blank text has no digits and is refused.
    if (begin == end)
        return std::nullopt;
    unsigned value = 0;
    for (qsizetype at = begin; at < end; ++at) {
        const int digit = hexDigit(text.at(at));
        if (digit < 0)
            return std::nullopt;
        value = (value << 4) | static_cast<unsigned>(digit);
        // Checked after each digit, so value never grows past 0xfff. Leading zeros are fine
        // ("00FF" gives 255), but a third significant digit ("100") is refused. A sign is refused
        // as a non-digit.
        if (value > 0xff)
            return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

Refusable<QStringList> switchArguments(const QVariantMap &dictionary, bool program)
{
    // For a dump (program false), erase, no verify and verify only all stay off whatever the
    // session holds, so only the "-v" switches remain.
    const bool erase = program
                       && SessionSettings::boolValue(dictionary, SessionKeys::chipErase, false);
    const bool noVerify = program
                          && SessionSettings::boolValue(dictionary, SessionKeys::noVerify, false);
    const bool verifyOnly = program
                            && SessionSettings::boolValue(dictionary,
                                                          SessionKeys::verifyOnly,
                                                          false);
    // When both erase and no verify are on, the refusal names the chip erase and points at its
    // key.
    if (verifyOnly && (erase || noVerify)) {
        return Refusal{QStringLiteral("Verify only cannot go with %1.")
                               .arg(erase ? QStringLiteral("a chip erase")
                                          : QStringLiteral("no verify")),
                       QStringLiteral("A run that only verifies compares the chip with the images "
                                      "and writes nothing; %1 Turn one of the two switches off "
                                      "on the Programmer tab.")
                               .arg(erase ? QStringLiteral("erasing the chip would destroy what "
                                                           "it is to be compared with.")
                                          : QStringLiteral("without the verify it would do "
                                                           "nothing.")),
                       erase ? SessionKeys::chipErase : SessionKeys::noVerify};
    }
    QStringList arguments;
    if (erase)
        arguments << QStringLiteral("-e");
    if (noVerify)
        arguments << QStringLiteral("-V");
    // A missing or non-numeric verbosity reads as 0. The value is clamped to 0..maxVerbosity, so 7
    // gives four "-v" and -2 gives none.
    const qint64 verbosity
            = std::clamp<qint64>(dictionary.value(SessionKeys::verbosity).toLongLong(),
                                 0,
                                 maxVerbosity);
    for (qint64 i = 0; i < verbosity; ++i)
        arguments << QStringLiteral("-v");
    return arguments;
}

Refusable<QStringList> programArguments(const QVariantMap &dictionary)
{
    QStringList arguments;
    const Refusable<QStringList> switches = switchArguments(dictionary, true);
    if (!switches)
        return *switches.refusal();
    arguments += *switches;
    // Read again here to choose between write and verify items; program is true for this call, so
    // this matches what switchArguments used.
    const bool verifyOnly = SessionSettings::boolValue(dictionary, SessionKeys::verifyOnly, false);
    // Every fuse and lock text is checked before anything is assembled: a text that is not one
    // byte must never reach the chip, whatever "%x" would make of it.
    for (const ProgramItem &item : programItems()) {
        const QString text = SessionSettings::stringValue(dictionary, item.key);
        // An empty field adds nothing to the run.
        if (text.isEmpty())
            continue;
        // Image paths are not parsed here. Apart from the "-" check below, they go straight into a
        // write or verify item built by FileOperand.
        if (!item.isByte) {
            // "-" would make avrdude wait for the image on standard input.
            if (FileOperand::isStandardStream(text)) {
                return Refusal{QString::fromLatin1(item.message),
                               QStringLiteral("The %1 field holds \u201c-\u201d, which is not a "
                                              "file. Nothing was written to the chip.")
                                       .arg(QString::fromLatin1(item.fieldName)),
                               item.key};
            }
            arguments << QStringLiteral("-U")
                      << (verifyOnly
                                  ? FileOperand::imageVerify(QString::fromLatin1(item.memory), text)
                                  : FileOperand::imageWrite(QString::fromLatin1(item.memory),
                                                            text));
            continue;
        }
        const std::optional<std::uint8_t> byte = parseByte(text);
        // A run that only verifies writes no fuse; the fields are checked all the same.
        if (byte && verifyOnly)
            continue;
        if (!byte) {
            return Refusal{QString::fromLatin1(item.message),
                           QStringLiteral("The text \u201c%1\u201d in the %2 field is not a "
                                          "hexadecimal byte (00 to FF). Nothing was written to "
                                          "the chip.")
                                   .arg(text, QString::fromLatin1(item.fieldName)),
                           item.key};
        }
        // The byte is rewritten in a fixed form, so " 0XD9 " in the high fuse field becomes
        // "hfuse:w:0xd9:m": an immediate value with two lowercase digits.
        arguments << QStringLiteral("-U")
                  << QString::asprintf("%s:w:0x%02x:m", item.memory, unsigned(*byte));
    }
    // Any refusal returns early, so a partly built list is never handed out.
    return arguments;
}

QString dumpFolder(const QVariantMap &dictionary)
{
    QString folder = SessionSettings::stringValue(dictionary, SessionKeys::downloadFolder);
    // An empty folder would put the dumps wherever the program happens to run; the default
    // folder, home, is where the user expects them.
    if (folder.isEmpty())
        return QDir::homePath();
    // A non-empty folder only has its leading "~" expanded; whether it exists is not checked here.
    return SessionPaths::expandHome(folder);
}

// Reads flash and then EEPROM in one run under "-n". Each goes into its Literals file name inside
// the folder, in Intel hex (":i").
QStringList dumpArguments(const QString &folder)
{
    return {QStringLiteral("-n"),
            QStringLiteral("-U"),
            QStringLiteral("flash:r:") + joined(folder, Literals::flashDumpName)
                    + QStringLiteral(":i"),
            QStringLiteral("-U"),
            QStringLiteral("eeprom:r:") + joined(folder, Literals::eepromDumpName)
                    + QStringLiteral(":i")};
}

// With memory "hfuse", file "/tmp/h" and bit clock {"-B", "8"}, this gives -n -v -B 8 -U
// hfuse:r:/tmp/h:i. An empty bit clock list simply drops out.
QStringList fuseReadArguments(const QString &memory,
                              const QString &file,
                              const QStringList &bitClock)
{
    return QStringList{QStringLiteral("-n"), QStringLiteral("-v")} + bitClock
           + QStringList{QStringLiteral("-U"),
                         memory + QStringLiteral(":r:") + file + QStringLiteral(":i")};
}

QStringList allFusesReadArguments(const QStringList &memories,
                                  const QStringList &bitClock,
                                  const std::function<QString(const QString &)> &fileFor)
{
    // Unlike a single fuse read, no "-v" is added. One "-U" item per memory follows the bit clock,
    // in the given order; an empty memory list leaves only "-n" and the bit clock.
    QStringList arguments = QStringList{QStringLiteral("-n")} + bitClock;
    for (const QString &memory : memories)
        arguments << QStringLiteral("-U")
                  << memory + QStringLiteral(":r:") + fileFor(memory) + QStringLiteral(":i");
    return arguments;
}

} // namespace Arguments
