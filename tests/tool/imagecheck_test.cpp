// The checks before a program run: broken image files as real files, special files given as
// images, and the fit of an image in the part, against the bootloader's area.
#include "pty.h"

#include "model/sessionsettings.h"
#include "tool/imagecheck.h"
#include "tool/runchecks.h"
#include "tool/toolcatalogue.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A record with its checksum.
QByteArray record(int type, int address, const QByteArray &data)
{
    // Collects the bytes the checksum covers: data length, the address as two big-endian bytes,
    // the type, then the data. Only the low 16 bits of the address and a length up to 255 fit.
    QByteArray bytes;
    bytes.append(char(data.size()));
    bytes.append(char(address >> 8));
    bytes.append(char(address & 0xff));
    bytes.append(char(type));
    bytes.append(data);
    // The checksum is the two's complement of the sum's low byte, so all bytes including it add to
    // 0 modulo 256. For the end record, 00 00 00 01 sum to 1 and the checksum is 0x100 - 1 = 0xff.
    unsigned sum = 0;
    for (char c : bytes)
        sum += quint8(c);
    bytes.append(char((0x100 - (sum & 0xff)) & 0xff));
    // Gives upper-case hex digits after the colon and a newline; some cases change the case or the
    // line ends on purpose.
    return ':' + bytes.toHex().toUpper() + '\n';
}

// The end-of-file record: type 01, no data.
const QByteArray endRecord = ":00000001FF\n";
// Sixteen equal data bytes, one full record in most cases.
const QByteArray sixteen(16, '\x0c');

QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &text)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions returning
    // void. The QFile closes and flushes when it leaves scope, before the path is used.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    return path;
}

// A catalogue as avrdude 7.1 lists the two parts the cases use.
ToolCatalogue twoParts()
{
    ToolCatalogue catalogue;
    // parseFacts is handed the part list along with the text. The cases below rely on the sizes it
    // yields: 32 KiB of flash and 1 KiB of EEPROM for the ATmega328P, and more flash for the
    // ATmega2560.
    catalogue.parts = {{"m328p", "ATmega328P"}, {"m2560", "ATmega2560"}};
    catalogue.partFacts = ToolCatalogue::parseFacts(
            "  'ATmega328P' =>       [0x1E, 0x95, 0x0F, 0x00000000, 0x08000, 0x080, 0x000000, "
            "0x0400, 0x004, 3, 0x7f5, 0x0013, 'PM_SPM | PM_ISP'], # /etc/avrdude.conf 8044\n"
            "  'ATmega2560' =>       [0x1E, 0x98, 0x01, 0x00000000, 0x40000, 0x100, 0x000000, "
            "0x1000, 0x008, 3, 0x7fd, 0x0013, 'PM_SPM | PM_ISP'], # /etc/avrdude.conf 9269\n",
            catalogue.parts);
    return catalogue;
}

} // namespace

TEST(ImageCheck, BrokenHexFilesNameTheLineAndTheReason)
{
    struct Case
    {
        const char *name;
        QByteArray text;
        int line;           // 0: the file as a whole
        const char *reason; // a part of the reason
    };
    // Flips the checksum's last digit, the character before the newline, between 0 and 1, so the
    // record's bytes no longer sum to 0.
    QByteArray badChecksum = record(0, 0, sixteen);
    badChecksum[badChecksum.size() - 2] = badChecksum.at(badChecksum.size() - 2) == '0' ? '1' : '0';
    // Removing two hex digits keeps the digit count even, so the record still reads as bytes but
    // holds 15 data bytes while its length byte says 16.
    QByteArray shortRecord = record(0, 0x10, sixteen);
    shortRecord.remove(20, 2); // one data byte fewer than the length byte says
    // ":0000000" has seven digits, an odd count, so a byte is cut off. Type 06 is no Intel hex
    // type. A type-04 record must carry exactly two address bytes. A record after the end record
    // is an error on its own line.
    const Case cases[] = {
            {"empty", "", 0, "empty"},
            {"blank lines only", "\n\r\n  \n", 0, "empty"},
            {"no end record", record(0, 0, sixteen), 0, "no end record"},
            {"wrong checksum on line 2",
             record(0, 0, sixteen) + badChecksum + endRecord,
             2,
             "checksum is wrong"},
            {"length byte disagrees", record(0, 0, sixteen) + shortRecord + endRecord, 2, "length"},
            {"not a hex digit", ":10000000ZZ\n" + endRecord, 1, "hexadecimal digit"},
            {"odd number of digits", ":0000000\n" + endRecord, 1, "cut off"},
            {"unknown record type", record(6, 0, {}) + endRecord, 1, "record type 06"},
            {"extended address of one byte", record(4, 0, "\x01") + endRecord, 1, "two bytes"},
            {"text after the end record", endRecord + record(0, 0, sixteen), 2, "after its end"},
            {"a line that is no record",
             record(0, 0, sixteen) + "hello\n" + endRecord,
             2,
             "begins with"},
            {"binary data", QByteArray("\x00\x01\x02\x03", 4), 0, "not an Intel hex file"},
    };
    // One folder serves every case. writeFile opens image.hex WriteOnly, which for QFile
    // truncates, so each case replaces the previous case's text.
    QTemporaryDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = writeFile(dir, QStringLiteral("image.hex"), c.text);
        const ImageCheck::Result result = ImageCheck::inspectFile(path);
        // A Result holds either a Problem or an Extent; every case here must give a Problem.
        const auto *problem = std::get_if<ImageCheck::Problem>(&result);
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->line, c.line);
        EXPECT_TRUE(problem->reason.contains(QString::fromLatin1(c.reason)))
                << problem->reason.toStdString();
    }
}

