// Argument assembly: the common head with its three alerts, the program and dump forms, the fuse
// byte conversions, and the private fuse-value file.
#include "fakeportregistry.h"
#include "recordingclient.h"
#include "recordingpause.h"

#include "model/catalogues.h"
#include "model/sessionsettings.h"
#include "tool/arguments.h"
#include "tool/fusefile.h"
#include "tool/operations.h"
#include "tool/runner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

namespace {

int programmerIndex(const char *title)
{
    // Resolves a part title against the part catalogue alone; the tests assert or rely on the
    // result being a real row before using it.
    return Catalogues::indexOfTitle(Catalogues::programmer(), QString::fromLatin1(title));
}

int partIndex(const char *title)
{
    return Catalogues::indexOfTitle(Catalogues::part(), QString::fromLatin1(title));
}

// The board the menus' rows at these indices choose, on the one listed port at path.
Board listedPort(int programmer, int part, const QString &path)
{
    Board board;
    // The programmer identifier is looked up across the built-in rows and the presets together, so
    // an index past the built-in rows can still name a programmer; value_or turns an index with no
    // identifier (separator, out of range, -1) into an empty string.
    board.programmer = Catalogues::identifierAt(Catalogues::programmer(),
                                                Catalogues::programmerPresets(),
                                                programmer)
                               .value_or(QString());
    board.part = Catalogues::identifierAt(Catalogues::part(), part).value_or(QString());
    // Builds the port menu from the single path; callers then overwrite port.index to choose the
    // listed port, "(Dynamic)" or nothing.
    board.port = SerialPortChoice::only(path);
    return board;
}

// The exact informative text of the time-out refusal; it is compared character for character, so
// any change to the wording in the argument code must be copied here.
const QString timeoutInfo = QStringLiteral(
        "\nNo serial port became active.\n\nPlease try again:\n\n(1) Press the reset button on the "
        "Arduino board and keep it it pressed down.\n\n(2) Click on the Upload button.\n\n(3) "
        "After "
        "clicking on Upload, release the reset button on the Arduino.\n");

QVariantMap dictionaryWith(const QVariantMap &values)
{
    // Starts from the session defaults so every key the code reads is present, then overlays the
    // row's values; insert replaces an existing key, so the row's value always wins.
    QVariantMap dictionary = SessionSettings::defaults();
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        dictionary.insert(it.key(), it.value());
    return dictionary;
}

} // namespace

