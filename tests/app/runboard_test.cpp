// A session resolved into a board by avrdude's ids, and the one set of checks every front end
// takes before a program run, against the catalogues avrdude 7.1 and 8.2 really print.

#include "app/batchboard.h"
#include "model/sessionsettings.h"
#include "tool/arguments.h"
#include "tool/board.h"
#include "tool/runchecks.h"
#include "tool/toolcatalogue.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

// Reads a recorded avrdude output from the test data folder. If the file cannot be opened, the
// expectation fails and an empty array is returned.
QByteArray recorded(const QString &name)
{
    QFile file(QStringLiteral(TEST_DATA_DIR "/avrdude/") + name);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    return file.readAll();
}

// The catalogue as the version's own listings give it.
ToolCatalogue catalogueOf(const QString &version)
{
    // A catalogue is built from four recordings per version: the programmer list, the part list,
    // the part facts (read against the part list) and the programmers' configuration.
    ToolCatalogue catalogue;
    catalogue.programmers = ToolCatalogue::parseListing(
            recorded(QStringLiteral("programmers-%1.txt").arg(version)));
    catalogue.parts = ToolCatalogue::parseListing(
            recorded(QStringLiteral("parts-%1.txt").arg(version)));
    catalogue.partFacts
            = ToolCatalogue::parseFacts(recorded(QStringLiteral("partdata-%1.txt").arg(version)),
                                        catalogue.parts);
    catalogue.programmerDescriptions = ToolDescriptions::parseProgrammers(
            recorded(QStringLiteral("programmer-config-%1.txt").arg(version)));
    return catalogue;
}

// Starts from the default settings and overlays the given keys, so rows state only what differs
// from a fresh session.
QVariantMap session(const QVariantMap &values)
{
    QVariantMap dictionary = SessionSettings::defaults();
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        dictionary.insert(it.key(), it.value());
    return dictionary;
}

} // namespace

// The programmer and part a session names by title (a built-in row, a preset, an entry of
// avrdude's list) or by the identifier kept beside an entry's title, with each avrdude.
TEST(RunBoard, TheSessionNamesItsProgrammerAndPartByTitleOrIdentifier)
{
    // The expected programmer, part and speed after resolving a session. An empty speed means none
    // is set.
    struct Row
    {
        const char *name;
        QVariantMap values;
        QString programmer;
        QString part;
        QString speed;
    };
    // A row without a part resolves to m328p and one without a programmer to arduino, which are
    // the defaults. The typed speed 57600 wins over the preset's 115200, and an identifier avrdude
    // lacks gives an empty programmer.
    const Row rows[] = {
            {"built-in rows",
             {{"programmer", "Arduino UNO"}, {"avrDevice", "ATmega328P"}},
             "arduino",
             "m328p",
             ""},
            {"a preset and its speed",
             {{"programmer", "Arduino Mega 2560"}, {"avrDevice", "ATmega2560"}},
             "wiring",
             "m2560",
             "115200"},
            {"a typed speed wins over the preset's",
             {{"programmer", "Arduino Mega 2560"}, {"Programmer Speed", "57600"}},
             "wiring",
             "m328p",
             "57600"},
            {"a part only avrdude's list has",
             {{"avrDevice", "ATmega168PA"}},
             "arduino",
             "m168pa",
             ""},
            {"avrdude 7.1's title of a programmer, by the identifier in it",
             {{"programmer", "USBasp, http://www.fischl.de/usbasp/ (usbasp-clone)"}},
             "usbasp-clone",
             "m328p",
             ""},
            {"a title no avrdude words so, by the identifier kept beside it",
             {{"programmer", "Some Programmer Of Old"},
              {"Programmer Identifier", "pickit4_updi"},
              {"avrDevice", "ATtiny 1614 of old"},
              {"AVR Device Identifier", "t1614"}},
             "pickit4_updi",
             "t1614",
             ""},
            {"an identifier avrdude does not know",
             {{"programmer", "Nothing"}, {"Programmer Identifier", "nothing"}},
             "",
             "m328p",
             ""},
    };
    // Every row runs against both recorded versions. The trace names the version and row of a
    // failure.
    for (const char *version : {"7.1", "8.2"}) {
        const ToolCatalogue catalogue = catalogueOf(QString::fromLatin1(version));
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(version) + ": " + row.name);
            const Board board = Boards::fromSession(session(row.values), &catalogue, {});
            EXPECT_EQ(board.programmer, row.programmer);
            EXPECT_EQ(board.part, row.part);
            EXPECT_EQ(board.speed, row.speed);
        }
    }
}