TEST(ImageCheck, SoundImagesGiveTheirExtent)
{
    // checked tells whether the file was read as Intel hex; end is one past the highest address
    // written.
    struct Case
    {
        const char *name;
        QByteArray text;
        bool checked;
        qint64 end;
    };
    // A type-04 record of 0x0003 sets the upper address bits, so the end is 0x30000 + 0xfff0 + 16
    // = 0x40000. A type-02 segment of 0x1000 counts sixteen times: 0x10000 + 16 = 0x10010. Types
    // 03 and 05 carry start addresses and write nothing, so that end stays 0x10. ELF and S-record
    // files come back unchecked with end 0, not as problems.
    const Case cases[] = {
            {"one record", record(0, 0x100, sixteen) + endRecord, true, 0x110},
            {"CR LF lines and blanks",
             QByteArray(record(0, 0, sixteen) + endRecord).replace("\n", "\r\n") + "\n\n",
             true,
             0x10},
            {"lower-case digits", record(0, 0x20, sixteen).toLower() + endRecord, true, 0x30},
            {"extended linear address (the Mega's upper flash)",
             record(4, 0, QByteArray("\x00\x03", 2)) + record(0, 0xfff0, sixteen) + endRecord,
             true,
             0x40000},
            {"extended segment address",
             record(2, 0, QByteArray("\x10\x00", 2)) + record(0, 0, sixteen) + endRecord,
             true,
             0x10010},
            {"start address records are no data",
             record(0, 0, sixteen) + record(3, 0, QByteArray(4, '\0'))
                     + record(5, 0, QByteArray(4, '\0')) + endRecord,
             true,
             0x10},
            {"only the end record", endRecord, true, 0},
            {"ELF, which avrdude reads itself",
             QByteArray("\x7f"
                        "ELF\x01\x01",
                        6),
             false,
             0},
            {"Motorola S-record", "S00F000068656C6C6F202020202000003C\n", false, 0},
    };
    QTemporaryDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ImageCheck::Result result = ImageCheck::inspectFile(
                writeFile(dir, QStringLiteral("image.hex"), c.text));
        const auto *extent = std::get_if<ImageCheck::Extent>(&result);
        // If a Problem came back, its reason is printed to show why the image was not measured.
        ASSERT_TRUE(extent) << std::get<ImageCheck::Problem>(result).reason.toStdString();
        EXPECT_EQ(extent->checked, c.checked);
        EXPECT_EQ(extent->end, c.end);
    }
}

// What would reach avrdude as a stream, or not at all, is refused as a file.
TEST(ImageCheck, OnlyReadableRegularFilesAreImages)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    // A named pipe gives a path that exists yet would be read as a stream.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // The pseudo terminal gives a character device path, as a serial port would.
    PseudoTerminal port;
    struct Case
    {
        QString path;
        const char *reason;
    };
    // A missing parent folder reports the same as a missing file. /proc/self/fd/0 reaches standard
    // input through a link and /dev/zero never ends, so both must be refused as not regular.
    const Case cases[] = {
            {dir.filePath(QStringLiteral("missing.hex")), "does not exist"},
            {dir.filePath(QStringLiteral("missing/x.hex")), "does not exist"},
            {dir.path(), "folder"},
            {QStringLiteral("/dev/stdin"), "not a regular file"},
            {QStringLiteral("/proc/self/fd/0"), "not a regular file"},
            {QStringLiteral("/dev/zero"), "not a regular file"},
            {fifo, "not a regular file"},
            {port.slavePath(), "not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const ImageCheck::Result result = ImageCheck::inspectFile(c.path);
        const auto *problem = std::get_if<ImageCheck::Problem>(&result);
        ASSERT_TRUE(problem);
        EXPECT_TRUE(problem->reason.contains(QString::fromLatin1(c.reason)))
                << problem->reason.toStdString();
    }
    // Skipped when running as root, because root reads a file whatever its permission bits say.
    if (::geteuid() != 0) {
        const QString locked = writeFile(dir, QStringLiteral("locked.hex"), endRecord);
        // Leaving the owner only the write bit makes the file exist but unreadable.
        ASSERT_TRUE(QFile::setPermissions(locked, QFileDevice::WriteOwner));
        const ImageCheck::Result result = ImageCheck::inspectFile(locked);
        ASSERT_TRUE(std::holds_alternative<ImageCheck::Problem>(result));
        EXPECT_TRUE(std::get<ImageCheck::Problem>(result).reason.contains("cannot be read"));
    }
}