// Each row either yields the exact common head or is refused, and a refusal carries exactly one
// alert whose message, informative text and field all match.
TEST(SetupArguments, CommonHeadOrRefusal)
{
    struct Row
    {
        const char *name;
        int programmer;
        int part;
        int portIndex;        // into a menu of one listed port and "(Dynamic)"
        QStringList expected; // empty: refused
        QList<Refusal> alerts;
    };
    // Titles are resolved at run time so the rows follow the catalogue's order; both indices are
    // asserted non-negative before the loop uses them.
    const int leonardo = programmerIndex("Arduino Leonardo");
    const int m32u4 = partIndex("ATmega32U4");
    const Refusal programmerAlert{
            QStringLiteral("Programmer not selected."),
            QStringLiteral("Please select the programmer from the Programmer popup menu in the "
                           "Programmer tab."),
            QStringLiteral("programmer")};
    const Refusal partAlert{
            QStringLiteral("AVR device not selected."),
            QStringLiteral("Please select the device from the AVR Device popup menu in the Device "
                           "tab."),
            QStringLiteral("avrDevice")};
    const Refusal
            portAlert{QStringLiteral("Serial Port not selected."),
                      QStringLiteral(
                              "Please select the serial port in the Serial Port popup menu in the "
                              "Port tab."),
                      QStringLiteral("AVR Serial Port")};
    const Refusal timeoutAlert{QStringLiteral("Port search timed out."),
                               timeoutInfo,
                               QStringLiteral("AVR Serial Port")};
    // The only accepted row uses a port path with a space and a percent sign, which must come back
    // unchanged as the single argument after "-P". The refused rows show the order of the checks:
    // programmer first, then part, then port, since with several faults only the first alert
    // appears.
    const Row rows[] = {
            {"Leonardo with ATmega32U4 on a listed port",
             leonardo,
             m32u4,
             0,
             {"-c", "avr109", "-p", "m32u4", "-P", "/dev/tty ACM%0"},
             {}},
            {"programmer on a separator", 4, m32u4, 0, {}, {programmerAlert}},
            {"programmer past the last row", 46, m32u4, 0, {}, {programmerAlert}},
            {"programmer and part unselected: only the programmer alert",
             -1,
             -1,
             -1,
             {},
             {programmerAlert}},
            {"part unselected", leonardo, -1, 0, {}, {partAlert}},
            {"part on a separator", leonardo, 19, 0, {}, {partAlert}},
            {"no port: only the not-selected alert", leonardo, m32u4, -1, {}, {portAlert}},
            {"(Dynamic) and no new port: only the time-out alert",
             leonardo,
             m32u4,
             1,
             {},
             {timeoutAlert}},
    };
    ASSERT_GE(leonardo, 0);
    ASSERT_GE(m32u4, 0);
    // The loop builds a fresh registry and pause for each row so nothing recorded carries over
    // between rows.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FakePortRegistry registry;
        // The registry lists one port that stays the same throughout, so choosing "(Dynamic)"
        // never sees a new port appear and ends in the time-out refusal.
        registry.setPorts({{QStringLiteral("ttyS0"), QStringLiteral("/dev/ttyS0")}});
        RecordingPause pause;
        Board selection = listedPort(row.programmer, row.part, QStringLiteral("/dev/tty ACM%0"));
        // Overrides the index listedPort chose: 0 is the listed port, 1 is "(Dynamic)", -1 is no
        // choice at all.
        selection.port.index = row.portIndex;

        const Refusable<QStringList> arguments = Arguments::setupArguments(selection,
                                                                           registry,
                                                                           pause,
                                                                           {});
        if (row.expected.isEmpty()) {
            EXPECT_FALSE(arguments.has_value());
        } else {
            // value_or with "<refused>" makes an unexpected refusal print as a readable mismatch
            // instead of an empty list.
            EXPECT_EQ(arguments.value_or(QStringList{QStringLiteral("<refused>")}), row.expected);
        }
        QList<Refusal> alerts;
        // refusal() is null when the arguments hold a value, so a successful row leaves alerts
        // empty and must expect none.
        if (const Refusal *refusal = arguments.refusal())
            alerts.append(*refusal);
        ASSERT_EQ(alerts.size(), row.alerts.size());
        for (qsizetype i = 0; i < alerts.size(); ++i) {
            EXPECT_EQ(alerts.at(i).message, row.alerts.at(i).message);
            EXPECT_EQ(alerts.at(i).informative, row.alerts.at(i).informative);
            EXPECT_EQ(alerts.at(i).field, row.alerts.at(i).field);
        }
    }
}

// The expected value comes from sscanf on the same text: its conversion keeps the low 8 bits and
// counts as 0 when nothing converts. For example "1ff" scans as 0x1ff and gives 0xff, "12g4" stops
// at 'g' and gives 0x12, and "xyz" converts nothing and gives 0.
TEST(Hex, ReadsAsAPercentXScanDoes)
{
    // Compared with the C library's own "%x" conversion, low 8 bits.
    const char *texts[] = {"D9",        "d9",   "0xd9",
                           "0XD9",      "  d9", "\t0xD9",
                           "1ff",       "xyz",  "0x",
                           "0xg",       "",     "12g4",
                           "-1",        "+d9",  "ff ",
                           "123456789", "0",    "00d9",
                           "0x0x5",     " \n7", "fffffffffffffffffffff"};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        unsigned value = 0;
        const int converted = std::sscanf(text, "%x", &value);
        // converted is 1 only when sscanf read at least one hex digit; any other return, including
        // EOF for "", maps to 0.
        const std::uint8_t expected = converted == 1 ? static_cast<std::uint8_t>(value & 0xff) : 0;
        EXPECT_EQ(Arguments::hex(QString::fromLatin1(text)), expected);
    }
}