// What avrdude says of the programmer decides the port, the bit clock and whether it reaches
// the part; without a catalogue every programmer is the serial one it always was.
TEST(RunBoard, AvrdudesDescriptionDecidesPortBitClockAndReach)
{
    // The outcome of describing a board: whether its port is USB, the bit clock (empty for none)
    // and whether the programmer can reach the part.
    struct Row
    {
        const char *name;
        QString programmer;
        QString part;
        QVariantMap values;
        bool usb;
        QString bitClock;
        bool reaches;
    };
    // Programmers of the ISP kind get the default bit clock 8.68, and bootloaders get none. A
    // typed " 32 " is trimmed to 32.
    const Row rows[] = {
            {"a bootloader takes no bit clock", "arduino", "m328p", {}, false, "", true},
            {"an ISP programmer takes the default", "avrisp", "m328p", {}, false, "8.68", true},
            {"a typed bit clock", "stk500v2", "m328p", {{"Bit Clock", " 32 "}}, false, "32", true},
            {"USBasp connects over USB", "usbasp", "t85", {}, true, "8.68", true},
            {"USBasp cannot reach a UPDI part", "usbasp", "t1614", {}, true, "8.68", false},
            {"a bootloader reaches a UPDI part that programs itself",
             "arduino",
             "t1614",
             {},
             false,
             "",
             true},
            {"a UPDI programmer on a UPDI part", "serialupdi", "t1614", {}, false, "", true},
    };
    for (const char *version : {"7.1", "8.2"}) {
        const ToolCatalogue catalogue = catalogueOf(QString::fromLatin1(version));
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(version) + ": " + row.name);
            // A programmer this version does not describe is skipped. The expectation allows that
            // only for 7.1.
            if (!catalogue.programmerDescription(row.programmer)) {
                // avrdude 7.1 has no SerialUPDI programmer.
                EXPECT_EQ(version, std::string("7.1"));
                continue;
            }
            Board board = Board::of(row.programmer, row.part);
            Boards::describe(board, &catalogue, session(row.values));
            EXPECT_EQ(board.usesUsb(), row.usb);
            EXPECT_EQ(board.bitClock, row.bitClock);
            EXPECT_EQ(!Arguments::reachRefusal(board).has_value(), row.reaches);
        }
    }
    // Without a catalogue, even usbasp counts as serial, gets the default bit clock and is not
    // refused the UPDI part.
    Board unknown = Board::of(QStringLiteral("usbasp"), QStringLiteral("t1614"));
    Boards::describe(unknown, nullptr, session({}));
    EXPECT_FALSE(unknown.usesUsb());
    EXPECT_EQ(unknown.bitClock, QStringLiteral("8.68"));
    EXPECT_FALSE(Arguments::reachRefusal(unknown));
}

