// How an image sits in the part's memory: the bytes it writes, its share of the program space,
// the bootloader's area, and whether it fits; measured from real files, and agreeing with the
// checks before a run.
#include "model/sessionsettings.h"
#include "tool/imagefit.h"
#include "tool/runchecks.h"
#include "tool/toolcatalogue.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

namespace {

using ImageFit::Memory;
using ImageFit::State;

// Data records of 16 bytes (the last shorter) for size bytes from offset, below 64 KiB.
QByteArray records(int offset, int size)
{
    QByteArray text;
    // Each record holds up to 16 bytes, so records(0, 33) gives three records of 16, 16 and 1
    // bytes.
    for (int at = 0; at < size; at += 16) {
        const int count = std::min(16, size - at);
        const int address = offset + at;
        QByteArray record;
        record.append(char(count));
        // The address is kept to 16 bits, so offset + size must stay within 0x10000; the type byte
        // 0 marks a data record.
        record.append(char((address >> 8) & 0xff));
        record.append(char(address & 0xff));
        record.append(char(0));
        for (int i = 0; i < count; ++i)
            record.append(char((address + i) * 7));
        unsigned sum = 0;
        for (const char c : record)
            sum += quint8(c);
        // The low byte of the two's complement of the sum, as in every Intel hex record.
        record.append(char((0x100 - (sum & 0xff)) & 0xff));
        text += ':' + record.toHex().toUpper() + '\n';
    }
    return text;
}

const QByteArray endRecord = ":00000001FF\n";

QByteArray image(int offset, int size)
{
    return records(offset, size) + endRecord;
}

// The ATmega328P as avrdude 7.1 describes it (32 KiB of flash, 1 KiB of EEPROM), and a part
// whose configuration gives no EEPROM size.
ToolCatalogue catalogue()
{
    // Facts are set directly here instead of parsed. Each entry gives id, name, signature, flash
    // size and EEPROM size, where -1 marks an EEPROM size that is not given.
    ToolCatalogue catalogue;
    catalogue.parts = {{"m328p", "ATmega328P"}, {"x1", "Sizeless"}};
    catalogue.partFacts = {{"m328p", "ATmega328P", QByteArray("\x1e\x95\x0f"), 32768, 1024, {}},
                           {"x1", "Sizeless", QByteArray(), 4096, -1, {}}};
    return catalogue;
}

// Read passes the catalogue, NotRead passes none, and Broken passes a catalogue whose problem is
// set.
enum class Tool { Read, NotRead, Broken };

} // namespace