TEST(RunChecks, RefusalsAndWarningsBeforeTheRun)
{
    QTemporaryDir dir;
    const ToolCatalogue catalogue = twoParts();
    // 32 KiB of flash; the Uno's bootloader takes the last 512 bytes, the older Nano's 2 KiB.
    const QString small = writeFile(dir, "small.hex", record(0, 0x0000, sixteen) + endRecord);
    // 0x7e00 = 32768 - 512, so sixteen bytes there land in the Uno's bootloader area.
    const QString intoOptiboot = writeFile(dir,
                                           "optiboot.hex",
                                           record(0, 0x7e00, sixteen) + endRecord);
    // 0x7800 = 32768 - 2048: inside the older Nano's 2 KiB area, but below the Uno's 512 bytes.
    const QString intoOldBoot = writeFile(dir,
                                          "oldboot.hex",
                                          record(0, 0x7800, sixteen) + endRecord);
    // The type-04 record of 0x0001 moves the data to 0x10000: beyond 32 KiB, but within the
    // ATmega2560's flash.
    const QString tooLarge = writeFile(dir,
                                       "large.hex",
                                       record(4, 0, QByteArray("\x00\x01", 2))
                                               + record(0, 0, sixteen) + endRecord);
    // 0x3f8 + 8 ends exactly at 0x400, the end of 1 KiB of EEPROM. The next image starts one byte
    // later and ends at 0x401.
    const QString eeprom = writeFile(dir,
                                     "eeprom.hex",
                                     record(0, 0x3f8, QByteArray(8, 'e')) + endRecord);
    const QString eepromTooLarge = writeFile(dir,
                                             "eeprom2.hex",
                                             record(0, 0x3f9, QByteArray(8, 'e')) + endRecord);
    // Without its end record this image is broken.
    const QString broken = writeFile(dir, "broken.hex", record(0, 0, sixteen));

    // board takes the programmer, the part and an optional baud rate, as Board::of does.
    // refusedField is the session key a refusal points at, and warnings are the accept buttons
    // expected, in order.
    struct Case
    {
        const char *name;
        Board board;
        QVariantMap values;
        QString refusedField; // empty: not refused
        QStringList warnings; // the accepting buttons of the warnings, in order
    };
    // Only the baud rate sets the older Nano apart from the Uno; the cases show it reserving 2 KiB
    // instead of 512 bytes.
    const Board uno = Board::of("arduino", "m328p");
    const Board oldNano = Board::of("arduino", "m328p", "57600");
    const Board isp = Board::of("stk500v1", "m328p", "19200");
    // Through ISP an image may enter the bootloader area without a question. The image refused as
    // too large for an ATmega328P fits an ATmega2560. Fuse and lock bytes are refused through a
    // bootloader but go ahead through ISP. A blank fuse text is refused. The fuse refusal comes
    // before the broken image is looked at. An empty part skips the size checks.
    const Case cases[] = {
            {"a small image through the Uno's bootloader", uno, {{"hexPath", small}}, {}, {}},
            {"into the Uno's bootloader", uno, {{"hexPath", intoOptiboot}}, {}, {"Program Anyway"}},
            {"below the Uno's bootloader, into the older Nano's",
             uno,
             {{"hexPath", intoOldBoot}},
             {},
             {}},
            {"into the older Nano's bootloader",
             oldNano,
             {{"hexPath", intoOldBoot}},
             {},
             {"Program Anyway"}},
            {"an ISP programmer has no bootloader to spare",
             isp,
             {{"hexPath", intoOptiboot}},
             {},
             {}},
            {"larger than the flash", isp, {{"hexPath", tooLarge}}, "hexPath", {}},
            {"fits the ATmega2560",
             Board::of("wiring", "m2560", "115200"),
             {{"hexPath", tooLarge}},
             {},
             {}},
            {"broken image", isp, {{"hexPath", broken}}, "hexPath", {}},
            {"missing EEPROM image",
             isp,
             {{"eepromPath", dir.filePath("none.hex")}},
             "eepromPath",
             {}},
            {"EEPROM image that fits, with ISP", isp, {{"eepromPath", eeprom}}, {}, {}},
            {"EEPROM image past the EEPROM",
             isp,
             {{"eepromPath", eepromTooLarge}},
             "eepromPath",
             {}},
            {"EEPROM through a bootloader asks",
             uno,
             {{"eepromPath", eeprom}},
             {},
             {"Write EEPROM"}},
            {"fuse through a bootloader", uno, {{"hFuse", "de"}}, "hFuse", {}},
            {"lock through the Mega's bootloader",
             Board::of("wiring", "m2560"),
             {{"lock", "0f"}},
             "lock",
             {}},
            {"fuse through an ISP programmer", isp, {{"hFuse", "de"}, {"lock", "0f"}}, {}, {}},
            {"a blank fuse text is no byte", isp, {{"hFuse", "  "}}, "hFuse", {}},
            {"fuses are refused before an image is looked at",
             uno,
             {{"hexPath", broken}, {"lFuse", "ff"}},
             "lFuse",
             {}},
            {"part unknown: sizes unchecked",
             Board::of("stk500v1", ""),
             {{"hexPath", tooLarge}},
             {},
             {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from the defaults keeps every other key as a real session holds it; the case's
        // values then replace those keys.
        QVariantMap dictionary = SessionSettings::defaults();
        for (auto it = c.values.cbegin(); it != c.values.cend(); ++it)
            dictionary.insert(it.key(), it.value());
        const RunChecks::Outcome outcome = RunChecks::beforeUpload(dictionary, c.board, &catalogue);
        // An outcome without a refusal compares as an empty field. On a mismatch, the refusal's
        // explanation is printed.
        EXPECT_EQ(outcome.refusal ? outcome.refusal->field : QString(), c.refusedField)
                << (outcome.refusal ? outcome.refusal->informative.toStdString() : "");
        QStringList accepts;
        for (const RunChecks::Warning &warning : outcome.warnings)
            accepts << warning.accept;
        EXPECT_EQ(accepts, c.warnings);
    }
}

// The refusal names the file and the line, and says that nothing was sent.
TEST(RunChecks, TheRefusalNamesTheFileTheLineAndTheReason)
{
    QTemporaryDir dir;
    QByteArray bad = record(0, 0x10, sixteen);
    // Switches the checksum's low digit, the next-to-last character, between A and B, so the sum
    // no longer comes to 0.
    bad[bad.size() - 2] = bad.at(bad.size() - 2) == 'A' ? 'B' : 'A';
    const QString path = writeFile(dir, "sketch.hex", record(0, 0, sixteen) + bad + endRecord);
    QVariantMap dictionary = SessionSettings::defaults();
    dictionary.insert(SessionKeys::hexPath, path);
    // No catalogue is passed: the image is still read and refused without any part facts.
    const RunChecks::Outcome outcome = RunChecks::beforeUpload(dictionary,
                                                               Board::of("arduino", "m328p"),
                                                               nullptr);
    ASSERT_TRUE(outcome.refusal);
    EXPECT_EQ(outcome.refusal->message, "The flash image cannot be used.");
    // The explanation opens with the path in curly quotes, then the line, then the reason.
    EXPECT_TRUE(outcome.refusal->informative.startsWith(
            QStringLiteral("\u201c%1\u201d, line 2: the record's checksum is wrong").arg(path)))
            << outcome.refusal->informative.toStdString();
    EXPECT_TRUE(outcome.refusal->informative.endsWith("Nothing was sent to the board."));
}

TEST(RunChecks, BootloaderFuseNote)
{
    // With the arduino programmer, a value of 0 gets a note that the bootloader answered, not the
    // chip. A nonzero value or an ISP programmer gets no note.
    EXPECT_TRUE(RunChecks::bootloaderFuseNote("arduino", "Fuse High Byte", 0)
                        .contains("the bootloader's answer, not the chip's fuse"));
    EXPECT_TRUE(RunChecks::bootloaderFuseNote("arduino", "Fuse High Byte", 0xde).isEmpty());
    EXPECT_TRUE(RunChecks::bootloaderFuseNote("stk500v1", "Fuse High Byte", 0).isEmpty());
}