// A USB programmer's port is avrdude's "usb", found among the plugged devices by its ids: none
// plugged in, several without a choice, or a chosen one that is gone are refused in words.
TEST(RunBoard, AUsbProgrammerIsFoundAmongThePluggedDevices)
{
    const ToolCatalogue catalogue = catalogueOf(QStringLiteral("8.2"));
    Board usbasp = Board::of(QStringLiteral("usbasp"), QStringLiteral("t85"));
    // Described from 8.2, usbasp uses USB. Each row copies this board and sets only the chosen
    // serial.
    Boards::describe(usbasp, &catalogue, session({}));
    // first and second share their ids and differ in the third field, which the rows choose by.
    // other has different ids.
    const UsbDevice first{0x16c0,
                          0x05dc,
                          QStringLiteral("A1"),
                          {},
                          QStringLiteral("USBasp"),
                          QStringLiteral("1-1")};
    const UsbDevice second{0x16c0,
                           0x05dc,
                           QStringLiteral("B2"),
                           {},
                           QStringLiteral("USBasp"),
                           QStringLiteral("1-2")};
    const UsbDevice other{0x03eb,
                          0x2104,
                          QStringLiteral("C3"),
                          {},
                          QStringLiteral("AVRISP mkII"),
                          QStringLiteral("1-3")};
    struct Row
    {
        const char *name;
        QString chosen;
        QList<UsbDevice> plugged;
        QString port; // empty: refused
        QString refusedField;
    };
    // A single device of the programmer's kind gives "usb", and a chosen one gives "usb:" followed
    // by its serial. Every refusal names the field to change and says nothing was sent.
    const Row rows[] = {
            {"one plugged in", "", {other, first}, "usb", ""},
            {"none of its kind", "", {other}, "", "programmer"},
            {"nothing at all", "", {}, "", "programmer"},
            {"several and no choice", "", {first, second}, "", "Programmer USB Serial Number"},
            {"the chosen one of several", "B2", {first, second}, "usb:B2", ""},
            {"the chosen one is gone", "B2", {first}, "", "Programmer USB Serial Number"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Board board = usbasp;
        board.usbSerial = row.chosen;
        const Refusable<QString> port = Arguments::usbPort(board, row.plugged);
        if (row.port.isEmpty()) {
            ASSERT_FALSE(port);
            EXPECT_EQ(port.refusal()->field, row.refusedField);
            EXPECT_TRUE(port.refusal()->informative.contains(QStringLiteral("Nothing was sent")));
        } else {
            ASSERT_TRUE(port) << port.refusal()->informative.toStdString();
            EXPECT_EQ(*port, row.port);
        }
    }
}

// The one set of checks: a part or programmer from a built-in row, a preset or avrdude's list
// gets the same answer, which the window asks about and batch mode refuses unless the session
// confirms it.
TEST(RunBoard, OneSetOfChecksWhateverTheSourceAndFrontEnd)
{
    // Passes means neither front end stops. Asks means the window asks and batch mode refuses on
    // confirmedFuses. Refused means both refuse on the same field.
    enum class Answer { Passes, Asks, Refused };
    struct Row
    {
        const char *name;
        QVariantMap values;
        Answer answer;
        QString field; // the refusal's field
    };
    const char *rstdisbl = "59"; // RSTDISBL programmed in the high fuse of these parts
    // Each version, programmer and part is tried with each row: 2 × 2 × 4 × 6, or 96 cases.
    const QList<std::pair<const char *, const char *>> programmers = {
            {"built-in row", "Atmel AVR ISP"},
            {"preset", "Arduino as ISP"},
    };
    const QList<std::pair<const char *, const char *>> parts = {
            {"built-in part", "ATmega328P"},
            {"part from avrdude's list", "ATmega168PA"},
            {"built-in ATtiny85", "ATtiny85"},
            {"ATtiny1634 from avrdude's list", "ATtiny1634"},
    };
    for (const char *version : {"7.1", "8.2"}) {
        const ToolCatalogue catalogue = catalogueOf(QString::fromLatin1(version));
        for (const auto &[programmerSource, programmer] : programmers) {
            for (const auto &[partSource, part] : parts) {
                // The confirmation is written as key=value, here hFuse=59. Fuse bits and bytes the
                // part lacks are refused and named, as is a bit clock that is not a number.
                const Row rows[] = {
                        {"no fuse", {}, Answer::Passes, ""},
                        {"reset disabled", {{"hFuse", rstdisbl}}, Answer::Asks, ""},
                        {"reset disabled and confirmed",
                         {{"hFuse", rstdisbl},
                          {"confirmedFuses", QStringLiteral("hFuse=%1").arg(rstdisbl)}},
                         Answer::Passes,
                         ""},
                        {"bits the part lacks", {{"eFuse", "05"}}, Answer::Refused, "eFuse"},
                        {"a byte the part lacks", {{"fuse", "ff"}}, Answer::Refused, "fuse"},
                        {"a bit clock that is no period",
                         {{"Bit Clock", "fast"}},
                         Answer::Refused,
                         "Bit Clock"},
                };
                for (const Row &row : rows) {
                    SCOPED_TRACE(QStringLiteral("%1: %2 %3, %4 %5: %6")
                                         .arg(QLatin1String(version),
                                              QLatin1String(programmerSource),
                                              QLatin1String(programmer),
                                              QLatin1String(partSource),
                                              QLatin1String(part),
                                              QLatin1String(row.name))
                                         .toStdString());
                    QVariantMap values = row.values;
                    values.insert(QStringLiteral("programmer"), QLatin1String(programmer));
                    values.insert(QStringLiteral("avrDevice"), QLatin1String(part));
                    const QVariantMap dictionary = session(values);
                    const Board board = Boards::fromSession(dictionary, &catalogue, {});
                    ASSERT_FALSE(board.programmer.isEmpty());
                    ASSERT_FALSE(board.part.isEmpty());

                    // The window: refused, asked about, or run.
                    const RunChecks::Outcome window = RunChecks::beforeUpload(dictionary,
                                                                              board,
                                                                              &catalogue);
                    // The window asks only when it did not refuse and the fuse check wants a
                    // confirmation.
                    const bool windowAsks = !window.refusal && window.fuses.needsConfirmation();
                    // Batch mode (and an unattended production bench): never asks.
                    QString confirmed;
                    // The batch check reports through this string what it wrote on the session's
                    // confirmation.
                    const std::optional<Refusal> batch = BatchBoard::checkBeforeProgram(board,
                                                                                        dictionary,
                                                                                        &catalogue,
                                                                                        &confirmed);
                    switch (row.answer) {
                    case Answer::Passes:
                        EXPECT_FALSE(window.refusal) << window.refusal->informative.toStdString();
                        EXPECT_FALSE(batch) << batch->informative.toStdString();
                        break;
                    case Answer::Asks:
                        EXPECT_TRUE(windowAsks);
                        ASSERT_TRUE(batch);
                        EXPECT_EQ(batch->field, QStringLiteral("confirmedFuses"));
                        break;
                    case Answer::Refused:
                        ASSERT_TRUE(window.refusal);
                        EXPECT_EQ(window.refusal->field, row.field);
                        ASSERT_TRUE(batch);
                        EXPECT_EQ(batch->field, row.field);
                        break;
                    }
                    // A confirmed write says so on the console.
                    EXPECT_EQ(!confirmed.isEmpty(),
                              QString::fromLatin1(row.name).contains(QStringLiteral("confirmed")));
                }
            }
        }
    }
}

// A bootloader is refused the fuses and a programmer the part it cannot reach, from either
// source, before any fuse question.
TEST(RunBoard, ABootloaderOrAProgrammerThatCannotReachThePartIsRefusedFirst)
{
    // Checks that these refusals come before a fuse question. With hFuse 59 the fuse check would
    // otherwise ask.
    const ToolCatalogue catalogue = catalogueOf(QStringLiteral("8.2"));
    struct Row
    {
        const char *name;
        QVariantMap values;
        QString field;
    };
    const Row rows[] = {
            {"fuses through a bootloader",
             {{"programmer", "Arduino UNO"}, {"hFuse", "59"}},
             "hFuse"},
            {"USBasp and a UPDI part",
             {{"programmer", "USBasp"}, {"avrDevice", "ATtiny1614"}, {"hFuse", "59"}},
             "programmer"},
    };
    // Both the window's check and the batch check, here given no string for the confirmation, must
    // refuse on the same field.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QVariantMap dictionary = session(row.values);
        const Board board = Boards::fromSession(dictionary, &catalogue, {});
        const RunChecks::Outcome outcome = RunChecks::beforeUpload(dictionary, board, &catalogue);
        ASSERT_TRUE(outcome.refusal);
        EXPECT_EQ(outcome.refusal->field, row.field);
        const std::optional<Refusal> batch = BatchBoard::checkBeforeProgram(board,
                                                                            dictionary,
                                                                            &catalogue,
                                                                            nullptr);
        ASSERT_TRUE(batch);
        EXPECT_EQ(batch->field, row.field);
    }
}
