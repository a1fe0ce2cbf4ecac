// Batch mode: a session file's operation without a window, its alerts and console text on
// standard error, with the real avrdude and the emulated board.
#include "boardprocess.h"
#include "fakeportregistry.h"
#include "pty.h"
#include "recordingpause.h"
#include "stderrcapture.h"
#include "workingdirectory.h"

#include "app/batch.h"
#include "app/batchrefusal.h"
#include "app/batchtext.h"
#include "model/plistfile.h"
#include "serial/extraports.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Checked once when the test program starts. Every test that needs the real avrdude skips without
// it. The tests that end in a refusal before any launch run either way.
const bool haveAvrdude = QFileInfo(QStringLiteral("/usr/bin/avrdude")).isExecutable();

// Builds the same 700 bytes on every call, so a board's flash can be compared with a fresh call
// after a run. The 700 also matches the "700 bytes of flash verified" line the programming test
// expects.
QByteArray image()
{
    // No fill is needed, because the loop below overwrites every byte.
    QByteArray bytes(700, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 37 + 11) ^ (i >> 3));
    return bytes;
}

// Session files written into a private folder for one test.
class BatchMode : public ::testing::Test
{
protected:
    // Every call writes to the same name, board.flashkit, so each call replaces the previous
    // session. The loops that call this once per row rely on that. EXPECT_TRUE is used because
    // ASSERT_TRUE cannot return from a function that returns a value. The path is returned even
    // when the write failed, and the run then reports the bad file itself.
    QString sessionFile(const QVariantMap &values)
    {
        const QString path = m_dir.filePath(QStringLiteral("board.flashkit"));
        EXPECT_TRUE(PlistFile::write(path, values));
        return path;
    }
    // Only joins the name under the private folder. Subfolders must be made with QDir::mkpath
    // first, as the relative-path test does.
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

private:
    // Each TEST_F builds a new fixture, so each test gets its own empty folder. QTemporaryDir
    // removes the folder with its contents when the fixture is destroyed.
    QTemporaryDir m_dir;
};

} // namespace

// Names in batch mode's lines: whatever characters a port's name or a path holds, it stays on its
// line, and one name never prints like another.
TEST(BatchText, ControlCharactersAreWrittenOutAndEverythingElseKept)
{
    // One row per kind of character: a trace name, the raw text, and the exact text printable must
    // return.
    const struct
    {
        const char *name;
        QString text;
        QString printed;
    } rows[] = {
            {"plain", QStringLiteral("ttyUSB0"), QStringLiteral("ttyUSB0")},
            {"spaces and non-ASCII",
             QStringLiteral("/dev/serial/by-id/usb-Ger\u00e4t 1"),
             QStringLiteral("/dev/serial/by-id/usb-Ger\u00e4t 1")},
            {"line feed",
             QStringLiteral("ttyV1\nPASS ttyV2"),
             QStringLiteral("ttyV1\\nPASS ttyV2")},
            {"carriage return and tab", QStringLiteral("a\rb\tc"), QStringLiteral("a\\rb\\tc")},
            {"escape sequence", QStringLiteral("\x1b[2Jport"), QStringLiteral("\\x1B[2Jport")},
            {"delete and C1",
             QStringLiteral("a\x7f"
                            "b\u0085c"),
             QStringLiteral("a\\x7Fb\\x85c")},
            {"Unicode line separators",
             QStringLiteral("a\u2028b\u2029c"),
             QStringLiteral("a\\u2028b\\u2029c")},
            {"backslash", QStringLiteral("a\\nb"), QStringLiteral("a\\\\nb")},
            {"NUL", QString(QChar(u'\0')) + QStringLiteral("x"), QStringLiteral("\\x00x")},
            {"empty", QString(), QString()},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(BatchText::printable(row.text), row.printed);
    }
    // A refusal that names such a file is one line.
    const QString line = BatchRefusal::line(
            {QStringLiteral("The flash image cannot be used."),
             QStringLiteral("\u201c/tmp/a\x1b]0;x\x07.hex\u201d: the file does not exist."),
             QStringLiteral("hexPath")});
    // The refusal is built from three texts: message, detail and key. It prints as "flashkit:
    // refused (key): message detail" with one final newline. The escape and bell inside the quoted
    // path are escaped like any other name, while the curly quotes are kept as they are.
    EXPECT_EQ(line,
              QStringLiteral("flashkit: refused (hexPath): The flash image cannot be used. "
                             "\u201c/tmp/a\\x1B]0;x\\x07.hex\u201d: the file does not exist.\n"));
}