TEST(ImageFit, ImagesAgainstPartsAndBootloaders)
{
    const Board uno = Board::of("arduino", "m328p");              // 512 bytes reserved
    const Board oldNano = Board::of("arduino", "m328p", "57600"); // 2 KiB reserved
    const Board isp = Board::of("stk500v1", "m328p");             // nothing reserved
    const Board noPart = Board::of("stk500v1", "");
    const Board unknownPart = Board::of("stk500v1", "m9999");
    const Board sizeless = Board::of("stk500v1", "x1");
    // bytes counts each address once: overlapping records over 0–63, 32–95 and 0–15 count 96, and
    // a gap counts nothing. end is one past the highest address. reserved is the bootloader's
    // share. percent is the bytes' share of the space left, or -1 when that space is unknown.
    struct Case
    {
        const char *name;
        Board board;
        Memory memory;
        QByteArray text;
        State state;
        qint64 bytes;
        qint64 end;
        qint64 reserved;
        int percent;
        const char *usage;  // the console line; nullptr: not compared
        const char *reason; // a part of the reason for an unknown state; nullptr: none
        Tool tool = Tool::Read;
    };
    // percent is bytes * 100 over flash minus reserved, cut toward zero: 12346 of 32768 - 512 =
    // 32256 gives 38, and 512 bytes through ISP give 1.56, so 1. TooLarge compares end with the
    // whole flash (0x8001 > 0x8000) and wins over IntoBootloader. IntoBootloader is an end past
    // flash minus reserved, as 30721 > 32768 - 2048 for the older Nano.
    const Case cases[] = {
            {"empty image: only the end record",
             isp,
             Memory::Flash,
             endRecord,
             State::Fits,
             0,
             0,
             0,
             0,
             "Image uses 0 bytes (0 %) of 32,768 bytes of program space",
             nullptr},
            {"one byte",
             isp,
             Memory::Flash,
             image(0, 1),
             State::Fits,
             1,
             1,
             0,
             0,
             "Image uses 1 byte (0 %) of 32,768 bytes of program space",
             nullptr},
            {"a sketch through the Uno's bootloader",
             uno,
             Memory::Flash,
             image(0, 12346),
             State::Fits,
             12346,
             12346,
             512,
             38,
             "Image uses 12,346 bytes (38 %) of 32,256 bytes of program space",
             nullptr},
            {"exact fit of the whole flash, no bootloader",
             isp,
             Memory::Flash,
             image(0, 32768),
             State::Fits,
             32768,
             32768,
             0,
             100,
             "Image uses 32,768 bytes (100 %) of 32,768 bytes of program space",
             nullptr},
            {"one byte over the flash",
             isp,
             Memory::Flash,
             image(0, 32769),
             State::TooLarge,
             32769,
             32769,
             0,
             100,
             nullptr,
             nullptr},
            {"a last record one byte past the end",
             isp,
             Memory::Flash,
             image(0x7ff1, 16),
             State::TooLarge,
             16,
             0x8001,
             0,
             0,
             nullptr,
             nullptr},
            {"exact fit below the Uno's bootloader",
             uno,
             Memory::Flash,
             image(0, 32256),
             State::Fits,
             32256,
             32256,
             512,
             100,
             "Image uses 32,256 bytes (100 %) of 32,256 bytes of program space",
             nullptr},
            {"one byte into the Uno's bootloader",
             uno,
             Memory::Flash,
             image(0, 32257),
             State::IntoBootloader,
             32257,
             32257,
             512,
             100,
             nullptr,
             nullptr},
            {"fits the Uno, reaches the older Nano's larger bootloader",
             oldNano,
             Memory::Flash,
             image(0, 30721),
             State::IntoBootloader,
             30721,
             30721,
             2048,
             100,
             nullptr,
             nullptr},
            {"a bootloader's own image through an ISP programmer",
             isp,
             Memory::Flash,
             image(0x7e00, 512),
             State::Fits,
             512,
             0x8000,
             0,
             1,
             nullptr,
             nullptr},
            {"past the bootloader and the flash",
             uno,
             Memory::Flash,
             image(0x7ff8, 16),
             State::TooLarge,
             16,
             0x8008,
             512,
             0,
             nullptr,
             nullptr},
            {"records written twice count once",
             isp,
             Memory::Flash,
             records(0, 64) + records(32, 64) + records(0, 16) + endRecord,
             State::Fits,
             96,
             96,
             0,
             0,
             nullptr,
             nullptr},
            {"a gap between sections is no byte",
             isp,
             Memory::Flash,
             records(0x1000, 16) + records(0, 16) + endRecord,
             State::Fits,
             32,
             0x1010,
             0,
             0,
             nullptr,
             nullptr},
            {"EEPROM exactly full",
             isp,
             Memory::Eeprom,
             image(0, 1024),
             State::Fits,
             1024,
             1024,
             0,
             100,
             "EEPROM image uses 1,024 bytes (100 %) of 1,024 bytes of EEPROM",
             nullptr},
            {"EEPROM one byte over",
             isp,
             Memory::Eeprom,
             image(1, 1024),
             State::TooLarge,
             1024,
             1025,
             0,
             100,
             nullptr,
             nullptr},
            {"EEPROM has no bootloader area",
             uno,
             Memory::Eeprom,
             image(0x3f0, 16),
             State::Fits,
             16,
             0x400,
             0,
             1,
             "EEPROM image uses 16 bytes (1 %) of 1,024 bytes of EEPROM",
             nullptr},
            {"no part chosen",
             noPart,
             Memory::Flash,
             image(0, 100),
             State::Unknown,
             100,
             100,
             0,
             -1,
             "Image uses 100 bytes; the part's flash size is not known",
             "No part is chosen"},
            {"a part avrdude does not describe",
             unknownPart,
             Memory::Flash,
             image(0, 100),
             State::Unknown,
             100,
             100,
             0,
             -1,
             nullptr,
             "does not describe the part \u201cm9999\u201d"},
            {"a part without an EEPROM size",
             sizeless,
             Memory::Eeprom,
             image(0, 100),
             State::Unknown,
             100,
             100,
             0,
             -1,
             "EEPROM image uses 100 bytes; the part's EEPROM size is not known",
             "gives no EEPROM size for the Sizeless"},
            {"avrdude's list not read",
             uno,
             Memory::Flash,
             image(0, 100),
             State::Unknown,
             100,
             100,
             0,
             -1,
             nullptr,
             "size is not known",
             Tool::NotRead},
            {"avrdude's list could not be read",
             uno,
             Memory::Flash,
             image(0, 100),
             State::Unknown,
             100,
             100,
             0,
             -1,
             nullptr,
             "could not be read (no avrdude here)",
             Tool::Broken},
            {"an ELF file is not measured",
             uno,
             Memory::Flash,
             QByteArray("\x7f"
                        "ELF\x01\x01",
                        6),
             State::Unknown,
             -1,
             -1,
             512,
             -1,
             "",
             "ELF"},
            {"a broken image",
             uno,
             Memory::Flash,
             records(0, 16) + ":0000000\n" + endRecord,
             State::Unknown,
             -1,
             -1,
             512,
             -1,
             "",
             "cannot be used: line 2"},
            {"an empty file",
             uno,
             Memory::Flash,
             "",
             State::Unknown,
             -1,
             -1,
             512,
             -1,
             "",
             "the file is empty"},
    };
    QTemporaryDir dir;
    const ToolCatalogue read = catalogue();
    ToolCatalogue broken;
    broken.problem = QStringLiteral("no avrdude here");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One path serves every case, and the file is rewritten for each one.
        const QString path = dir.filePath(QStringLiteral("image.hex"));
        {
            QFile file(path);
            // Truncate drops a previous case's longer text, and leaving the inner scope closes the
            // file before it is measured.
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            ASSERT_EQ(file.write(c.text), c.text.size());
        }
        // Picks the catalogue the case's Tool names, or none for NotRead.
        const ToolCatalogue *tool = c.tool == Tool::Read     ? &read
                                    : c.tool == Tool::Broken ? &broken
                                                             : nullptr;
        const ImageFit::Fit fit = RunChecks::imageFit(path, c.memory, c.board, tool);
        // On a mismatch, the description is printed to show what the state came from.
        EXPECT_EQ(int(fit.state), int(c.state)) << ImageFit::description(fit).toStdString();
        EXPECT_EQ(fit.bytes, c.bytes);
        EXPECT_EQ(fit.end, c.end);
        EXPECT_EQ(fit.reserved, c.reserved);
        EXPECT_EQ(fit.percent(), c.percent);
        // A nullptr usage skips the console line, while "" requires an empty line for images that
        // were not measured.
        if (c.usage) {
            EXPECT_EQ(ImageFit::usageLine(fit), QString::fromUtf8(c.usage));
        }
        if (c.reason) {
            EXPECT_TRUE(fit.reason.contains(QString::fromUtf8(c.reason)))
                    << fit.reason.toStdString();
        } else {
            // A case without a reason requires the fit to give none.
            EXPECT_TRUE(fit.reason.isEmpty()) << fit.reason.toStdString();
        }
        // The tooltip says the same as the state.
        const QString text = ImageFit::description(fit);
        EXPECT_EQ(text.contains("It fits."), c.state == State::Fits) << text.toStdString();
        EXPECT_EQ(text.contains("does not fit"), c.state == State::TooLarge) << text.toStdString();

        // The checks before a run measure alike: what does not fit is refused, what reaches the
        // bootloader asks, and what goes ahead prints the same line.
        QVariantMap dictionary = SessionSettings::defaults();
        // The same file goes in as the flash or the EEPROM image, under the session key that
        // matches the memory.
        const QString key = c.memory == Memory::Flash ? SessionKeys::hexPath
                                                      : SessionKeys::eepromPath;
        dictionary.insert(key, path);
        const RunChecks::Outcome outcome = RunChecks::beforeUpload(dictionary, c.board, tool);
        // Only a too-large image or an image problem is refused; an unknown size, as with no part
        // chosen, goes ahead.
        EXPECT_EQ(outcome.refusal.has_value(), c.state == State::TooLarge || fit.imageProblem);
        if (outcome.refusal) {
            // The refusal points at the key the file was given under.
            EXPECT_EQ(outcome.refusal->field, key);
        }
        bool asksForBootloader = false;
        for (const RunChecks::Warning &warning : outcome.warnings)
            asksForBootloader |= warning.accept == QLatin1String("Program Anyway");
        EXPECT_EQ(asksForBootloader, c.state == State::IntoBootloader);
        // A run that goes ahead prints exactly the fit's usage line; nothing is printed when that
        // line is empty or the run is refused.
        const QStringList expectedUsage = outcome.refusal || ImageFit::usageLine(fit).isEmpty()
                                                  ? QStringList()
                                                  : QStringList{ImageFit::usageLine(fit)};
        EXPECT_EQ(outcome.usage, expectedUsage);
    }
}

// A verify-only run writes nothing, so it does not ask about the bootloader; the bar's state is
// the image's place all the same, and a too-large image is still refused.
TEST(ImageFit, VerifyOnlyRunsDoNotAskAboutTheBootloader)
{
    QTemporaryDir dir;
    const ToolCatalogue read = catalogue();
    const Board uno = Board::of("arduino", "m328p");
    const struct
    {
        int size;
        bool refused;
    } cases[] = {{32257, false}, {32769, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        const QString path = dir.filePath(QStringLiteral("image.hex"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(image(0, c.size));
        // Closing before the check puts the whole text on disk.
        file.close();
        QVariantMap dictionary = SessionSettings::defaults();
        dictionary.insert(SessionKeys::hexPath, path);
        // With verifyOnly set, no warning of any kind may come.
        dictionary.insert(SessionKeys::verifyOnly, true);
        const RunChecks::Outcome outcome = RunChecks::beforeUpload(dictionary, uno, &read);
        EXPECT_EQ(outcome.refusal.has_value(), c.refused);
        EXPECT_TRUE(outcome.warnings.isEmpty());
    }
}