// parseByte is stricter than hex: it allows surrounding blanks and one optional 0x or 0X prefix,
// then needs one or more hex digits whose value fits in a byte. Leading zeros are fine ("00ff" is
// 0xff), but "1ff" and "100" exceed 0xff, and signs, inner blanks, trailing text, a second prefix,
// a no-break space and a fullwidth letter are all refused.
TEST(ParseByte, AcceptsOnlyOneHexadecimalByte)
{
    struct Row
    {
        const char *text;
        int expected; // -1: refused
    };
    const Row rows[] = {
            {"D9", 0xd9},
            {"d9", 0xd9},
            {"0xd9", 0xd9},
            {"0XD9", 0xd9},
            {"  d9  ", 0xd9},
            {"\t0xD9\n", 0xd9},
            {"0", 0x00},
            {"0x0", 0x00},
            {"00ff", 0xff},
            {"F", 0x0f},
            {"", -1},
            {"   ", -1},
            {"0x", -1},
            {"xyz", -1},
            {"1ff", -1},
            {"0x1ff", -1},
            {"100", -1},
            {"d 9", -1},
            {"-1", -1},
            {"+d9", -1},
            {"d9h", -1},
            {"0xd9 x", -1},
            {"0x0xd9", -1},
            {"\u00a0d9", -1},
            {"\uff44"
             "9",
             -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        const std::optional<std::uint8_t> byte = Arguments::parseByte(QString::fromUtf8(row.text));
        if (row.expected < 0) {
            // Streams the accepted value so a row that should have been refused shows what it
            // parsed to.
            EXPECT_FALSE(byte.has_value()) << int(byte.value_or(0));
        } else {
            ASSERT_TRUE(byte.has_value());
            EXPECT_EQ(*byte, row.expected);
        }
    }
}

// The seven keys always come out in one fixed order (flash, eeprom, fuse, efuse, hfuse, lfuse,
// lock), whatever order the dictionary holds them in. Fuse and lock bytes are written as 0x plus
// two lower-case digits with ":m", so "5" becomes 0x05. A path without ':' stays bare, while one
// holding ':' gets ":a" appended. A lone "-" is refused, but "-:i" is accepted because it becomes
// "-:i:a".
TEST(ProgramArguments, FormsInOrderFromTheDictionary)
{
    struct Row
    {
        const char *name;
        QVariantMap values;
        QStringList expected;
    };
    const Row rows[] = {
            {"all seven empty", {}, {}},
            {"fuse written as D9", {{"fuse", "D9"}}, {"-U", "fuse:w:0xd9:m"}},
            {"fuse written as d9", {{"fuse", "d9"}}, {"-U", "fuse:w:0xd9:m"}},
            {"fuse written as 0xd9", {{"fuse", "0xd9"}}, {"-U", "fuse:w:0xd9:m"}},
            {"fuse written as 0XD9 with blanks", {{"fuse", "  0XD9 "}}, {"-U", "fuse:w:0xd9:m"}},
            {"only the high fuse and the lock",
             {{"hFuse", "de"}, {"lock", "3F"}},
             {"-U", "hfuse:w:0xde:m", "-U", "lock:w:0x3f:m"}},
            {"all seven, in the fixed order",
             {{"lock", "cf"},
              {"lFuse", "ff"},
              {"hFuse", "da"},
              {"eFuse", "5"},
              {"fuse", "0"},
              {"eepromPath", "/data/e.hex"},
              {"hexPath", "/data/f.hex"}},
             {"-U",
              "flash:w:/data/f.hex",
              "-U",
              "eeprom:w:/data/e.hex",
              "-U",
              "fuse:w:0x00:m",
              "-U",
              "efuse:w:0x05:m",
              "-U",
              "hfuse:w:0xda:m",
              "-U",
              "lfuse:w:0xff:m",
              "-U",
              "lock:w:0xcf:m"}},
            {"paths with blanks and percent signs pass as one argument each",
             {{"hexPath", "/home/me/My Sketch %d/a b.hex"}, {"eepromPath", "/tmp/100% sure.eep"}},
             {"-U", "flash:w:/home/me/My Sketch %d/a b.hex", "-U", "eeprom:w:/tmp/100% sure.eep"}},
            {"a value of the wrong kind counts as empty",
             {{"hexPath", qint64(7)}, {"hFuse", true}, {"lock", QVariantList{}}},
             {}},
            // avrdude would take the tail after the last ':' as a format letter.
            {"a path holding ':' gets an explicit format, so all of it is the file name",
             {{"hexPath", "/x/fw:i"}, {"eepromPath", "a:b.eep"}},
             {"-U", "flash:w:/x/fw:i:a", "-U", "eeprom:w:a:b.eep:a"}},
            {"a path ending in :m stays a path",
             {{"hexPath", "/x/0xff:m"}},
             {"-U", "flash:w:/x/0xff:m:a"}},
            {"a lone '-' is standard input to avrdude: refused", {{"hexPath", "-"}}, {"<refused>"}},
            {"'-' for the EEPROM image is refused too",
             {{"hexPath", "/x/f.hex"}, {"eepromPath", "-"}},
             {"<refused>"}},
            {"'-:i' names a file once the format is explicit",
             {{"hexPath", "-:i"}},
             {"-U", "flash:w:-:i:a"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Refusable<QStringList> arguments = Arguments::programArguments(
                dictionaryWith(row.values));
        // On refusal value_or yields the "<refused>" list, which the refusing rows use as their
        // expected value.
        EXPECT_EQ(arguments.value_or(QStringList{QStringLiteral("<refused>")}), row.expected);
        // A refusal must appear exactly when the row expects "<refused>", never alongside a value.
        EXPECT_EQ(arguments.refusal() != nullptr, row.expected == QStringList{"<refused>"});
        // A refusal names the field at fault: the one that holds the "-".
        if (const Refusal *refusal = arguments.refusal()) {
            // The refusal's field must be a dictionary key whose string value is "-", so the user
            // is pointed at the image path that caused it.
            EXPECT_EQ(SessionSettings::stringValue(dictionaryWith(row.values), refusal->field),
                      QStringLiteral("-"));
        }
    }
}

// An upload whose fuse or lock text is not one byte must be refused with the key's own message,
// and an informative text quoting the text and the field's display name. The refusal's field is
// the dictionary key, which differs from the display name in the message.
TEST(ProgramArguments, TextThatIsNotOneByteIsRefusedBeforeAnything)
{
    struct Row
    {
        const char *key;
        const char *text;
        const char *message;
        const char *field;
    };
    const Row rows[] = {
            {"fuse", "xyz", "Invalid fuse value.", "Fuse"},
            {"eFuse", "0x", "Invalid extended fuse value.", "Extended Fuse"},
            {"hFuse", "1ff", "Invalid high fuse value.", "High Fuse"},
            {"lFuse", "   ", "Invalid low fuse value.", "Low Fuse"},
            {"lock", "d 9", "Invalid lock value.", "Lock"},
            {"lock", "-1", "Invalid lock value.", "Lock"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.key) + " = \"" + row.text + "\"");
        // A session that would otherwise run: programmer, part and "(Dynamic)" chosen, so a
        // refusal that came too late would show up as a port search or a run.
        FakePortRegistry registry;
        RecordingPause pause;
        // The runner wraps a recording client, and the operations share that runner, the registry
        // and the pause, so the counts checked afterwards show whether anything was started.
        auto client = std::make_shared<RecordingClient>();
        Runner runner(client);
        ChipOperations operations(runner, registry, pause);
        Board selection = listedPort(programmerIndex("Arduino UNO"),
                                     partIndex("ATmega328P"),
                                     QStringLiteral("/dev/ttyACM0"));
        // "(Dynamic)" would start a port search, so a zero call count on the registry proves the
        // fuse check came before it.
        selection.port.index = 1; // "(Dynamic)"
        // A valid hexPath and high fuse sit beside the bad key; for the hFuse row the bad text
        // replaces "de", since the later entry wins.
        const QVariantMap dictionary = dictionaryWith(
                {{"hexPath", "/data/f.hex"}, {"hFuse", "de"}, {row.key, row.text}});

        const ChipOperations::Started started = operations.upload(selection,
                                                                  dictionary,
                                                                  QStringLiteral(STANDIN_TOOL));
        EXPECT_FALSE(started.has_value());
        ASSERT_NE(started.refusal(), nullptr);
        EXPECT_EQ(started.refusal()->message, QString::fromLatin1(row.message));
        EXPECT_EQ(started.refusal()->informative,
                  QStringLiteral(
                          "The text \u201c%1\u201d in the %2 field is not a hexadecimal byte "
                          "(00 to FF). Nothing was written to the chip.")
                          .arg(QString::fromLatin1(row.text), QString::fromLatin1(row.field)));
        EXPECT_EQ(started.refusal()->field, QString::fromLatin1(row.key));
        // Any registry call would mean the refusal came only after the port search began.
        EXPECT_EQ(registry.calls(), 0) << "no port search";
        // The client records every run event, so an empty list means not even the echoed command
        // line was sent.
        EXPECT_TRUE(client->events().isEmpty()) << "no run, not even the echo";
        EXPECT_EQ(runner.activeRuns(), 0);
    }
}

// dumpFolder expands only a leading "~" alone or "~/", leaves "~user" and inner tildes unchanged,
// and falls back to home for an empty or non-string value. dumpArguments reads flash and EEPROM in
// Intel hex (":i") after "-n", joining the folder and file name with a single "/", so "/" gives
// "/avrFlashFile.hex" and not a double slash.
TEST(DumpArguments, FolderAndFileNames)
{
    const QString home = QDir::homePath();
    struct Row
    {
        const char *name;
        QVariant folder;
        QString expectedFolder;
    };
    const Row rows[] = {
            {"default folder ~ is home", QStringLiteral("~"), home},
            {"~/sub expands",
             QStringLiteral("~/dumps/today"),
             home + QStringLiteral("/dumps/today")},
            {"blanks and percent signs pass unchanged",
             QStringLiteral("/tmp/My Dumps %s 100%"),
             QStringLiteral("/tmp/My Dumps %s 100%")},
            {"a tilde inside the path is not expanded",
             QStringLiteral("/tmp/a~b"),
             QStringLiteral("/tmp/a~b")},
            {"~ of an unknown user stays",
             QStringLiteral("~nosuchuser-flashkit/x"),
             QStringLiteral("~nosuchuser-flashkit/x")},
            {"empty folder means home", QString(), home},
            {"a folder of the wrong kind means home", qint64(3), home},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString folder = Arguments::dumpFolder(
                dictionaryWith({{"downloadFolder", row.folder}}));
        EXPECT_EQ(folder, row.expectedFolder);
    }

    EXPECT_EQ(Arguments::dumpArguments(QStringLiteral("/tmp/My Dumps %s")),
              (QStringList{"-n",
                           "-U",
                           "flash:r:/tmp/My Dumps %s/avrFlashFile.hex:i",
                           "-U",
                           "eeprom:r:/tmp/My Dumps %s/avrEepromFile.hex:i"}));
    // Index 2 is the flash read, after "-n" and the first "-U".
    EXPECT_EQ(Arguments::dumpArguments(QStringLiteral("/")).at(2),
              QStringLiteral("flash:r:/avrFlashFile.hex:i"));
    // A fuse read puts "-n" and "-v" first, then the extra arguments in the given order, then a
    // single read form into the given path.
    EXPECT_EQ(Arguments::fuseReadArguments(QStringLiteral("hfuse"),
                                           QStringLiteral("/p q/avrFuseValue"),
                                           {"-B", "8.68"}),
              (QStringList{"-n", "-v", "-B", "8.68", "-U", "hfuse:r:/p q/avrFuseValue:i"}));
}

// Each create yields its own path, neither of them the fixed shared name, and always a file called
// avrFuseValue. Its folder must be a real directory (lstat does not follow a symlink) with mode
// exactly 0700, owned by the current user, and destroying the object removes the folder even when
// a written file is inside.
TEST(FuseValueFile, PrivateFolderOfItsOwnRemovedAfterwards)
{
    std::unique_ptr<FuseValueFile> first = FuseValueFile::create();
    std::unique_ptr<FuseValueFile> second = FuseValueFile::create();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->path(), second->path());
    EXPECT_NE(first->path(), QStringLiteral("/tmp/avrFuseValue"));
    EXPECT_EQ(QFileInfo(first->path()).fileName(), QStringLiteral("avrFuseValue"));

    const QString folder = QFileInfo(first->path()).absolutePath();
    struct stat st
    {};
    ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The 07777 mask keeps the setuid, setgid and sticky bits, so any extra bit beyond owner rwx
    // fails the check.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());

    QFile file(first->path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(":01000000D926\n:00000001FF\n");
    file.close();
    // reset runs the destructor, which is what must remove the folder and its file.
    first.reset();
    EXPECT_FALSE(QFileInfo::exists(folder));
}

// read() reports Missing when no file exists, Value when the first line has at least eleven
// characters with hex digits of either case at positions 9 and 10, and Unreadable otherwise. For
// example ":0100000062" has "62" at 9 and 10 and reads as 0x62, while ":01000000F" has only ten
// characters. Later lines are never consulted, and a very long first line is still accepted.
TEST(FuseValueFile, ReadsTheByteOrSaysWhyNot)
{
    struct Row
    {
        const char *name;
        const char *content; // nullptr: no file
        FuseValueFile::Outcome outcome;
        int value;
    };
    using O = FuseValueFile::Outcome;
    const Row rows[] = {
            {"no file", nullptr, O::Missing, 0},
            {"upper-case digits", ":01000000D926\n:00000001FF\n", O::Value, 0xd9},
            {"lower-case digits", ":01000000d926\n", O::Value, 0xd9},
            {"exactly eleven characters, no newline", ":0100000062", O::Value, 0x62},
            {"empty file", "", O::Unreadable, 0},
            {"first line too short", ":01000000D\n", O::Unreadable, 0},
            {"ten characters", ":01000000F", O::Unreadable, 0},
            {"not hex digits at 9 and 10", ":01000000ZZ26\n", O::Unreadable, 0},
            {"only the first line counts", "garbage line here\n:01000000D926\n", O::Unreadable, 0},
            {"a long first line",
             ":01000000A5xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
             "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
             "xxxxxxxxxxxxxxxxxxxxxxx\n",
             O::Value,
             0xa5},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<FuseValueFile> fuseFile = FuseValueFile::create();
        ASSERT_TRUE(fuseFile);
        // A null content writes no file, giving Missing; an empty string creates an empty file,
        // which is Unreadable.
        if (row.content) {
            QFile file(fuseFile->path());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            // The QFile closes when it leaves this block, so the content is on disk before read()
            // opens it.
            file.write(row.content);
        }
        const FuseValueFile::Reading reading = fuseFile->read();
        EXPECT_EQ(reading.outcome, row.outcome);
        if (row.outcome == O::Value) {
            EXPECT_EQ(reading.value, row.value);
        }
    }
}

// A Value report gives the byte as 0x and two lower-case digits between blank lines, e.g. 0x05,
// and a Missing report says the device lacks that byte. The Unreadable wording is checked only
// loosely: it starts with a newline, names the byte, and uses neither of the other two phrasings.
TEST(FuseReport, ConsoleLines)
{
    EXPECT_EQ(ChipOperations::fuseReport(QStringLiteral("Fuse High Byte"),
                                         {FuseValueFile::Outcome::Value, 0xd9}),
              QStringLiteral("\nValue of Fuse High Byte is 0xd9\n\n"));
    EXPECT_EQ(ChipOperations::fuseReport(QStringLiteral("Fuse Low Byte"),
                                         {FuseValueFile::Outcome::Value, 0x05}),
              QStringLiteral("\nValue of Fuse Low Byte is 0x05\n\n"));
    EXPECT_EQ(ChipOperations::fuseReport(QStringLiteral("Fuse Extended Byte"),
                                         {FuseValueFile::Outcome::Missing, 0}),
              QStringLiteral("\nDevice does not have a Fuse Extended Byte\n\n"));
    const QString unreadable = ChipOperations::fuseReport(QStringLiteral("Fuse"),
                                                          {FuseValueFile::Outcome::Unreadable, 0});
    EXPECT_TRUE(unreadable.startsWith(QStringLiteral("\n")));
    EXPECT_TRUE(unreadable.contains(QStringLiteral("Fuse")));
    EXPECT_FALSE(unreadable.contains(QStringLiteral("Value of")));
    EXPECT_FALSE(unreadable.contains(QStringLiteral("does not have")));
}

// The everyday switches and the speed: each off by default, so the command line is as before.
TEST(ProgramArguments, EverydaySwitches)
{
    // Switch forms come before every -U form, with "-e" ahead of "-V". Verbosity adds one "-v" per
    // level capped at four, and a negative level adds none. Verify Only turns the flash and EEPROM
    // writes into verifies and drops the fuse forms, yet the fuse text is still checked. Combining
    // it with Chip Erase or No Verify is refused, naming that switch.
    struct Row
    {
        const char *name;
        QVariantMap values;
        QStringList expected; // empty with refusedField set: refused
        // Left empty, this means the row expects success; set, it is the field the refusal must
        // name.
        QString refusedField = {};
    };
    const QString hex = QStringLiteral("/tmp/s.hex");
    const Row rows[] = {
            {"all off", {{"hexPath", hex}}, {"-U", "flash:w:/tmp/s.hex"}},
            {"off stored as false",
             {{"hexPath", hex}, {"Chip Erase", false}},
             {"-U", "flash:w:/tmp/s.hex"}},
            {"erase and no verify",
             {{"hexPath", hex}, {"Chip Erase", true}, {"No Verify", true}},
             {"-e", "-V", "-U", "flash:w:/tmp/s.hex"}},
            {"verbosity twice", {{"Verbosity", qint64(2)}}, {"-v", "-v"}},
            {"verbosity beyond the limit", {{"Verbosity", qint64(99)}}, {"-v", "-v", "-v", "-v"}},
            {"negative verbosity", {{"Verbosity", qint64(-3)}}, {}},
            {"verify only: flash and EEPROM compared, fuses not written",
             {{"hexPath", hex},
              {"eepromPath", "/tmp/e.hex"},
              {"hFuse", "de"},
              {"Verify Only", true}},
             {"-U", "flash:v:/tmp/s.hex", "-U", "eeprom:v:/tmp/e.hex"}},
            {"verify only still checks the fuse text",
             {{"hFuse", "xyz"}, {"Verify Only", true}},
             {},
             "hFuse"},
            {"verify only with erase",
             {{"Verify Only", true}, {"Chip Erase", true}},
             {},
             "Chip Erase"},
            {"verify only with no verify",
             {{"Verify Only", true}, {"No Verify", true}},
             {},
             "No Verify"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Refusable<QStringList> arguments = Arguments::programArguments(
                dictionaryWith(row.values));
        if (!row.refusedField.isEmpty()) {
            ASSERT_FALSE(arguments);
            EXPECT_EQ(arguments.refusal()->field, row.refusedField);
            continue;
        }
        // gtest evaluates the streamed message only when the assertion fails, so refusal() is
        // never dereferenced on a successful result.
        ASSERT_TRUE(arguments) << arguments.refusal()->informative.toStdString();
        EXPECT_EQ(*arguments, row.expected);
    }
    // A dump takes only the verbosity.
    EXPECT_EQ(*Arguments::switchArguments(dictionaryWith(
                                                  {{"Chip Erase", true}, {"Verbosity", qint64(1)}}),
                                          false),
              QStringList{"-v"});
}

TEST(SetupArguments, ProgrammerSpeed)
{
    // One registry and pause serve every row, since a listed port needs no search.
    FakePortRegistry registry;
    RecordingPause pause;
    struct Row
    {
        const char *name;
        QString speed;
        // The single entry "refused" marks a row that must be refused; an empty tail means no "-b"
        // at all.
        QStringList tail; // after "-P" port; empty: refused
    };
    // Blank text leaves the speed to avrdude and adds no "-b". Surrounding blanks are trimmed,
    // e.g. " 19200 " gives "-b 19200". Text that is not a whole number, zero, a negative number, a
    // fraction or a number that is too large is refused with its own message and field.
    const Row rows[] = {
            {"empty: avrdude's default", "", {}},
            {"blank: avrdude's default", "  ", {}},
            {"a speed", "57600", {"-b", "57600"}},
            {"blanks around it", " 19200 ", {"-b", "19200"}},
            {"not a number", "fast", {"refused"}},
            {"zero", "0", {"refused"}},
            {"negative", "-9600", {"refused"}},
            {"too large", "99999999", {"refused"}},
            {"a fraction", "115200.5", {"refused"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Board selection = listedPort(programmerIndex("Arduino UNO"),
                                     partIndex("ATmega328P"),
                                     "/dev/ttyX");
        selection.speed = row.speed;
        const Refusable<QStringList> head = Arguments::setupArguments(selection,
                                                                      registry,
                                                                      pause,
                                                                      {});
        if (row.tail == QStringList{"refused"}) {
            ASSERT_FALSE(head);
            EXPECT_EQ(head.refusal()->message, "Invalid programmer speed.");
            EXPECT_EQ(head.refusal()->field, "Programmer Speed");
            continue;
        }
        ASSERT_TRUE(head);
        EXPECT_EQ(*head,
                  QStringList({"-c", "arduino", "-p", "m328p", "-P", "/dev/ttyX"}) + row.tail);
    }
    // A preset past the built-in rows names its programmer.
    Board preset = listedPort(Catalogues::indexOfTitle(Catalogues::programmer(),
                                                       Catalogues::programmerPresets(),
                                                       "Arduino Mega 2560"),
                              partIndex("ATmega2560"),
                              "/dev/ttyX");
    // With empty user text, runSpeed supplies the given number, which setupArguments then writes
    // as "-b 115200".
    preset.speed = Arguments::runSpeed(QString(), 115200);
    EXPECT_EQ(*Arguments::setupArguments(preset, registry, pause, {}),
              QStringList({"-c", "wiring", "-p", "m2560", "-P", "/dev/ttyX", "-b", "115200"}));
}