// Runs the full path with the real avrdude: the session is read, the arguments are built and
// echoed, the flash and a low fuse are written, then a second run reads the fuse back.
TEST_F(BatchMode, ProgramsTheBoardAndReturnsTheToolStatus)
{
    // Everything below launches /usr/bin/avrdude.
    if (!haveAvrdude)
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    // Fuses are written with an ISP programmer: Arduino as ISP, whose sketch talks at 19200.
    BoardProcess board({QStringLiteral("--fuses"),
                        QStringLiteral("lfuse=f7,hfuse=d9,efuse=fd,lock=ff"),
                        QStringLiteral("--baud"),
                        QStringLiteral("19200")});
    // Stops the test here, because every later step talks to the emulated board.
    ASSERT_TRUE(board.isReady());
    // Held for the whole test, so that the board's link path is among the ports a session can name
    // with board.linkName().
    ExtraPortsVariable extra(board.linkPath());
    const QString hex = filePath(QStringLiteral("sketch.hex"));
    // The image is written as an Intel HEX file for the session's hexPath to name.
    ASSERT_TRUE(IntelHex::write(hex, image()));

    // The part is the default ("ATmega328P").
    const QString file = sessionFile({{"AVR Serial Port", board.linkName()},
                                      {"programmer", "Arduino as ISP"},
                                      {"hexPath", hex},
                                      {"lFuse", "E2"}});
    // Capture starts here, so the text holds only what this run writes to standard error.
    StderrCapture capture;
    // The third argument is the package folder. The tool is looked up under it as bin/avrdude, as
    // the launch-failure test's message shows for another folder.
    const int status = Batch::run(QStringLiteral("program"), file, QStringLiteral("/usr"));
    const QString err = capture.text();
    EXPECT_EQ(status, 0) << err.toStdString();
    // The session holds no speed, so the -b 19200 comes from the Arduino as ISP choice. The
    // default part appears as -p m328p.
    EXPECT_TRUE(err.contains(QStringLiteral("-c stk500v1 -p m328p -P ") + board.linkPath()
                             + QStringLiteral(" -b 19200")))
            << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("700 bytes of flash verified"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("[ Task runtime:")));
    // The verdict is the last line.
    EXPECT_TRUE(err.section(u'\n', -2, -2).startsWith(QStringLiteral("Done in ")))
            << err.toStdString();
    EXPECT_TRUE(err.endsWith(QStringLiteral(" s\n")));
    EXPECT_EQ(board.flash().left(700), image());
    // The session's text "E2" was written as 0xe2 in the same run as the flash.
    EXPECT_EQ(board.fuses().value(QStringLiteral("lfuse")), 0xe2);

    // A new capture, so the check below sees only the read-back run. The lfuse action ends with
    // avrdude's line, a blank line, and a summary in upper-case hex.
    StderrCapture readCapture;
    EXPECT_EQ(Batch::run(QStringLiteral("lfuse"), file, QStringLiteral("/usr")), 0);
    EXPECT_TRUE(readCapture.text().endsWith(
            QStringLiteral("\nValue of Fuse Low Byte is 0xe2\n\nLow fuse: 0xE2\n")));
}

// A bootloader at 57600 bit/s, where avrdude's default for the Uno is 115200: the session's speed
// reaches it whether the file holds it as text or as a number.
TEST_F(BatchMode, TheProgrammerSpeedIsReadAsTextOrAsANumber)
{
    if (!haveAvrdude)
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    // The emulated bootloader listens only at 57600, so a run at avrdude's default speed would
    // fail rather than just log a different number.
    BoardProcess board({QStringLiteral("--baud"), QStringLiteral("57600")});
    ASSERT_TRUE(board.isReady());
    ExtraPortsVariable extra(board.linkPath());
    const QString hex = filePath(QStringLiteral("sketch.hex"));
    ASSERT_TRUE(IntelHex::write(hex, image()));
    // The three rows hold the same speed as a string, as an integer, and as a real with no
    // fraction. Each must reach avrdude as the same argument.
    const struct
    {
        const char *name;
        QVariant speed;
    } rows[] = {
            {"text", QStringLiteral("57600")},
            {"integer", qint64(57600)},
            {"real without a fraction", 57600.0},
    };
    // Each row overwrites board.flashkit, and programs the same board again with the same image.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString file = sessionFile({{"AVR Serial Port", board.linkName()},
                                          {"programmer", "Arduino UNO"},
                                          {"hexPath", hex},
                                          {"Programmer Speed", row.speed}});
        StderrCapture capture;
        const int status = Batch::run(QStringLiteral("program"), file, QStringLiteral("/usr"));
        const QString err = capture.text();
        EXPECT_EQ(status, 0) << err.toStdString();
        // The trailing space makes sure the argument is exactly 57600 and not the start of a
        // longer number.
        EXPECT_TRUE(err.contains(QStringLiteral("-P ") + board.linkPath()
                                 + QStringLiteral(" -b 57600 ")))
                << err.toStdString();
    }
    // Checked once after all three runs, because every row writes the same image.
    EXPECT_EQ(board.flash().left(700), image());
}

// The fuse action reads all four bytes. It prints "name=0xhh" lines in lower-case hex on standard
// output, in the order lfuse, hfuse, efuse, lock, while avrdude's own text goes to standard error.
TEST_F(BatchMode, FuseReadsEveryByteOneLineEachOnStandardOutput)
{
    if (!haveAvrdude)
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    BoardProcess board(
            {QStringLiteral("--fuses"), QStringLiteral("lfuse=f7,hfuse=d9,efuse=fd,lock=ff")});
    ASSERT_TRUE(board.isReady());
    ExtraPortsVariable extra(board.linkPath());
    // The session names only a port. Everything else is left at its default.
    const QString file = sessionFile({{"AVR Serial Port", board.linkName()}});
    // The same capture type is pointed at standard output, so the two streams can be checked
    // apart.
    StderrCapture out(stdout, STDOUT_FILENO);
    StderrCapture err;
    const int status = Batch::run(QStringLiteral("fuse"), file, QStringLiteral("/usr"));
    const QString errors = err.text();
    EXPECT_EQ(status, 0) << errors.toStdString();
    EXPECT_EQ(out.text(), QStringLiteral("lfuse=0xf7\nhfuse=0xd9\nefuse=0xfd\nlock=0xff\n"));
    EXPECT_TRUE(errors.contains(QStringLiteral("Value of Lock Byte is 0xff")))
            << errors.toStdString();
}

// Fuse values that lock the chip away are written only when the file confirms exactly them; values
// the part cannot take never.
TEST_F(BatchMode, DangerousFuseValuesNeedTheFilesConfirmation)
{
    if (!haveAvrdude)
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    // Fuses are written with an ISP programmer: Arduino as ISP, whose sketch talks at 19200.
    BoardProcess board({QStringLiteral("--fuses"),
                        QStringLiteral("lfuse=62,hfuse=d9,efuse=fd,lock=ff"),
                        QStringLiteral("--baud"),
                        QStringLiteral("19200")});
    // Every row below runs against this one board, so the fuse values carry over from row to row.
    ASSERT_TRUE(board.isReady());
    ExtraPortsVariable extra(board.linkPath());
    // The expected exit status, a text the error output must contain, and the high fuse the board
    // must hold after the row.
    struct Row
    {
        const char *name;
        QVariantMap values;
        int status;
        const char *errorHas;
        int hfuse;
    };
    // The order matters. The three refused rows must leave 0xd9. The confirmed row then writes
    // 0x59, and the harmless row then writes 0xd1 without any confirmation. The confirmation must
    // name the exact key and value: "hFuse=19" does not cover 59, and the refusal quotes the text
    // it needs. An empty errorHas always matches, because every text contains the empty string.
    const Row rows[] = {
            {"reset disabled, unconfirmed",
             {{"hFuse", "59"}},
             2,
             "flashkit: refused (confirmedFuses): Dangerous fuse values.",
             0xd9},
            {"confirmed for another value",
             {{"hFuse", "59"}, {"confirmedFuses", "hFuse=19"}},
             2,
             "the key confirmedFuses with the text \u201chFuse=59\u201d",
             0xd9},
            {"bits the part lacks, even confirmed",
             {{"eFuse", "05"}, {"confirmedFuses", "eFuse=05"}},
             2,
             "flashkit: refused (eFuse): Invalid extended fuse byte value.",
             0xd9},
            {"confirmed", {{"hFuse", "59"}, {"confirmedFuses", "hFuse=59"}}, 0, "", 0x59},
            {"harmless", {{"hFuse", "d1"}}, 0, "", 0xd1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A copy is needed because the rows are const. The port and programmer are the same for
        // every row.
        QVariantMap values = row.values;
        values.insert("AVR Serial Port", board.linkName());
        values.insert("programmer", "Arduino as ISP");
        const QString file = sessionFile(values);
        StderrCapture capture;
        const int status = Batch::run(QStringLiteral("program"), file, QStringLiteral("/usr"));
        const QString err = capture.text();
        EXPECT_EQ(status, row.status) << err.toStdString();
        EXPECT_TRUE(err.contains(QString::fromUtf8(row.errorHas))) << err.toStdString();
        // This is read from the board, so a refused row is proved to have written nothing.
        EXPECT_EQ(board.fuses().value(QStringLiteral("hfuse")), row.hfuse);
    }
}

// A refused fuse value stops the run before the 1200-baud touch would reset the board.
TEST_F(BatchMode, RefusedFuseValuesLeaveTheBoardUntouched)
{
    // A terminal whose speed can be read back, so the test can see whether a 1200-baud touch ever
    // happened. No avrdude check is needed, because the run must stop before any launch.
    PseudoTerminal sketch;
    ASSERT_TRUE(sketch.isOpen());
    const QString file = sessionFile({{"AVR Serial Port", "ttyV0"},
                                      {"programmer", "Arduino as ISP"},
                                      {"Touch At 1200 Baud", true},
                                      {"hFuse", "59"}});
    FakePortRegistry registry;
    // The session's port name ttyV0 resolves to the terminal's slave side.
    registry.setPorts({{QStringLiteral("ttyV0"), sketch.slavePath()}});
    // Records every wait the run asks for, so a port search would show up as entries.
    RecordingPause pause;
    StderrCapture capture;
    const int status = Batch::run(QStringLiteral("program"),
                                  file,
                                  QStringLiteral("/usr"),
                                  registry,
                                  pause);
    const QString err = capture.text();
    EXPECT_EQ(status, Batch::alertExitStatus);
    EXPECT_TRUE(err.startsWith("flashkit: refused (confirmedFuses): ")) << err.toStdString();
    // The touch would set the terminal's output speed, and the test reads that through the master
    // side. A speed other than B1200 means no touch.
    termios after = {};
    ASSERT_EQ(::tcgetattr(sketch.masterFd(), &after), 0);
    EXPECT_NE(::cfgetospeed(&after), speed_t(B1200));
    EXPECT_TRUE(pause.pauses().isEmpty());
}

// A session file named relatively from another folder: its relative image path and dump folder
// are taken from the file's own folder, not from the working directory.
TEST_F(BatchMode, RelativePathsInTheSessionFileAreTakenFromItsFolder)
{
    if (!haveAvrdude)
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    // Default emulated board, with no fuses or speed given.
    BoardProcess board;
    ASSERT_TRUE(board.isReady());
    ExtraPortsVariable extra(board.linkPath());
    // Two layouts with the same relative names. Only the one under boards must be used.
    for (const char *folder : {"boards/images", "boards/dumps", "elsewhere/images"})
        ASSERT_TRUE(QDir().mkpath(filePath(QString::fromLatin1(folder))));
    ASSERT_TRUE(IntelHex::write(filePath(QStringLiteral("boards/images/sketch.hex")), image()));
    // A decoy where the working directory would have led.
    ASSERT_TRUE(IntelHex::write(filePath(QStringLiteral("elsewhere/images/sketch.hex")),
                                QByteArray(700, '\x55')));
    // The session lives in boards, and both of its paths are relative to that folder.
    ASSERT_TRUE(PlistFile::write(filePath(QStringLiteral("boards/board.flashkit")),
                                 {{"AVR Serial Port", board.linkName()},
                                  {"hexPath", "images/sketch.hex"},
                                  {"downloadFolder", "dumps"}}));
    // From here on, the run starts in elsewhere. The session file's own path is therefore relative
    // to this folder.
    WorkingDirectory cwd(filePath(QStringLiteral("elsewhere")));
    // This resolves against elsewhere to boards/board.flashkit.
    const QString relative = QStringLiteral("../boards/board.flashkit");

    StderrCapture capture;
    const int status = Batch::run(QStringLiteral("program"), relative, QStringLiteral("/usr"));
    const QString err = capture.text();
    EXPECT_EQ(status, 0) << err.toStdString();
    // The echoed argument shows the image path made absolute under boards.
    EXPECT_TRUE(err.contains(QStringLiteral("-U flash:w:")
                             + filePath(QStringLiteral("boards/images/sketch.hex"))))
            << err.toStdString();
    EXPECT_EQ(board.flash().left(700), image());

    // A separate capture for the dump run, printed only if that run fails.
    StderrCapture dumpCapture;
    EXPECT_EQ(Batch::run(QStringLiteral("dump"), relative, QStringLiteral("/usr")), 0)
            << dumpCapture.text().toStdString();
    // The dump goes to avrFlashFile.hex in boards/dumps. Its first 700 bytes must be what the
    // first run wrote.
    EXPECT_EQ(IntelHex::read(filePath(QStringLiteral("boards/dumps/avrFlashFile.hex")), 700)
                      .left(700),
              image());
    // The same relative folder name under the working directory must never be created.
    EXPECT_FALSE(QFileInfo::exists(filePath(QStringLiteral("elsewhere/dumps"))));
}

TEST_F(BatchMode, RefusalsPrintTheAlertAndReturnTwo)
{
    // No avrdude check: every row is refused before a launch. The board is only there to prove its
    // flash is untouched.
    BoardProcess board;
    ASSERT_TRUE(board.isReady());
    ExtraPortsVariable extra(board.linkPath());
    struct Row
    {
        const char *name;
        QString action;
        QVariantMap values;
        QString expected; // the alert's two texts as printed
    };
    // One line per refusal, led by the field it concerns.
    const Row rows[] = {
            {"invalid fuse text",
             "program",
             {{"AVR Serial Port", board.linkName()}, {"hFuse", "1ff"}},
             "flashkit: refused (hFuse): Invalid high fuse value. The text \u201c1ff\u201d in the "
             "High Fuse field is not a hexadecimal byte (00 to FF). Nothing was written to the "
             "chip.\n"},
            {"unknown programmer title",
             "dump",
             {{"AVR Serial Port", board.linkName()}, {"programmer", "No Such Programmer"}},
             "flashkit: refused (programmer): Programmer not selected. Please select the "
             "programmer from the Programmer popup menu in the Programmer tab.\n"},
            {"unknown part title",
             "hfuse",
             {{"AVR Serial Port", board.linkName()}, {"avrDevice", "ATmega9999"}},
             "flashkit: refused (avrDevice): AVR device not selected. Please select the device "
             "from the AVR Device popup menu in the Device tab.\n"},
            {"port not listed",
             "efuse",
             {{"AVR Serial Port", "ttyNoSuchPort"}},
             "flashkit: refused (AVR Serial Port): Serial Port not selected. Please select the "
             "serial port in the Serial Port popup menu in the Port tab.\n"},
            {"image path '-' would be standard input",
             "program",
             {{"AVR Serial Port", board.linkName()}, {"hexPath", "-"}},
             "flashkit: refused (hexPath): Invalid flash image path. The Flash image field holds "
             "\u201c-\u201d, which is not a file. Nothing was written to the chip.\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A snapshot of the flash before each row, compared after it.
        const QByteArray before = board.flash();
        StderrCapture capture;
        const int status = Batch::run(row.action, sessionFile(row.values), QStringLiteral("/usr"));
        const QString err = capture.text();
        EXPECT_EQ(status, Batch::alertExitStatus);
        // Exact equality: the refusal line is the whole output, with no echo of arguments and no
        // verdict.
        EXPECT_EQ(err, row.expected);
        EXPECT_EQ(board.flash(), before);
    }
}

TEST_F(BatchMode, BadCommandsAndFiles)
{
    struct Row
    {
        const char *name;
        QString action;
        QString file;
        QString packagePath;
        QStringList expected; // texts the error output contains
    };
    // A file that exists but holds plain text.
    const QString garbage = filePath(QStringLiteral("garbage.flashkit"));
    {
        QFile file(garbage);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The block closes the file before any run reads it.
        file.write("this is not a property list");
    }
    // A readable session. The unknown-action row must fail on the action, not on the file.
    const QString valid = sessionFile({{"AVR Serial Port", "(Dynamic)"}});
    // The unknown action's message quotes the action, the usage line and the action names, such as
    // lfuse. A folder and a device are each refused by name rather than read.
    const Row rows[] = {
            {"unknown action",
             "erase",
             valid,
             "/usr",
             {"erase", "--batch ACTION SESSION_FILE", "lfuse"}},
            {"missing session file", "dump", filePath("none.flashkit"), "/usr", {"none.flashkit"}},
            {"not a property list",
             "dump",
             garbage,
             "/usr",
             {"garbage.flashkit", "not a well-formed XML property list", "(line 1)"}},
            {"a folder", "dump", QDir::tempPath(), "/usr", {"names a folder"}},
            {"a device", "dump", "/dev/null", "/usr", {"names a device"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        StderrCapture capture;
        // The short overload, with no registry or pause given.
        const int status = Batch::run(row.action, row.file, row.packagePath);
        const QString err = capture.text();
        EXPECT_EQ(status, Batch::alertExitStatus);
        for (const QString &text : row.expected)
            EXPECT_TRUE(err.contains(text)) << err.toStdString();
    }
}

TEST_F(BatchMode, ToolThatCannotBeLaunched)
{
    FakePortRegistry registry;
    // The session's port resolves to /dev/null, a device that exists, so the run reaches the
    // launch.
    registry.setPorts({{QStringLiteral("ttyACM0"), QStringLiteral("/dev/null")}});
    RecordingPause pause;
    StderrCapture capture;
    // The package folder holds a space, and the message must show the built path bin/avrdude under
    // it unchanged.
    const int status = Batch::run(QStringLiteral("lfuse"),
                                  sessionFile({{"AVR Serial Port", "ttyACM0"}}),
                                  QStringLiteral("/nonexistent package"),
                                  registry,
                                  pause);
    const QString err = capture.text();
    EXPECT_EQ(status, Batch::alertExitStatus);
    // The key in parentheses is spelled as the code prints it.
    EXPECT_TRUE(
            err.contains(QStringLiteral("flashkit: refused (Developement Package): Task cannot be "
                                        "launched? Please check that the path /nonexistent "
                                        "package/bin/avrdude exists.\n")))
            << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("Device does not have"))) << err.toStdString();
    // The output ends with the launch verdict line.
    EXPECT_TRUE(err.endsWith(QStringLiteral("\navrdude could not be started\n")))
            << err.toStdString();
}

// A port this user may not open is refused before avrdude starts: the reason on standard error,
// status 2, no run.
TEST_F(BatchMode, PortWithoutPermissionIsRefusedBeforeTheRun)
{
    // An empty regular file, used as the port's path.
    const QString device = filePath(QStringLiteral("ttyDenied"));
    {
        QFile file(device);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    FakePortRegistry registry;
    registry.setPorts({{QStringLiteral("ttyDenied"), device}});
    RecordingPause pause;
    QStringList checked;
    // The access check is replaced by one that records each path asked about and always answers
    // EACCES.
    const PortAccess denied([&](const QByteArray &path) {
        checked << QFile::decodeName(path);
        return EACCES;
    });
    StderrCapture capture;
    // The package path is never used, because the refusal comes first.
    const int status = Batch::run(QStringLiteral("dump"),
                                  sessionFile({{"AVR Serial Port", "ttyDenied"}}),
                                  QStringLiteral(STANDIN_TOOL "-package-that-is-never-started"),
                                  registry,
                                  pause,
                                  denied);
    const QString err = capture.text();
    EXPECT_EQ(status, Batch::alertExitStatus);
    // Exactly one check, made on the path the registry gave for ttyDenied.
    EXPECT_EQ(checked, QStringList{device});
    EXPECT_TRUE(err.startsWith(
            QStringLiteral("flashkit: refused (AVR Serial Port): You may not use the serial port ")
            + device))
            << err.toStdString();
    // The refusal goes on to say how to gain access, including logging out and back in.
    EXPECT_TRUE(err.contains(QStringLiteral("log out and back in"))) << err.toStdString();
    // No run: no echo of the arguments, no launch failure, no verdict.
    EXPECT_FALSE(err.contains(QStringLiteral("-c arduino"))) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("Task cannot be launched"))) << err.toStdString();
}

TEST_F(BatchMode, DynamicPortFoundOrTimedOut)
{
    if (!haveAvrdude)
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    BoardProcess board(
            {QStringLiteral("--fuses"), QStringLiteral("lfuse=f7,hfuse=d9,efuse=fd,lock=ff")});
    ASSERT_TRUE(board.isReady());
    // "(Dynamic)" makes the run wait for a port that was not there before.
    const QString file = sessionFile({{"AVR Serial Port", "(Dynamic)"}});
    const SerialPort other{QStringLiteral("ttyS4"), QStringLiteral("/dev/ttyS4")};
    const SerialPort boardPort{board.linkName(), board.linkPath()};

    // The board's port shows up on the fifth enumeration (the menu, the baseline and three polls
    // before it).
    {
        FakePortRegistry registry;
        // Each enumeration gets its call number. Below 5, only ttyS4 is listed; from 5 on, the
        // board is listed too. Because ttyS4 is always present, the board's port is the only new
        // one.
        registry.setScript([&](int call) {
            return call < 5 ? QList<SerialPort>{other} : QList<SerialPort>{other, boardPort};
        });
        RecordingPause pause;
        StderrCapture capture;
        const int status = Batch::run(QStringLiteral("hfuse"),
                                      file,
                                      QStringLiteral("/usr"),
                                      registry,
                                      pause);
        const QString err = capture.text();
        EXPECT_EQ(status, 0) << err.toStdString();
        // Three waits of 80 each passed before the new port was seen.
        EXPECT_EQ(pause.pauses(), QList<int>(3, 80));
        // The run uses the new port's path, with the spaces on both sides marking it as a whole
        // argument.
        EXPECT_TRUE(err.contains(QStringLiteral(" -P ") + board.linkPath() + u' '));
        EXPECT_TRUE(err.endsWith(
                QStringLiteral("\nValue of Fuse High Byte is 0xd9\n\nHigh fuse: 0xD9\n")));
    }
    // Nothing new for 100 polls.
    {
        FakePortRegistry registry;
        // A list that never changes, so no port ever appears.
        registry.setPorts({other});
        RecordingPause pause;
        StderrCapture capture;
        const int status = Batch::run(QStringLiteral("hfuse"),
                                      file,
                                      QStringLiteral("/usr"),
                                      registry,
                                      pause);
        EXPECT_EQ(status, Batch::alertExitStatus);
        // The search gives up after 100 waits.
        EXPECT_EQ(pause.pauses().size(), 100);
        // Exact equality: the timeout's refusal is the only output.
        EXPECT_EQ(capture.text(),
                  QStringLiteral(
                          "flashkit: refused (AVR Serial Port): Port search timed out. No serial "
                          "port became active. Please try again: (1) Press the reset button on the "
                          "Arduino board and keep it it pressed down. (2) Click on the Upload "
                          "button. (3) After clicking on Upload, release the reset button on the "
                          "Arduino.\n"));
    }
}

// A session that resets its board: the touch reaches the port, and the run goes to the port
// that appears afterwards, or to the board's own when none does; a port that takes no touch is
// refused before anything runs.
TEST_F(BatchMode, ResetIntoTheBootloaderBeforeTheRun)
{
    if (!haveAvrdude)
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    // The port the run should end up on after the reset.
    BoardProcess bootloader(
            {QStringLiteral("--fuses"), QStringLiteral("lfuse=f7,hfuse=d9,efuse=fd,lock=ff")});
    ASSERT_TRUE(bootloader.isReady());
    // The port the session names. Only its speed setting is watched.
    PseudoTerminal sketch;
    ASSERT_TRUE(sketch.isOpen());
    const QString file = sessionFile({{"AVR Serial Port", "ttyV0"}, {"Touch At 1200 Baud", true}});
    // True once the run has set the terminal to 1200 bit/s. It is read through the master side, as
    // in the refused-fuse test.
    const auto touched = [&] {
        termios settings = {};
        return ::tcgetattr(sketch.masterFd(), &settings) == 0
               && ::cfgetospeed(&settings) == speed_t(B1200);
    };
    const SerialPort sketchPort{QStringLiteral("ttyV0"), sketch.slavePath()};
    const SerialPort loaderPort{QStringLiteral("ttyV1"), bootloader.linkPath()};

    // The board's port goes once the touch has set 1200 bit/s, the bootloader's comes.
    {
        FakePortRegistry registry;
        // The call number is ignored. The registry lists the sketch's port until the touch, and
        // only the bootloader's port after it.
        registry.setScript([&](int) {
            return touched() ? QList<SerialPort>{loaderPort} : QList<SerialPort>{sketchPort};
        });
        RecordingPause pause;
        StderrCapture capture;
        const int status = Batch::run(QStringLiteral("hfuse"),
                                      file,
                                      QStringLiteral("/usr"),
                                      registry,
                                      pause);
        const QString err = capture.text();
        EXPECT_EQ(status, 0) << err.toStdString();
        EXPECT_TRUE(touched());
        // A single wait of 80: the bootloader's port was found on the first poll after the touch.
        EXPECT_EQ(pause.pauses(), QList<int>({80}));
        // The log names the port found, before the run uses it.
        EXPECT_TRUE(err.contains("the bootloader's port is " + bootloader.linkPath()));
        EXPECT_TRUE(err.contains(QStringLiteral(" -P ") + bootloader.linkPath() + u' '));
        EXPECT_TRUE(err.endsWith(QStringLiteral("High fuse: 0xD9\n"))) << err.toStdString();
    }
    // Nothing new for the whole wait: the board's own port.
    {
        FakePortRegistry registry;
        // The session's port resolves straight to the bootloader, and the list never changes.
        registry.setPorts({{QStringLiteral("ttyV0"), bootloader.linkPath()}});
        RecordingPause pause;
        StderrCapture capture;
        const int status = Batch::run(QStringLiteral("hfuse"),
                                      file,
                                      QStringLiteral("/usr"),
                                      registry,
                                      pause);
        const QString err = capture.text();
        EXPECT_EQ(status, 0) << err.toStdString();
        // The whole wait passes, 100 waits, before the run falls back.
        EXPECT_EQ(pause.pauses().size(), 100);
        // The fallback is the board's own port, which here reaches the bootloader, so the fuse
        // read still succeeds.
        EXPECT_TRUE(err.contains("no new port appeared; the run uses " + bootloader.linkPath()));
        EXPECT_TRUE(err.contains(QStringLiteral(" -P ") + bootloader.linkPath() + u' '));
    }
    // A port that is no terminal takes no touch.
    {
        // A regular file, which cannot take terminal settings.
        QFile plain(filePath(QStringLiteral("plain")));
        ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
        plain.close();
        FakePortRegistry registry;
        registry.setPorts({{QStringLiteral("ttyV0"), plain.fileName()}});
        RecordingPause pause;
        StderrCapture capture;
        const int status = Batch::run(QStringLiteral("hfuse"),
                                      file,
                                      QStringLiteral("/usr"),
                                      registry,
                                      pause);
        // The touch fails, so the run is refused.
        EXPECT_EQ(status, Batch::alertExitStatus);
        EXPECT_TRUE(capture.text().startsWith(
                "flashkit: refused (AVR Serial Port): The board could not be reset into its "
                "bootloader."))
                << capture.text().toStdString();
        // No -P argument was echoed, so no run started, and there were no waits.
        EXPECT_FALSE(capture.text().contains(" -P "));
        EXPECT_TRUE(pause.pauses().isEmpty());
    }
}

// A program run that would write nothing is refused, whatever made the values empty.
TEST_F(BatchMode, ProgramWithNothingToWriteIsRefused)
{
    // No avrdude check: every row is refused before a launch.
    BoardProcess board;
    ASSERT_TRUE(board.isReady());
    ExtraPortsVariable extra(board.linkPath());
    struct Row
    {
        const char *name;
        QVariantMap values;
    };
    // Values of the wrong type count as empty. A number in hexPath or lFuse is not taken as a path
    // or a fuse.
    const Row rows[] = {
            {"nothing filled in", {}},
            {"empty image path", {{"hexPath", ""}}},
            {"image path stored as a number", {{"hexPath", qint64(12)}}},
            {"fuse stored as a number", {{"lFuse", qint64(0xe2)}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QVariantMap values = row.values;
        // Added to every row, so that only the missing values are checked.
        values.insert(QStringLiteral("AVR Serial Port"), board.linkName());
        StderrCapture capture;
        const int status = Batch::run(QStringLiteral("program"),
                                      sessionFile(values),
                                      QStringLiteral("/usr"));
        const QString err = capture.text();
        EXPECT_EQ(status, Batch::alertExitStatus);
        // The key names every field that could have given something to write.
        EXPECT_TRUE(err.startsWith(QStringLiteral(
                "flashkit: refused (hexPath/eepromPath/fuse/eFuse/hFuse/lFuse/lock): Nothing to "
                "program.")))
                << err.toStdString();
        // One line only: there is no echo of arguments and no verdict after the refusal.
        EXPECT_EQ(err.count(u'\n'), 1) << "one line, and no run";
    }
}

// avrdude reports success for a dump it could not write; batch mode must not.
TEST_F(BatchMode, DumpThatCannotBeCompletedIsRefusedBeforeTheChipIsRead)
{
    if (!haveAvrdude)
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    BoardProcess board;
    ASSERT_TRUE(board.isReady());
    ExtraPortsVariable extra(board.linkPath());
    // A directory squats on the flash dump's name, so the finished dump could not take it: the
    // names are checked before the chip is read, not only after.
    const QString dumps = filePath(QStringLiteral("dumps"));
    // Makes avrFlashFile.hex a folder that is not empty, holding its own subfolder, where the dump
    // would write its file.
    ASSERT_TRUE(QDir().mkpath(dumps + QStringLiteral("/avrFlashFile.hex/occupied")));
    StderrCapture capture;
    const int status = Batch::run(QStringLiteral("dump"),
                                  sessionFile({{"AVR Serial Port", board.linkName()},
                                               {"downloadFolder", dumps}}),
                                  QStringLiteral("/usr"));
    const QString err = capture.text();
    EXPECT_EQ(status, Batch::alertExitStatus) << err.toStdString();
    // The reason is the system's text for the failure. The refusal also states that the chip was
    // not read.
    EXPECT_TRUE(err.contains(QStringLiteral("avrFlashFile.hex could not be replaced (Is a "
                                            "directory). Nothing was read from the chip.")))
            << err.toStdString();
    // avrdude's progress text for a read. Its absence shows the chip was never read.
    EXPECT_FALSE(err.contains(QStringLiteral("Reading |"))) << err.toStdString();
}

// The checks before the run refuse with the field at fault and exit 2, before the board is
// touched; a run on the wrong part names the part the device is.
TEST_F(BatchMode, ChecksBeforeTheRunAndTheDetectedPart)
{
    if (!haveAvrdude)
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    BoardProcess board;
    ASSERT_TRUE(board.isReady());
    ExtraPortsVariable extra(board.linkPath());
    const QString big = filePath(QStringLiteral("big.hex"));
    // 40000 bytes is more than the default ATmega328P's 32 KB of flash.
    ASSERT_TRUE(IntelHex::write(big, QByteArray(40000, '\x11')));
    const QString intoBoot = filePath(QStringLiteral("boot.hex"));
    // The third argument places the 16 bytes at address 0x7f00.
    ASSERT_TRUE(IntelHex::write(intoBoot, QByteArray(16, '\x22'), 0x7f00));
    struct Row
    {
        const char *name;
        QVariantMap values;
        const char *start; // how the one line begins
    };
    // Each row must be refused by the key named in its start text. The missing image's line goes
    // on to quote the file name. The speed row also names a missing image, and the refusal names
    // hexPath.
    const Row rows[] = {
            {"missing image",
             {{"hexPath", filePath(QStringLiteral("gone.hex"))}},
             "flashkit: refused (hexPath): The flash image cannot be used. \u201c"},
            {"image larger than the flash",
             {{"hexPath", big}},
             "flashkit: refused (hexPath): The flash image cannot be used."},
            {"image into the bootloader",
             {{"hexPath", intoBoot}},
             "flashkit: refused (hexPath): The flash image reaches into the bootloader."},
            {"fuse through the bootloader",
             {{"lFuse", "ff"}},
             "flashkit: refused (lFuse): Fuses and lock bits cannot be written through a "
             "bootloader."},
            {"speed that is no number",
             {{"hexPath", filePath(QStringLiteral("gone.hex"))}, {"Programmer Speed", "fast"}},
             "flashkit: refused (hexPath)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Every row starts from the board's port, and the row's own values are added on top.
        QVariantMap values{{"AVR Serial Port", board.linkName()}};
        for (auto it = row.values.cbegin(); it != row.values.cend(); ++it)
            values.insert(it.key(), it.value());
        const QByteArray before = board.flash();
        StderrCapture capture;
        EXPECT_EQ(Batch::run(QStringLiteral("program"),
                             sessionFile(values),
                             QStringLiteral("/usr")),
                  Batch::alertExitStatus);
        const QString err = capture.text();
        EXPECT_TRUE(err.startsWith(QString::fromUtf8(row.start))) << err.toStdString();
        // Exactly one line, so the run ended at the check.
        EXPECT_EQ(err.count(u'\n'), 1) << err.toStdString();
        EXPECT_EQ(board.flash(), before);
    }

    // The wrong part: the failure line says which part the device is.
    StderrCapture capture;
    // Not a check before the run: avrdude starts and fails on the part it finds.
    const int status = Batch::run(QStringLiteral("hfuse"),
                                  sessionFile({{"AVR Serial Port", board.linkName()},
                                               {"avrDevice", "ATmega2560"}}),
                                  QStringLiteral("/usr"));
    // Only a non-zero status is required here, not alertExitStatus.
    EXPECT_NE(status, 0);
    // The last written line, taken as in the programming test.
    const QString last = capture.text().section(u'\n', -2, -2);
    EXPECT_TRUE(last.startsWith("Failed after")) << last.toStdString();
    // Parts that share the signature are named too.
    EXPECT_TRUE(last.contains("; the device is ATmega328P (-p m328p)")) << last.toStdString();
    // The failure line ends with the device's signature bytes, in upper-case hex.
    EXPECT_TRUE(last.endsWith(", signature 1E 95 0F")) << last.toStdString();
}
