// The production bench: its settings, serial numbers kept in the session file, the CSV log, and
// end to end with Debian's avrdude and emulated boards whose links appear and vanish in a watched
// folder, in process and as `flashkit --batch produce`.
#include "boardprocess.h"
#include "eventloopwait.h"
#include "fiforescue.h"
#include "smalldisk.h"

#include "app/batchproduce.h"
#include "app/productionbench.h"
#include "app/productionimage.h"
#include "app/productionlog.h"
#include "app/productionplan.h"
#include "model/plistfile.h"
#include "model/sessiondocument.h"
#include "serial/extraports.h"
#include "serial/linuxportwatch.h"
#include "serial/porteventgate.h"
#include "serial/portmonitor.h"
#include "serial/systemportregistry.h"
#include "tool/packagepath.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>
#include <set>
#include <vector>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/stat.h>

namespace {

// Tests that drive real programming check this flag first and skip when /usr/bin/avrdude is not
// there or cannot be run. It is worked out once, when the test program starts.
const bool haveAvrdude = QFileInfo(QStringLiteral("/usr/bin/avrdude")).isExecutable();
// The tool path PackagePath gives for the /usr prefix. It is passed to every
// ProductionBench::start, and the held-avrdude script in the two-board test execs it once the test
// lets it go.
const QString tool = PackagePath::toolPath(QStringLiteral("/usr"));

// ---------------------------------------------------------------------------------------------
// Settings

TEST(ProductionPlanTest, PortRuleMatchesByPatternUsbIdsOrAnything)
{
    // Details with both USB ids set, for the rules in vendor:product form. `none` carries no ids,
    // so no such rule can match it.
    PortDetails usb;
    usb.vendorId = QStringLiteral("2341");
    usb.productId = QStringLiteral("0043");
    const PortDetails none;
    // One row: the rule text, the port's name, its full path, its details and whether the rule
    // should match. `details` is a reference, which holds because `usb` and `none` outlive the
    // array.
    struct Case
    {
        const char *rule;
        const char *name;
        const char *path;
        const PortDetails &details;
        bool matches;
    };
    // The rows show how a rule is read. Empty and blank text match anything. Four hex digits, a
    // colon and four more compare the USB ids, so a port without ids fails. A pattern holding a
    // folder is matched against the full path, and one without a folder against the port's name.
    // "ttyACM*" matches the name ttyACM3 even though the path starts with /dev.
    const Case cases[] = {
            {"", "ttyACM0", "/dev/ttyACM0", none, true},
            {"   ", "ttyS0", "/dev/ttyS0", none, true},
            {"2341:0043", "ttyACM0", "/dev/ttyACM0", usb, true},
            {"2341:0043", "ttyACM0", "/dev/ttyACM0", none, false},
            {"2341:0042", "ttyACM0", "/dev/ttyACM0", usb, false},
            {"2341:0043", "ttyACM0", "/dev/ttyACM0", usb, true},
            {"ttyACM*", "ttyACM3", "/dev/ttyACM3", none, true},
            {"ttyACM*", "ttyUSB0", "/dev/ttyUSB0", none, false},
            {"/tmp/bench/ttyV*", "ttyV1", "/tmp/bench/ttyV1", none, true},
            {"/tmp/bench/ttyV*", "ttyV1", "/tmp/other/ttyV1", none, false},
            // '*' stays within a folder.
            {"/tmp/*", "ttyV1", "/tmp/bench/ttyV1", none, false},
            // Not four hex digits each: a pattern, which names no port here.
            {"2341:43", "ttyACM0", "/dev/ttyACM0", usb, false},
    };
    for (const Case &c : cases) {
        // Each row's text is parsed afresh, so a rule never carries state over from the row
        // before.
        const PortRule rule = PortRule::fromText(QString::fromLatin1(c.rule));
        // The name and the path are passed separately because a rule may look at either one,
        // depending on whether its pattern names a folder.
        EXPECT_EQ(rule.matches(QString::fromLatin1(c.name), QString::fromLatin1(c.path), c.details),
                  c.matches)
                << c.rule << " / " << c.path;
    }
    // The hex digits of a USB id are kept in lower case, so "ABCD" is stored as "abcd".
    EXPECT_EQ(PortRule::fromText(QStringLiteral("2341:ABCD")).productId, QStringLiteral("abcd"));
}

TEST(ProductionPlanTest, SerialNumberBytesInEitherOrder)
{
    // A width in bytes, the byte order, the number, and the bytes expected in memory.
    struct Case
    {
        int width;
        bool big;
        std::uint64_t number;
        QByteArray bytes;
    };
    // The rows show that bytes() writes exactly `width` bytes. Big-endian puts the most
    // significant byte first: 1000 is 0x03E8, giving 03 e8. Little-endian puts the least
    // significant byte first, so 1 in three bytes is 01 00 00, the unused high bytes left as
    // zeros.
    const Case cases[] = {
            {4, false, 0x01020304, QByteArray::fromHex("04030201")},
            {4, true, 0x01020304, QByteArray::fromHex("01020304")},
            {2, true, 1000, QByteArray::fromHex("03e8")},
            {1, false, 0xff, QByteArray::fromHex("ff")},
            {8, true, 0x0102030405060708ull, QByteArray::fromHex("0102030405060708")},
            {3, false, 0x000001, QByteArray::fromHex("010000")},
    };
    for (const Case &c : cases) {
        // A fresh plan for each row, so the width and order set here are the only settings that
        // differ from the defaults.
        SerialNumberPlan plan;
        plan.width = c.width;
        plan.bigEndian = c.big;
        EXPECT_EQ(plan.bytes(c.number).toHex(), c.bytes.toHex()) << c.width << c.big;
    }
    // Only the width is set. largest() is the top of what `width` bytes hold: 2^(8·2) − 1 = 0xFFFF
    // for two bytes.
    SerialNumberPlan two;
    two.width = 2;
    EXPECT_EQ(two.largest(), 0xffffu);
}

TEST(ProductionPlanTest, SerialNumbersOffUnlessTheSessionSaysSoAndBadValuesNamed)
{
    // An empty dictionary is still a valid plan. Serial numbers stay off and the port rule falls
    // back to Any.
    const Refusable<ProductionPlan> none = ProductionPlan::fromDictionary({});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->serial);
    EXPECT_EQ(none->ports.kind, PortRule::Kind::Any);

    // A complete, valid serial setup. Each entry in `bad` replaces exactly one of its keys.
    const QVariantMap on{{ProductionKeys::serialNumber, true},
                         {ProductionKeys::serialStart, 1000},
                         {ProductionKeys::serialStep, 7},
                         {ProductionKeys::serialWidth, 2},
                         {ProductionKeys::serialAddress, 16},
                         {ProductionKeys::serialByteOrder, QStringLiteral("big")}};
    const Refusable<ProductionPlan> plan = ProductionPlan::fromDictionary(on);
    ASSERT_TRUE(plan);
    ASSERT_TRUE(plan->serial);
    EXPECT_EQ(plan->serial->start, 1000u);
    EXPECT_EQ(plan->serial->step, 7u);
    EXPECT_EQ(plan->serial->width, 2);
    EXPECT_EQ(plan->serial->address, 16u);
    EXPECT_TRUE(plan->serial->bigEndian);
    // No memory was given, so the number goes to the EEPROM by default.
    EXPECT_EQ(plan->serial->memory, SerialNumberPlan::Memory::Eeprom);

    // One key and the value that should get the plan refused.
    struct Bad
    {
        QString key;
        QVariant value;
    };
    // Widths are accepted only from 1 to 8 bytes, and steps only when positive. The start must fit
    // in the width set in `on`: two bytes hold at most 65535, so 70000 is refused. Negative
    // numbers, unknown memory names and unknown byte orders are refused as well.
    const Bad bad[] = {
            {ProductionKeys::serialWidth, 0},
            {ProductionKeys::serialWidth, 9},
            {ProductionKeys::serialWidth, QStringLiteral("four")},
            {ProductionKeys::serialStep, 0},
            {ProductionKeys::serialStep, -1},
            {ProductionKeys::serialStart, 70000}, // more than two bytes hold
            {ProductionKeys::serialStart, -5},
            {ProductionKeys::serialMemory, QStringLiteral("lock")},
            {ProductionKeys::serialByteOrder, QStringLiteral("middle")},
            {ProductionKeys::serialAddress, -1},
            // Flash without a flash image to place the number in.
            {ProductionKeys::serialMemory, QStringLiteral("flash")},
    };
    for (const Bad &b : bad) {
        // Every row starts again from the valid dictionary, so each refusal comes from the one key
        // changed.
        QVariantMap dictionary = on;
        dictionary[b.key] = b.value;
        // fromDictionary stops at the first bad value and returns a refusal in place of a plan.
        const Refusable<ProductionPlan> refused = ProductionPlan::fromDictionary(dictionary);
        ASSERT_FALSE(refused) << b.key.toStdString() << b.value.toString().toStdString();
        // The refusal must name the key that was bad, so a window can point the user at that
        // field.
        EXPECT_EQ(refused.refusal()->field,
                  b.key == ProductionKeys::serialMemory ? ProductionKeys::serialMemory : b.key);
    }
}

TEST(ProductionPlanTest, NumbersInHexadecimalAndAStoredNextNumberThatNoLongerFits)
{
    // A stored value and what numberValue should read from it; nullopt means it is refused.
    struct Number
    {
        QVariant value;
        std::optional<qint64> read;
    };
    // Integers and decimal text are read as they are. Text may start with 0x or 0X in either case,
    // with surrounding spaces trimmed. A bare prefix, a sign after it, a second prefix, a non-hex
    // digit, more than 64 bits or a word all give nothing.
    const Number numbers[] = {
            {qint64(16), 16},
            {QStringLiteral("16"), 16},
            {QStringLiteral(" 0x1F0 "), 0x1f0},
            {QStringLiteral("0X10"), 16},
            {QStringLiteral("0x"), std::nullopt},
            {QStringLiteral("0x-1"), std::nullopt},
            {QStringLiteral("0x0x1"), std::nullopt},
            {QStringLiteral("0x1g"), std::nullopt},
            {QStringLiteral("0x10000000000000000"), std::nullopt}, // past 64 bits
            {QStringLiteral("ten"), std::nullopt},
    };
    // numberValue reads one key from a one-entry dictionary, so only the value's form decides the
    // result.
    for (const Number &n : numbers)
        EXPECT_EQ(ProductionPlan::numberValue({{ProductionKeys::serialAddress, n.value}},
                                              ProductionKeys::serialAddress),
                  n.read)
                << n.value.toString().toStdString();
    // A missing key reads as nothing, not as zero.
    EXPECT_FALSE(ProductionPlan::numberValue({}, ProductionKeys::serialAddress));

    // Width 1 keeps stored next numbers to 0–255. The address and start come as hex text, to check
    // that fromDictionary reads them through the same number reading.
    const QVariantMap on{{ProductionKeys::serialNumber, true},
                         {ProductionKeys::serialWidth, 1},
                         {ProductionKeys::serialAddress, QStringLiteral("0x20")},
                         {ProductionKeys::serialStart, QStringLiteral("0x10")}};
    const Refusable<ProductionPlan> plan = ProductionPlan::fromDictionary(on);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->serial->address, 0x20u);
    EXPECT_EQ(plan->serial->start, 0x10u);

    struct Next
    {
        QVariant value;
        bool accepted;
    };
    // 255 is the largest number one byte holds, written either in decimal or in hex. 256, a
    // negative number and a word are each refused.
    const Next nexts[] = {
            {255, true},
            {QStringLiteral("0xff"), true},
            {256, false}, // one byte holds no more
            {-1, false},
            {QStringLiteral("x"), false},
    };
    for (const Next &n : nexts) {
        QVariantMap dictionary = on;
        // A stored next number in the session is checked against the plan's width just as the
        // start is.
        dictionary[ProductionKeys::serialNext] = n.value;
        const Refusable<ProductionPlan> checked = ProductionPlan::fromDictionary(dictionary);
        EXPECT_EQ(bool(checked), n.accepted) << n.value.toString().toStdString();
        if (!checked) {
            // A bad next number is blamed on its own key, not on the start or the width.
            EXPECT_EQ(checked.refusal()->field, ProductionKeys::serialNext);
        }
    }
    // Serial numbers off: a stale next number stands in nobody's way.
    EXPECT_TRUE(ProductionPlan::fromDictionary({{ProductionKeys::serialNext, 1000000}}));

    // Defaults apart from the address. The bench session further down gives no width and still
    // writes four bytes, so the default width is four.
    SerialNumberPlan serial;
    serial.address = 1020;
    // At 1020 the four bytes take 1020–1023, the last four of a 1024-byte memory, so nothing is
    // refused. A size of −1 means the size is not known and nothing is checked.
    EXPECT_FALSE(serial.fitsIn(1024, QStringLiteral("ATmega328P")));
    EXPECT_FALSE(serial.fitsIn(-1, QStringLiteral("ATmega328P")));
    serial.address = 1021;
    // At 1021 the last byte would be 1024, one past the end. The refusal names the address key and
    // the memory's size in bytes.
    const std::optional<Refusal> past = serial.fitsIn(1024, QStringLiteral("ATmega328P"));
    ASSERT_TRUE(past);
    EXPECT_EQ(past->field, ProductionKeys::serialAddress);
    EXPECT_TRUE(past->informative.contains(QStringLiteral("1024 bytes")));
}

// ---------------------------------------------------------------------------------------------
// Serial numbers in the session file

TEST(SerialNumberStoreTest, EachTakeStoresTheNextNumberAndKeepsTheRestOfTheFile)
{
    QTemporaryDir dir;
    // A session file with a key the program does not know, to show that take() rewrites the file
    // without losing anything.
    const QString file = dir.filePath(QStringLiteral("board.flashkit"));
    const QVariantMap original{{QStringLiteral("programmer"), QStringLiteral("Arduino")},
                               {QStringLiteral("Unknown Key"), QStringLiteral("kept")},
                               {ProductionKeys::serialNumber, true}};
    ASSERT_TRUE(PlistFile::write(file, original));
    SerialNumberPlan plan;
    plan.start = 1000;
    plan.step = 7;
    std::vector<std::uint64_t> taken;
    // Each take() reads the next number stored in the file, or the plan's start when none is
    // stored. It returns that number and stores number + step in the file.
    for (int i = 0; i < 3; ++i) {
        const Refusable<SerialNumberStore::Taken> t = SerialNumberStore::take(file, plan);
        ASSERT_TRUE(t);
        taken.push_back(t->number);
        EXPECT_EQ(t->next, t->number + 7);
    }
    // 1000, 1000 + 7, 1000 + 14.
    EXPECT_EQ(taken, (std::vector<std::uint64_t>{1000, 1007, 1014}));
    const std::optional<QVariantMap> after = PlistFile::read(file);
    ASSERT_TRUE(after);
    // After three takes the file holds 1014 + 7 = 1021, ready for the next take.
    EXPECT_EQ(after->value(ProductionKeys::serialNext).toLongLong(), 1021);
    QVariantMap rest = *after;
    rest.remove(ProductionKeys::serialNext);
    // Apart from the new key, the file is exactly what was written, the unknown key included.
    EXPECT_EQ(rest, original);
}

TEST(SerialNumberStoreTest, ASaveOfAWindowOpenMeanwhileNeverTakesTheNumberBack)
{
    // A window has the session open while batch mode, another program, takes numbers from the
    // same file; then the window writes the session, by Save or by "Don't Save" at its end.
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("board.flashkit"));
    SerialNumberPlan plan;
    plan.start = 1000;
    plan.step = 7;
    // One way the window's copy of the session can disagree with the file.
    struct Case
    {
        const char *what;
        std::optional<qint64> windowHas; // the window's own "Serial Number Next"
        bool saveCurrent;                // Save; otherwise the saved dictionary is written
    };
    const Case cases[] = {
            {"Save, the window never saw a number", std::nullopt, true},
            {"Save, the window saw an older number", 1007, true},
            {"Don't Save, the file had an older number when opened", 1007, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The file as the window opens it. Where the row gives one, an older next number is
        // stored.
        QVariantMap original{{ProductionKeys::serialNumber, true}};
        if (c.windowHas)
            original.insert(ProductionKeys::serialNext, *c.windowHas);
        ASSERT_TRUE(PlistFile::write(file, original));
        // The window reads the file here, before any number is taken, so its copy is out of date
        // from then on.
        std::optional<SessionDocument> window = SessionDocument::open(file);
        ASSERT_TRUE(window);
        // An unsaved edit, so that Save has something of its own to write.
        window->dictionary().insert(QStringLiteral("programmer"), QStringLiteral("Arduino"));

        // Three numbers are taken behind the window's back, leaving the file's next number at last
        // + step.
        std::uint64_t last = 0;
        for (int i = 0; i < 3; ++i)
            last = SerialNumberStore::take(file, plan)->number;

        // Both kinds of write return no error here, and neither may put the window's older next
        // number back in the file.
        ASSERT_FALSE(c.saveCurrent ? window->save() : window->write(window->savedDictionary()));
        const Refusable<SerialNumberStore::Taken> next = SerialNumberStore::take(file, plan);
        ASSERT_TRUE(next);
        // The number after the write follows on from the last one handed out. If the window had
        // written back 1007, or no number at all, this number would repeat an earlier one.
        EXPECT_EQ(next->number, last + plan.step);
        if (c.saveCurrent) {
            // The window now shows the number the file holds, and has nothing left unsaved.
            EXPECT_EQ(window->dictionary().value(ProductionKeys::serialNext).toLongLong(),
                      qint64(last + plan.step));
            // The window's own edit is still saved alongside the number.
            EXPECT_EQ(PlistFile::read(file)->value(QStringLiteral("programmer")),
                      QStringLiteral("Arduino"));
        }
        // The file is removed so that the next row starts from its own contents.
        QFile::remove(file);
    }
}

TEST(SerialNumberStoreTest, NoNumberIsHandedOutTwiceWhenTheyRunOutOrTheFileCannotBeWritten)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("board.flashkit"));
    SerialNumberPlan plan;
    // One byte with start 250 and step 5: 250 and 255 fit, and 260 does not.
    plan.width = 1;
    plan.start = 250;
    plan.step = 5;
    // The file already holds 250 as the next number, so the takes start there.
    ASSERT_TRUE(PlistFile::write(file, {{ProductionKeys::serialNext, 250}}));
    EXPECT_EQ(SerialNumberStore::take(file, plan)->number, 250u);
    EXPECT_EQ(SerialNumberStore::take(file, plan)->number, 255u);
    // 260 does not fit in one byte: refused, and refused again.
    for (int i = 0; i < 2; ++i) {
        // 260 is past 255, so take() refuses it. The next number it stores stays at 260, so asking
        // again is refused again rather than wrapping around to a number already used.
        const Refusable<SerialNumberStore::Taken> none = SerialNumberStore::take(file, plan);
        ASSERT_FALSE(none);
        // The refusal names the stored next number as the field at fault.
        EXPECT_EQ(none.refusal()->field, ProductionKeys::serialNext);
    }

    // A stored value that is no number is not replaced by the start value.
    ASSERT_TRUE(PlistFile::write(file, {{ProductionKeys::serialNext, QStringLiteral("x")}}));
    // A stored value that is not a number is refused, not replaced by the start.
    EXPECT_FALSE(SerialNumberStore::take(file, plan));

    // A folder that cannot take the file's new version: refused, the file as it was.
    if (::geteuid() != 0) {
        // The file holds 3 before the folder is made read-only.
        ASSERT_TRUE(PlistFile::write(file, {{ProductionKeys::serialNext, 3}}));
        // Mode 0500 lets the test read and enter the folder but not add files to it, so take()
        // cannot write the file's new version there.
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0500), 0);
        // Root ignores folder permissions, which is why this part is skipped for root.
        EXPECT_FALSE(SerialNumberStore::take(file, plan));
        ::chmod(QFile::encodeName(dir.path()).constData(), 0700);
        // A refused take leaves the stored number as it was, so no number is lost or handed out.
        EXPECT_EQ(PlistFile::read(file)->value(ProductionKeys::serialNext).toLongLong(), 3);
    }
    // A session file that does not exist is refused rather than created.
    EXPECT_FALSE(SerialNumberStore::take(dir.filePath(QStringLiteral("missing.flashkit")), plan));
}

// The reason a number cannot be taken is the real one: another program that holds the lock, or a
// lock file that cannot be made on a full disk.
TEST(SerialNumberStoreTest, ALockHeldByAnotherProgramIsSaidToBeHeld)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("board.flashkit"));
    ASSERT_TRUE(PlistFile::write(file, {{ProductionKeys::serialNext, 7}}));
    // The lock take() uses is the session's name plus ".lock". Holding it here from outside stands
    // in for another program.
    QLockFile held(file + QStringLiteral(".lock"));
    ASSERT_TRUE(held.tryLock());
    // A default plan is enough, since take() is refused before it reads the file.
    const Refusable<SerialNumberStore::Taken> taken = SerialNumberStore::take(file,
                                                                              SerialNumberPlan{});
    ASSERT_FALSE(taken);
    // The refusal says the lock is held, in a full sentence with the lock's path in curly quotes.
    EXPECT_EQ(taken.refusal()->informative,
              QStringLiteral("Another program holds the lock \u201c%1.lock\u201d.").arg(file));
    // The refused take left the stored number at 7.
    EXPECT_EQ(PlistFile::read(file)->value(ProductionKeys::serialNext).toLongLong(), 7);
}

TEST(SerialNumberStoreTest, AFullDiskIsSaidToBeFull)
{
    // SmallDisk stands for a small file system of the given size, "8k". Where it cannot be set up,
    // the test is skipped.
    SmallDisk disk("8k");
    if (!disk.ok())
        GTEST_SKIP() << "a small file system cannot be mounted here (needs root)";
    const QString file = disk.filePath(QStringLiteral("board.flashkit"));
    ASSERT_TRUE(PlistFile::write(file, {{ProductionKeys::serialNext, 7}}));
    // The session file is written first, so only the lock file has no room to be made.
    ASSERT_TRUE(disk.fill());
    const Refusable<SerialNumberStore::Taken> taken = SerialNumberStore::take(file,
                                                                              SerialNumberPlan{});
    ASSERT_FALSE(taken);
    // The lock could not be made, and the refusal carries the system's own text for ENOSPC, not a
    // claim that the lock is held.
    EXPECT_EQ(taken.refusal()->informative,
              QStringLiteral("The lock \u201c%1.lock\u201d could not be made: %2.")
                      .arg(file, QString::fromLocal8Bit(std::strerror(ENOSPC))));
    EXPECT_EQ(taken.refusal()->field, ProductionKeys::serialNext);
    EXPECT_EQ(PlistFile::read(file)->value(ProductionKeys::serialNext).toLongLong(), 7);
    // A lock file that could not be made is not left behind half made.
    EXPECT_FALSE(QFileInfo::exists(file + QStringLiteral(".lock")));
}

// ---------------------------------------------------------------------------------------------
// The image that carries the number, and the log

TEST(MemoryImageTest, ReadsPlacesAndWritesIntelHexAcrossSegments)
{
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.hex"));
    // Forty bytes of a fixed pattern (0, 3, 6, …) at address 0.
    QByteArray data(40, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 3);
    // 40 bytes ending past the first 64 KiB.
    ASSERT_TRUE(IntelHex::write(in, data, 0));
    // size() counts the bytes the image holds, not the span from the lowest to the highest
    // address.
    Refusable<MemoryImage> image = MemoryImage::readIntelHex(in);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), 40u);
    // Four bytes at 0x1FFFE–0x20001 cross the boundary at 0x20000. The written file therefore
    // needs a second extended linear address record partway through these bytes.
    image->place(0x1fffe, QByteArray::fromHex("a1b2c3d4"));
    // Two bytes inside the data read from the file replace the bytes at 4 and 5.
    image->place(4, QByteArray::fromHex("eeff"));
    const QString out = dir.filePath(QStringLiteral("out.hex"));
    QString error;
    ASSERT_TRUE(image->writeIntelHex(out, &error)) << error.toStdString();
    // Reading 0x20002 bytes covers everything up to 0x20001, the last byte placed.
    const QByteArray back = IntelHex::read(out, 0x20002);
    ASSERT_EQ(back.size(), 0x20002);
    QByteArray expected = data;
    expected[4] = char(0xee);
    expected[5] = char(0xff);
    EXPECT_EQ(back.left(40).toHex(), expected.toHex());
    // The gap after the 40 bytes reads back as 0xFF, so nothing was written there.
    EXPECT_EQ(back.mid(40, 16), QByteArray(16, char(0xff)));
    EXPECT_EQ(back.mid(0x1fffe, 4).toHex(), QByteArray("a1b2c3d4"));
    // Never over an existing file.
    EXPECT_FALSE(image->writeIntelHex(out, &error));

    const QString broken = dir.filePath(QStringLiteral("broken.hex"));
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(":0400000001020304F2\n:0400000001020304F1\n");
    file.close();
    const Refusable<MemoryImage> refused = MemoryImage::readIntelHex(broken);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.refusal()->informative.contains(QStringLiteral("line 2")));
}

// One Intel hex record as text.
QByteArray hexRecord(int type, int address, const QByteArray &data)
{
    // The fields of a record before its checksum: byte count, 16-bit address high byte first,
    // record type, then the data.
    QByteArray bytes;
    bytes.append(char(data.size()));
    bytes.append(char(address >> 8));
    bytes.append(char(address & 0xff));
    bytes.append(char(type));
    bytes.append(data);
    unsigned sum = 0;
    // The checksum is the two's complement of the low byte of the sum. For the end record
    // ":00000001FF" the sum is 1, so the checksum is 0x100 − 1 = 0xFF.
    for (const char c : std::as_const(bytes))
        sum += quint8(c);
    bytes.append(char((0x100 - (sum & 0xff)) & 0xff));
    // Intel hex text is a colon, upper-case hex digits and a line end.
    return ':' + bytes.toHex().toUpper() + '\n';
}

bool writeFile(const QString &path, const QByteArray &text)
{
    QFile file(path);
    // This is true only when the file opened and every byte was written.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

// An image as a compiler writes one: 16 bytes a record from address `from` on, with an extended
// linear address record at the start and at every 64 KiB.
QByteArray largeHexText(int bytes, int from = 0)
{
    QByteArray text;
    // Each 16-byte record is 21 bytes, 42 hex digits, plus the colon and the line end: 44
    // characters. The 64 leave room for the address and end records.
    text.reserve(qsizetype(bytes) / 16 * 44 + 64);
    for (int address = from; address < from + bytes; address += 16) {
        // The record's data is the upper 16 bits of the address as two bytes. For 0x10000 that is
        // 1, written "0001" and then turned into bytes 00 01.
        if (address % 0x10000 == 0 || address == from)
            text += hexRecord(4,
                              0,
                              QByteArray::fromHex(QByteArray::number(address >> 16, 16)
                                                          .rightJustified(4, '0')));
        QByteArray data(16, Qt::Uninitialized);
        for (int i = 0; i < 16; ++i)
            data[i] = char((address + i) * 7);
        // Only the low 16 bits go in the data record. The upper bits come from the extended
        // address record before it.
        text += hexRecord(0, address & 0xffff, data);
    }
    return text + ":00000001FF\n";
}

using Range = MemoryImage::Range;

// Records out of order, overlapping and across two 64 KiB segments, to show that reading builds
// runs by address and not in file order.
TEST(MemoryImageTest, RecordsInAnyOrderMakeRunsAndTheLaterRecordWins)
{
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("unordered.hex"));
    ASSERT_TRUE(
            writeFile(in,
                      hexRecord(0, 0x10, QByteArray::fromHex("10111213"))
                              + hexRecord(0,
                                          0x00,
                                          QByteArray::fromHex("000102030405060708090A0B0C0D0E0F"))
                              + hexRecord(0, 0x12, QByteArray::fromHex("AABB"))
                              + hexRecord(0, 0x100, QByteArray::fromHex("55"))
                              // Backwards, one byte a record.
                              + hexRecord(0, 0x203, QByteArray::fromHex("03"))
                              + hexRecord(0, 0x202, QByteArray::fromHex("02"))
                              + hexRecord(0, 0x201, QByteArray::fromHex("01"))
                              + hexRecord(0, 0x200, QByteArray::fromHex("00"))
                              // The second 64 KiB, then the first again.
                              + hexRecord(4, 0, QByteArray::fromHex("0001"))
                              + hexRecord(0, 0xfffe, QByteArray::fromHex("EE"))
                              + hexRecord(4, 0, QByteArray::fromHex("0000"))
                              + hexRecord(0, 0x14, QByteArray::fromHex("14")) + ":00000001FF\n"));
    // A refusal's text is shown if reading fails, so a failing run says why.
    const Refusable<MemoryImage> image = MemoryImage::readIntelHex(in);
    ASSERT_TRUE(image) << image.refusal()->informative.toStdString();
    // 0x00–0x14 is 0x15 bytes, plus 0x100, plus 0x200–0x203, plus 0x1FFFE: 0x15 + 1 + 4 + 1.
    EXPECT_EQ(image->size(), 0x15u + 1 + 4 + 1);
    // Runs are half-open: {0, 0x15} holds 0x00–0x14. The byte at 0x14 was written only after the
    // switch back to segment 0, and it makes the first run 0x15 long.
    EXPECT_EQ(image->runsWithin({0, 0x20000}),
              (QList<Range>{{0, 0x15}, {0x100, 0x101}, {0x200, 0x204}, {0x1fffe, 0x1ffff}}));
    const struct
    {
        std::uint32_t address;
        // The byte expected at an address; nullopt where nothing was written.
        std::optional<std::uint8_t> byte;
    } bytes[] = {{0x00, 0x00},
                 {0x0f, 0x0f},
                 {0x10, 0x10},
                 {0x12, 0xaa},
                 {0x13, 0xbb},
                 {0x14, 0x14},
                 {0x15, std::nullopt},
                 {0xff, std::nullopt},
                 {0x100, 0x55},
                 {0x200, 0x00},
                 {0x203, 0x03},
                 {0x1fffe, 0xee},
                 {0xfffe, std::nullopt}};
    // 0x12 and 0x13 hold AA BB, written later than 12 13. 0xFFFE holds nothing because the EE byte
    // went to 0x1FFFE under segment 1.
    for (const auto &b : bytes)
        EXPECT_EQ(image->at(b.address), b.byte) << std::hex << b.address;

    // Written out and read back: the same bytes at the same addresses.
    const QString out = dir.filePath(QStringLiteral("out.hex"));
    QString error;
    ASSERT_TRUE(image->writeIntelHex(out, &error)) << error.toStdString();
    const Refusable<MemoryImage> back = MemoryImage::readIntelHex(out);
    ASSERT_TRUE(back);
    // The written file is compared by its own text and its runs, after a second read.
    EXPECT_EQ(back->toIntelHex(), image->toIntelHex());
    EXPECT_EQ(back->runsWithin({0, 0x20000}), image->runsWithin({0, 0x20000}));
}

TEST(MemoryImageTest, PlacedBytesJoinTheRunsTheyTouchAndACopyKeepsItsOwn)
{
    MemoryImage image;
    // Two runs: 0x10–0x13 and 0x20–0x23.
    image.place(0x10, QByteArray(4, '\x01'));
    image.place(0x20, QByteArray(4, '\x02'));
    // A copy taken before any of the steps. The end of the test checks that the steps did not
    // reach it.
    const MemoryImage before = image;
    // A place() call and every run expected after it, as half-open ranges.
    struct Step
    {
        const char *name;
        std::uint32_t address;
        QByteArray bytes;
        QList<Range> runs;
    };
    // place() merges runs that touch as well as ones that overlap. Two bytes at 0x14 meet the run
    // ending at 0x14, giving {0x10, 0x16}. Ten bytes at 0x16 end at 0x20, joining {0x10, 0x16} to
    // {0x20, 0x24}. Eight at 0x3C cover {0x3E, 0x41} and reach 0x44.
    const Step steps[] = {
            {"apart", 0x40, QByteArray("\x03", 1), {{0x10, 0x14}, {0x20, 0x24}, {0x40, 0x41}}},
            {"right after a run",
             0x14,
             QByteArray(2, '\x04'),
             {{0x10, 0x16}, {0x20, 0x24}, {0x40, 0x41}}},
            {"right before a run",
             0x3e,
             QByteArray(2, '\x05'),
             {{0x10, 0x16}, {0x20, 0x24}, {0x3e, 0x41}}},
            {"inside a run",
             0x11,
             QByteArray(2, '\x06'),
             {{0x10, 0x16}, {0x20, 0x24}, {0x3e, 0x41}}},
            {"bridging two runs", 0x16, QByteArray(10, '\x07'), {{0x10, 0x24}, {0x3e, 0x41}}},
            {"over a whole run and beyond",
             0x3c,
             QByteArray(8, '\x08'),
             {{0x10, 0x24}, {0x3c, 0x44}}},
    };
    // Each step builds on the image as the step before left it.
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        image.place(step.address, step.bytes);
        EXPECT_EQ(image.runsWithin({0, 0x100}), step.runs);
        // Each placed byte reads back as written, even inside an existing run.
        for (qsizetype i = 0; i < step.bytes.size(); ++i)
            EXPECT_EQ(image.at(step.address + std::uint32_t(i)), std::uint8_t(step.bytes.at(i)));
    }
    // Bytes outside every step keep their first value, and 0x11 keeps the later step's 0x06.
    EXPECT_EQ(image.at(0x10), 0x01);
    EXPECT_EQ(image.at(0x11), 0x06);
    EXPECT_EQ(image.at(0x23), 0x02);
    // The copy made before saw none of it.
    EXPECT_EQ(before.runsWithin({0, 0x100}), (QList<Range>{{0x10, 0x14}, {0x20, 0x24}}));
    // The copy still holds 0x01 at 0x11 and nothing at 0x14, so the copy and the image do not
    // share bytes.
    EXPECT_EQ(before.at(0x11), 0x01);
    EXPECT_EQ(before.at(0x14), std::nullopt);
    // Only the runs a range meets.
    EXPECT_EQ(image.runsWithin({0x24, 0x3c}), QList<Range>{});
    // Widening the range by one byte at each end meets both runs, which are returned whole, not
    // cut to the range.
    EXPECT_EQ(image.runsWithin({0x23, 0x3d}), (QList<Range>{{0x10, 0x24}, {0x3c, 0x44}}));
}

TEST(MemoryImageTest, AnImagePastTheAddressesOfIntelHexIsRefused)
{
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("wraps.hex"));
    // 16 bytes from 0xFFFFFFF8: the last 8 would wrap around to address 0.
    ASSERT_TRUE(writeFile(in,
                          hexRecord(4, 0, QByteArray::fromHex("FFFF"))
                                  + hexRecord(0, 0xfff8, QByteArray(16, '\x11'))
                                  + ":00000001FF\n"));
    // The whole file is refused, not cut off at the 4 GiB boundary.
    const Refusable<MemoryImage> image = MemoryImage::readIntelHex(in);
    ASSERT_FALSE(image);
    EXPECT_TRUE(image.refusal()->informative.contains(QStringLiteral("4 GiB")))
            << image.refusal()->informative.toStdString();
    // The refusal starts with the file's path, so the user knows which image is meant.
    EXPECT_TRUE(image.refusal()->informative.startsWith(in));
}

TEST(MemoryImageTest, AStopRequestEndsTheReading)
{
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("large.hex"));
    // 1 MiB of data is 65,536 records of 16 bytes.
    ASSERT_TRUE(writeFile(in, largeHexText(1024 * 1024)));
    int asked = 0;
    // The callback is asked whether to stop. Returning true at the first ask ends the reading
    // there.
    const Refusable<MemoryImage> stopped = MemoryImage::readIntelHex(in, [&asked] {
        ++asked;
        return true;
    });
    ASSERT_FALSE(stopped);
    // It was asked exactly once, so the reading stops at the first answer of true.
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(stopped.refusal()->informative.contains(QStringLiteral("stopped")))
            << stopped.refusal()->informative.toStdString();

    // Asked again and again while nobody stops it.
    asked = 0;
    // A callback that never asks to stop.
    const Refusable<MemoryImage> whole = MemoryImage::readIntelHex(in, [&asked] {
        ++asked;
        return false;
    });
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 1024u * 1024u);
    // More than 100 asks over 65,536 records: it is asked repeatedly all through the reading, not
    // only at the start.
    EXPECT_GT(asked, 100);
    // The 16-byte records follow on from each other, so the whole image is one run.
    EXPECT_EQ(whole->runsWithin({0, 0x200000}), (QList<Range>{{0, 1024 * 1024}}));
    // The byte at 0x12345 is 0x12345 · 7 cut to eight bits, as largeHexText wrote it.
    EXPECT_EQ(whole->at(0x12345), std::uint8_t(0x12345 * 7));
}

TEST(ProductionPlanTest, ASerialNumberStaysClearOfTheImageAndTheBootloader)
{
    // 700 bytes from 0, and four at 0x2C0.
    MemoryImage image;
    // 700 bytes take 0x000–0x2BB, since 699 is 0x2BB.
    image.place(0, QByteArray(700, '\x11'));
    // A second run at 0x2C0–0x2C3, with a four-byte gap after the first.
    image.place(0x2c0, QByteArray(4, '\x22'));
    const QString path = QStringLiteral("/work/sketch.hex");
    // One placement of the number, and the texts each refusal must contain. An empty list means
    // that check refuses nothing.
    struct Case
    {
        const char *name;
        SerialNumberPlan::Memory memory;
        std::uint32_t address;
        int width;
        // Said in the refusal; empty: none.
        QStringList image;
        QStringList bootloader;
    };
    using M = SerialNumberPlan::Memory;
    // Ranges are written inclusive with an en dash, in upper-case hex. A number at 0x2BA with
    // width 4 takes 0x2BA–0x2BD, overlapping the first run's last two bytes. A number at 0x2BB
    // with width 8 reaches 0x2C2, over both runs, and both are named. A number at 0x2BC starts
    // right after the image, and one at 0x2C4 right after the second run, so neither is refused.
    const Case cases[] = {
            {"over the reset vector", M::Flash, 0, 4, {"0x0\u20130x3", "0x0\u20130x2BB", path}, {}},
            {"across the image's end",
             M::Flash,
             0x2ba,
             4,
             {"0x2BA\u20130x2BD", "0x0\u20130x2BB"},
             {}},
            {"over two runs", M::Flash, 0x2bb, 8, {"0x0\u20130x2BB, 0x2C0\u20130x2C3"}, {}},
            {"one byte", M::Eeprom, 0x2c3, 1, {"EEPROM bytes 0x2C3,", "0x2C0\u20130x2C3"}, {}},
            {"right after the image", M::Flash, 0x2bc, 4, {}, {}},
            {"in a gap", M::Flash, 0x2c4, 4, {}, {}},
            {"just below the bootloader", M::Flash, 0x7dfc, 4, {}, {}},
            {"into the bootloader",
             M::Flash,
             0x7dfe,
             4,
             {},
             {"0x7DFE\u20130x7E01",
              "0x7E00\u20130x7FFF",
              "512",
              "ATmega328P",
              "arduino",
              "below 0x7E00"}},
            {"in the EEPROM where flash holds the bootloader", M::Eeprom, 0x7e00, 4, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SerialNumberPlan plan;
        plan.memory = c.memory;
        plan.address = c.address;
        plan.width = c.width;
        // clearOfImage compares the bytes the number takes with whatever image it is given. The
        // memory only changes the wording, as "EEPROM bytes" shows in the one-byte row.
        const std::optional<Refusal> overImage = plan.clearOfImage(image, path);
        EXPECT_EQ(overImage.has_value(), !c.image.isEmpty());
        for (const QString &text : c.image)
            EXPECT_TRUE(overImage && overImage->informative.contains(text))
                    << (overImage ? overImage->informative.toStdString() : "none");
        if (overImage) {
            // An overlap is blamed on the address, the setting the user would change.
            EXPECT_EQ(overImage->field, ProductionKeys::serialAddress);
        }
        // With 32768 bytes of flash and a 512-byte bootloader, the bootloader takes 0x7E00–0x7FFF.
        // A number at 0x7DFE takes 0x7DFE–0x7E01 and is refused, while 0x7DFC–0x7DFF just fits. An
        // EEPROM address is never checked against it.
        const std::optional<Refusal> overBootloader
                = plan.clearOfBootloader(32768,
                                         512,
                                         QStringLiteral("ATmega328P"),
                                         QStringLiteral("arduino"));
        // The refusal names the range, the bootloader's size, the chip and the programmer given,
        // and says where the number must go instead ("below 0x7E00").
        EXPECT_EQ(overBootloader.has_value(), !c.bootloader.isEmpty());
        for (const QString &text : c.bootloader)
            EXPECT_TRUE(overBootloader && overBootloader->informative.contains(text))
                    << (overBootloader ? overBootloader->informative.toStdString() : "none");
    }
    // Nothing to keep clear of: no image, no bootloader, or sizes not known.
    SerialNumberPlan plan;
    // 0x7F00 in flash would be inside the bootloader above, so each call below declines only
    // because of the arguments it gets.
    plan.memory = SerialNumberPlan::Memory::Flash;
    plan.address = 0x7f00;
    // An empty image holds no runs, so nothing can overlap it.
    EXPECT_FALSE(plan.clearOfImage(MemoryImage(), path));
    // A bootloader size of 0, an unknown flash size (−1), and a bootloader as large as the whole
    // flash each mean there is nothing to check.
    EXPECT_FALSE(plan.clearOfBootloader(32768, 0, {}, {}));
    EXPECT_FALSE(plan.clearOfBootloader(-1, 512, {}, {}));
    EXPECT_FALSE(plan.clearOfBootloader(32768, 32768, {}, {}));
}

TEST(ProductionLogTest, FieldsAreQuotedAndNeverTakenAsFormulas)
{
    struct Case
    {
        QString text;
        QByteArray field;
    };
    // Every field is put in double quotes, and quotes inside are doubled. A field starting with =,
    // +, −, @ or a tab gets an apostrophe first, so a spreadsheet does not read it as a formula.
    // An = further in is left alone.
    const Case cases[] = {
            {QStringLiteral("plain"), "\"plain\""},
            {QString(), "\"\""},
            {QStringLiteral("a,b"), "\"a,b\""},
            {QStringLiteral("say \"hi\""), "\"say \"\"hi\"\"\""},
            {QStringLiteral("two\nlines"), "\"two\nlines\""},
            {QStringLiteral("=HYPERLINK(\"x\")"), "\"'=HYPERLINK(\"\"x\"\")\""},
            {QStringLiteral("+1"), "\"'+1\""},
            {QStringLiteral("-2"), "\"'-2\""},
            {QStringLiteral("@SUM(A1)"), "\"'@SUM(A1)\""},
            {QStringLiteral("\tx"), "\"'\tx\""},
            {QStringLiteral("a=b"), "\"a=b\""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ProductionLog::field(c.text), c.field) << c.text.toStdString();

    // The log sits beside the session, named after it with "-production.csv". The .flashkit suffix
    // is left out, and a name without a suffix is used whole.
    EXPECT_EQ(ProductionLog::pathFor(QStringLiteral("/x/board.flashkit")),
              QStringLiteral("/x/board-production.csv"));
    EXPECT_EQ(ProductionLog::pathFor(QStringLiteral("/x/bench")),
              QStringLiteral("/x/bench-production.csv"));
}

TEST(ProductionLogTest, AppendsOneLinePerBoardAfterTheHeader)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log.csv"));
    ProductionRecord passed;
    // A fixed time in UTC, so the expected line can spell out the time exactly.
    passed.time = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC);
    passed.port = QStringLiteral("ttyACM0");
    // A USB serial starting with "=" must come out with an apostrophe in front.
    passed.usbSerial = QStringLiteral("=1+2");
    passed.signature = QByteArray::fromHex("1e950f");
    passed.serialNumber = 1001;
    passed.passed = true;
    passed.seconds = 3.256;
    // The failed record differs only in its result, its missing serial number and its error text.
    ProductionRecord failed = passed;
    failed.passed = false;
    failed.serialNumber.reset();
    failed.error = QStringLiteral("verification error, first mismatch at byte 0x0100");
    // append returns an error text, or nothing on success.
    ASSERT_FALSE(ProductionLog::append(path, passed));
    ASSERT_FALSE(ProductionLog::append(path, failed));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The header comes once, before the first line only. Lines end in CRLF. The time is in ISO
    // form with Z. Serial number and result are left unquoted, and the number is empty when there
    // is none. Seconds have two decimals: 3.256 becomes 3.26.
    EXPECT_EQ(file.readAll(),
              ProductionLog::header()
                      + "\"2026-01-02T03:04:05Z\",\"ttyACM0\",\"'=1+2\",\"1e950f\",1001,pass,3.26,"
                        "\"\"\r\n"
                        "\"2026-01-02T03:04:05Z\",\"ttyACM0\",\"'=1+2\",\"1e950f\",,fail,3.26,"
                        "\"verification error, first mismatch at byte 0x0100\"\r\n");
    // A log that is not a regular file is refused.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder.csv")));
    // A folder at the log's name gives an error text, not a success.
    EXPECT_TRUE(ProductionLog::append(dir.filePath(QStringLiteral("folder.csv")), passed));
}

// The log's name is made from the session's: whatever else stands there is refused as it is, and
// a FIFO is not waited on (the bench would hang before it is armed).
TEST(ProductionLogTest, ALogThatIsNoRegularFileIsRefusedAndLeftAsItIs)
{
    QTemporaryDir dir;
    // Paths inside the temporary folder, by name.
    const auto path = [&dir](const char *name) {
        return dir.filePath(QString::fromLatin1(name));
    };
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder.csv")));
    // A FIFO with no reader. A plain open for writing would wait on it until something opened the
    // other end.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo.csv")).constData(), 0600), 0);
    {
        QFile other(path("other.csv"));
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    }
    // A link to an ordinary file. Writing through it would change other.csv, which is checked
    // afterwards.
    ASSERT_TRUE(QFile::link(path("other.csv"), path("link.csv")));
    struct Case
    {
        const char *name;
        QString path;
        const char *reason;
    };
    // Each thing standing at the log's path, with a word its refusal must contain.
    const Case cases[] = {
            {"Folder", path("folder.csv"), "folder"},
            {"Fifo", path("fifo.csv"), "regular file"},
            {"LinkNotFollowed", path("link.csv"), "symbolic link"},
            {"Device", QStringLiteral("/dev/null"), "device"},
    };
    ProductionRecord record;
    record.time = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The rescue is set up before both calls and ended right after them, so rescued() covers
        // exactly prepare and append.
        FifoRescue rescue(path("fifo.csv"));
        // prepare and append are both checked, so neither of the two ways of reaching the log can
        // write past the refusal.
        const std::optional<QString> prepared = ProductionLog::prepare(c.path);
        const std::optional<QString> appended = ProductionLog::append(c.path, record);
        rescue.done();
        EXPECT_FALSE(rescue.rescued()) << "the log waited on the FIFO";
        ASSERT_TRUE(prepared);
        EXPECT_TRUE(prepared->contains(QString::fromLatin1(c.reason))) << prepared->toStdString();
        ASSERT_TRUE(appended);
        EXPECT_TRUE(appended->contains(QString::fromLatin1(c.reason))) << appended->toStdString();
    }
    // other.csv is still empty, so nothing was written through the link.
    EXPECT_EQ(QFileInfo(path("other.csv")).size(), 0) << "written through the link";
    // The link is still a link, and the folder is still empty, so a refused log is left as it was.
    EXPECT_TRUE(QFileInfo(path("link.csv")).isSymLink());
    EXPECT_TRUE(QDir(path("folder.csv")).isEmpty());
}

// ---------------------------------------------------------------------------------------------
// End to end

QByteArray flashImage()
{
    // 700 bytes of a pattern that is not all 0xFF, so a programmed flash reads differently from an
    // erased one.
    QByteArray bytes(700, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 37 + 11) ^ (i >> 3));
    return bytes;
}

QByteArray eepromImage()
{
    // 64 bytes from 0x40 up. They end at 64, where serialAt puts the number.
    QByteArray bytes(64, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(0x40 + i);
    return bytes;
}

// An emulated board plugged into the bench: its pseudo-terminal linked into the watched folder.
class PluggedBoard
{
public:
    // The board's sketch is Arduino as ISP, which talks at 19200 bit/s.
    PluggedBoard(const QString &link, const QStringList &options = {})
        : m_board(std::make_unique<BoardProcess>(
                options + QStringList{QStringLiteral("--baud"), QStringLiteral("19200")}))
        , m_link(link)
    {}
    // Destroying the object unplugs the board, so a failed assertion still leaves no link or board
    // behind.
    ~PluggedBoard() { unplug(); }
    // This is false once the board is unplugged, since unplugging drops the board process.
    bool isReady() const { return m_board && m_board->isReady(); }
    // The board's own link points at its pseudo-terminal. The target is that terminal's path,
    // which the bench link must point at as well.
    QString target() const { return QFileInfo(m_board->linkPath()).symLinkTarget(); }
    // Making the link in the watched folder is what "plugging in" means to the port watch. It
    // returns false if something already stands at that name.
    bool plug() { return QFile::link(target(), m_link); }
    // The link goes, and with the board its pseudo-terminal.
    void unplug()
    {
        // The link goes before the board, so the folder never holds a link to a pseudo-terminal
        // that has already gone.
        QFile::remove(m_link);
        m_board.reset();
    }
    // This dereferences the board, so it may only be called while the board is plugged in.
    BoardProcess &board() { return *m_board; }
    QString link() const { return m_link; }
    // The link's file name is the port name the bench reports and logs.
    QString name() const { return QFileInfo(m_link).fileName(); }

private:
    std::unique_ptr<BoardProcess> m_board;
    QString m_link;
};

// The EEPROM as avrdude reads it back from the board.
QByteArray readEepromWithAvrdude(const QString &port, const QString &folder)
{
    const QString out = folder + QStringLiteral("/readback.hex");
    // An old read-back is removed first, so a failed run cannot return the previous board's
    // EEPROM.
    QFile::remove(out);
    QProcess avrdude;
    // The same programmer type and rate the board's sketch answers to, reading the EEPROM into an
    // Intel hex file.
    avrdude.start(QStringLiteral("/usr/bin/avrdude"),
                  {QStringLiteral("-c"),
                   QStringLiteral("stk500v1"),
                   QStringLiteral("-b"),
                   QStringLiteral("19200"),
                   QStringLiteral("-p"),
                   QStringLiteral("m328p"),
                   QStringLiteral("-P"),
                   port,
                   QStringLiteral("-U"),
                   QStringLiteral("eeprom:r:") + out + QStringLiteral(":i")});
    // A timeout or a nonzero exit gives an empty array, which no expected EEPROM equals.
    if (!avrdude.waitForFinished(60000) || avrdude.exitCode() != 0)
        return {};
    // 1024 bytes, the whole EEPROM. The test expects bytes past the written ones to read as 0xFF,
    // the erased value.
    return IntelHex::read(out, 1024);
}

QByteArray serialBytes(std::uint32_t number)
{
    // Eight hex digits make four bytes, high byte first: 1000 is 000003e8, giving 00 00 03 e8.
    // This is the session's width of four and big-endian order.
    return QByteArray::fromHex(QByteArray::number(number, 16).rightJustified(8, '0'));
}

class ProductionBenchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // m_dir holds the images, the session, its log and the ports folder. m_devices is an empty
        // folder the port watch looks at in place of the system's device folder.
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_devices.isValid());
        ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("ports")));
        // The extra-ports pattern makes the registry list the links that tests create under
        // ports/.
        qputenv(ExtraPorts::environmentVariable,
                QFile::encodeName(portPath(QStringLiteral("ttyV*"))));
        // The images named by the session, written once for every test.
        ASSERT_TRUE(IntelHex::write(path(QStringLiteral("sketch.hex")), flashImage()));
        ASSERT_TRUE(IntelHex::write(path(QStringLiteral("data.hex")), eepromImage()));
    }
    void TearDown() override
    {
        // The bench was built on the monitor, so it is destroyed first.
        m_bench.reset();
        m_monitor.reset();
        // The variable is cleared so that later tests in this program do not see the bench's
        // ports.
        qunsetenv(ExtraPorts::environmentVariable);
    }

    QString path(const QString &name) const { return m_dir.filePath(name); }
    QString portPath(const QString &name) const
    {
        return m_dir.filePath(QStringLiteral("ports/") + name);
    }
    // The session file both numbers and log are kept beside, through ProductionLog::pathFor.
    QString sessionFile() const { return path(QStringLiteral("bench.flashkit")); }

    // Where the serial number goes: in the EEPROM, right after the 64 bytes of its image.
    static constexpr int serialAt = 64;

    // The session: flash and EEPROM images, serial numbers from 1000 in steps of 7, four bytes
    // big-endian at EEPROM address serialAt.
    QVariantMap session() const
    {
        // A session with both images. It gives no width or memory, so the number gets the
        // defaults: four bytes, in the EEPROM.
        return {{QStringLiteral("programmer"), QStringLiteral("Arduino as ISP")},
                {QStringLiteral("hexPath"), path(QStringLiteral("sketch.hex"))},
                {QStringLiteral("eepromPath"), path(QStringLiteral("data.hex"))},
                {ProductionKeys::ports, portPath(QStringLiteral("ttyV*"))},
                {ProductionKeys::serialNumber, true},
                {ProductionKeys::serialStart, 1000},
                {ProductionKeys::serialStep, 7},
                {ProductionKeys::serialAddress, serialAt},
                {ProductionKeys::serialByteOrder, QStringLiteral("big")}};
    }

    // It writes the dictionary as the session file and builds a new monitor and bench on it. It
    // records their signals into started, finished and problems. It returns the bench's refusal,
    // or nothing when the bench is armed.
    std::optional<Refusal> arm(const QVariantMap &dictionary, const QString &toolPath = tool)
    {
        EXPECT_TRUE(PlistFile::write(sessionFile(), dictionary));
        LinuxPortWatch::Options options;
        // Netlink is off, so only the device folder and the extra-port links can make ports
        // appear.
        options.netlink = false;
        options.deviceFolder = m_devices.path();
        m_monitor = std::make_unique<PortMonitor>(m_registry,
                                                  m_gate,
                                                  std::make_unique<LinuxPortWatch>(options));
        m_bench = std::make_unique<ProductionBench>(*m_monitor, m_registry, m_details);
        // Signals are caught into the fixture's lists so that tests can wait on their sizes.
        QObject::connect(m_bench.get(),
                         &ProductionBench::boardStarted,
                         [this](const ProductionBoard &b) { started.push_back(b); });
        QObject::connect(m_bench.get(),
                         &ProductionBench::boardFinished,
                         [this](const ProductionBoard &b) { finished.push_back(b); });
        QObject::connect(m_bench.get(), &ProductionBench::problem, [this](const QString &text) {
            problems << text;
        });
        // As the window and batch mode arm it: with the document's dictionary.
        const std::optional<SessionDocument> document = SessionDocument::open(sessionFile());
        EXPECT_TRUE(document);
        // The bench gets the session's path, for the numbers and the log, and the tool to run for
        // each board.
        return m_bench->start(sessionFile(), document->runDictionary(), toolPath);
    }

    bool waitFinished(std::size_t count, int ms = 60000)
    {
        // The event loop runs until enough boards have finished or `ms` have passed. It returns
        // which of the two happened.
        return runLoopUntil([&] { return finished.size() >= count; }, ms);
    }

    QStringList logLines() const
    {
        QFile file(ProductionLog::pathFor(sessionFile()));
        // A log not yet made reads as no lines.
        if (!file.open(QIODevice::ReadOnly))
            return {};
        // CRLF splits the log into lines, and the empty piece after the last line break is
        // dropped.
        QStringList lines = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"));
        lines.removeAll(QString());
        return lines;
    }
    qint64 storedNext() const
    {
        // The next number the session file holds. It shows how many numbers were taken, whatever
        // the boards did.
        return PlistFile::read(sessionFile())->value(ProductionKeys::serialNext).toLongLong();
    }

    QTemporaryDir m_dir;
    QTemporaryDir m_devices;
    SystemPortRegistry m_registry;
    PortEventGate m_gate;
    SystemPortDetails m_details;
    std::unique_ptr<PortMonitor> m_monitor;
    std::unique_ptr<ProductionBench> m_bench;
    // The boards in the order their signals came.
    std::vector<ProductionBoard> started;
    std::vector<ProductionBoard> finished;
    QStringList problems;
};

TEST_F(ProductionBenchTest, RefusesASessionItCannotProduceWith)
{
    struct Case
    {
        QString key;
        QVariant value;
        QString field;
    };
    // Settings the bench cannot produce with are refused, each blamed on its own key. Verifying
    // cannot be turned off, a baud touch is not allowed, a fuse must be hex, and the step must be
    // positive. Address 1022 with four bytes ends at 1025, past the end of a 1024-byte EEPROM.
    const Case cases[] = {
            {QStringLiteral("No Verify"), true, QStringLiteral("No Verify")},
            {QStringLiteral("Touch At 1200 Baud"), true, QStringLiteral("Touch At 1200 Baud")},
            {QStringLiteral("lFuse"), QStringLiteral("zz"), QStringLiteral("lFuse")},
            {ProductionKeys::serialStep, 0, ProductionKeys::serialStep},
            // Past the end of the ATmega328P's 1 KiB EEPROM.
            {ProductionKeys::serialAddress, 1022, ProductionKeys::serialAddress},
    };
    for (const Case &c : cases) {
        // The rest of the session stays valid, so the one changed key is the reason for the
        // refusal.
        QVariantMap dictionary = session();
        dictionary[c.key] = c.value;
        const std::optional<Refusal> refusal = arm(dictionary);
        ASSERT_TRUE(refusal) << c.key.toStdString();
        EXPECT_EQ(refusal->field, c.field);
        // A refused start leaves the bench unarmed.
        EXPECT_FALSE(m_bench->isArmed());
    }
    // Nothing at all to program.
    const std::optional<Refusal> nothing = arm({});
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->message, QStringLiteral("Nothing to program."));
    // An unsaved session has no file to keep numbers and the log beside.
    m_bench = std::make_unique<ProductionBench>(*m_monitor, m_registry, m_details);
    EXPECT_TRUE(m_bench->start(QString(), session(), tool));
}

// A serial number that would take bytes of the image or of the bootloader is refused at the start,
// naming both; one beside them arms the bench.
TEST_F(ProductionBenchTest, ASerialNumberOverTheImageOrTheBootloaderIsRefused)
{
    if (!haveAvrdude)
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    // Changes made to the session, and the refusal message expected. An empty message means the
    // bench arms.
    struct Case
    {
        const char *name;
        QVariantMap changes;
        QString message; // empty: armed
        QStringList said;
    };
    const QString flash = QStringLiteral("flash");
    // Flash at 0 overlaps sketch.hex at 0x0–0x2BB. EEPROM at 16 overlaps data.hex at 0x0–0x3F.
    // Flash at 0x7FFC on the board-with-bootloader programmer overlaps 0x7E00–0x7FFF. At 700,
    // which is 0x2BC, the number sits right after the flash image. At 0x7DFC it sits just below
    // the bootloader.
    const Case cases[] = {
            {"flash at 0, over the image's reset vector",
             {{ProductionKeys::serialMemory, flash}, {ProductionKeys::serialAddress, 0}},
             QStringLiteral("The serial number would overwrite the image."),
             {QStringLiteral("0x0\u20130x3"),
              QStringLiteral("0x0\u20130x2BB"),
              path(QStringLiteral("sketch.hex"))}},
            {"EEPROM inside the EEPROM image",
             {{ProductionKeys::serialAddress, 16}},
             QStringLiteral("The serial number would overwrite the image."),
             {QStringLiteral("0x10\u20130x13"),
              QStringLiteral("0x0\u20130x3F"),
              path(QStringLiteral("data.hex"))}},
            {"flash in the Uno bootloader's area",
             {{QStringLiteral("programmer"), QStringLiteral("Arduino UNO")},
              {ProductionKeys::serialMemory, flash},
              {ProductionKeys::serialAddress, 0x7ffc}},
             QStringLiteral("The serial number would overwrite the bootloader."),
             {QStringLiteral("0x7FFC\u20130x7FFF"), QStringLiteral("0x7E00\u20130x7FFF")}},
            {"flash right after the image",
             {{ProductionKeys::serialMemory, flash}, {ProductionKeys::serialAddress, 700}},
             QString(),
             {}},
            // Without the EEPROM image, which the Uno's bootloader cannot write.
            {"flash just below the Uno bootloader's area",
             {{QStringLiteral("programmer"), QStringLiteral("Arduino UNO")},
              {QStringLiteral("eepromPath"), QString()},
              {ProductionKeys::serialMemory, flash},
              {ProductionKeys::serialAddress, 0x7dfc}},
             QString(),
             {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap dictionary = session();
        // insert with a map overwrites the session's values with the case's own.
        dictionary.insert(c.changes);
        const std::optional<Refusal> refusal = arm(dictionary);
        if (c.message.isEmpty()) {
            // A valid case prints the refusal's text if it is refused after all.
            EXPECT_FALSE(refusal) << refusal->informative.toStdString();
            EXPECT_TRUE(m_bench->isArmed());
            continue;
        }
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->message, c.message) << refusal->informative.toStdString();
        // A number over the image and one over the bootloader are both blamed on the address.
        EXPECT_EQ(refusal->field, ProductionKeys::serialAddress);
        for (const QString &text : c.said)
            EXPECT_TRUE(refusal->informative.contains(text)) << refusal->informative.toStdString();
        EXPECT_FALSE(m_bench->isArmed());
    }
}

// The checks before a run read the session's own image: a refusal names the user's file, never a
// copy of it.
TEST_F(ProductionBenchTest, ACheckedImageIsNamedAsTheSessionHasIt)
{
    if (!haveAvrdude)
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    struct Case
    {
        const char *name;
        // The session key the oversized image is put under.
        QString key;
        // 16 bytes at 0 and 16 from `beyond`, past the end of the ATmega328P's memory (32 KiB of
        // flash, 1 KiB of EEPROM), with room for the number between.
        int beyond;
        int serialAddress;
        QString memory;
        QString highest;
    };
    // Flash ends at 0x7FFF and EEPROM at 0x3FF. The second record starts at 0x9000 or 0x500, so
    // its last byte, 0x900F or 0x50F, is what the refusal must name. The serial address lies
    // between the records, clear of both.
    const Case cases[] = {
            {"flash",
             QStringLiteral("hexPath"),
             0x9000,
             0x2000,
             QStringLiteral("flash"),
             QStringLiteral("0x900F")},
            {"EEPROM",
             QStringLiteral("eepromPath"),
             0x500,
             0x100,
             QStringLiteral("eeprom"),
             QStringLiteral("0x50F")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString image = path(QStringLiteral("too large for the %1.hex").arg(c.name));
        // Two 16-byte records, one at 0 and one past the memory's end.
        ASSERT_TRUE(writeFile(image,
                              hexRecord(0, 0, QByteArray(16, '\x22'))
                                      + hexRecord(0, c.beyond, QByteArray(16, '\x33'))
                                      + ":00000001FF\n"));
        QVariantMap dictionary = session();
        dictionary.insert({{c.key, image},
                           {ProductionKeys::serialMemory, c.memory},
                           {ProductionKeys::serialAddress, c.serialAddress}});
        const std::optional<Refusal> refusal = arm(dictionary);
        ASSERT_TRUE(refusal);
        // The refusal is blamed on the image's key, not on the serial settings.
        EXPECT_EQ(refusal->field, c.key);
        // The session's own path in curly quotes is what the user sees.
        EXPECT_TRUE(refusal->informative.contains(QStringLiteral("\u201c") + image
                                                  + QStringLiteral("\u201d")))
                << refusal->informative.toStdString();
        EXPECT_TRUE(refusal->informative.contains(c.highest)) << refusal->informative.toStdString();
    }
}

// A stop asked for while the image that takes the number is read ends the start there.
TEST_F(ProductionBenchTest, AStopWhileTheImageIsReadLeavesTheBenchUnarmed)
{
    const QString large = path(QStringLiteral("large.hex"));
    // A 1 MiB image that takes many asks to read.
    ASSERT_TRUE(writeFile(large, largeHexText(1024 * 1024)));
    QVariantMap dictionary = session();
    // A flash image with the number at 0, so the flash image is the one the checks must read.
    dictionary.insert({{QStringLiteral("hexPath"), large},
                       {ProductionKeys::serialMemory, QStringLiteral("flash")},
                       {ProductionKeys::serialAddress, 0}});
    ASSERT_TRUE(PlistFile::write(sessionFile(), dictionary));
    const std::optional<SessionDocument> document = SessionDocument::open(sessionFile());
    ASSERT_TRUE(document);
    // A monitor with no port watch. This test never gets as far as ports.
    PortEventGate gate;
    PortMonitor monitor(m_registry, gate, nullptr);
    ProductionBench bench(monitor, m_registry, m_details);
    int asked = 0;
    // The callback asks for a stop at its third ask.
    const std::optional<Refusal> refusal = bench.start(sessionFile(),
                                                       document->runDictionary(),
                                                       tool,
                                                       {},
                                                       [&asked] { return ++asked >= 3; });
    ASSERT_TRUE(refusal);
    // Asked every few hundred of the 65,536 records: the reading ended soon after the third.
    EXPECT_GE(asked, 3);
    // At most nine asks in all: after the third answer the reading ended within a few more asks,
    // not after the whole file.
    EXPECT_LT(asked, 10);
    EXPECT_EQ(refusal->message, QStringLiteral("The production bench was not armed."));
    EXPECT_FALSE(bench.isArmed());
    // No log file exists, so a stop before arming leaves nothing beside the session.
    EXPECT_FALSE(QFileInfo::exists(ProductionLog::pathFor(sessionFile())));
}

TEST_F(ProductionBenchTest, ThreeBoardsOneAfterTheOtherEachWithItsOwnSerialNumber)
{
    if (!haveAvrdude)
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    // A board present when the bench is armed is left alone.
    PluggedBoard present(portPath(QStringLiteral("ttyV0")));
    // The board's process started, and its pseudo-terminal exists.
    ASSERT_TRUE(present.isReady());
    ASSERT_TRUE(present.plug());
    // The bench arms with the board already plugged in. Only boards plugged in later are
    // programmed.
    ASSERT_FALSE(arm(session()));
    ASSERT_TRUE(m_bench->isArmed());

    // An erased EEPROM of 1 KiB. Past the 64-byte image and the number, the board's EEPROM must
    // still read this way.
    const QByteArray blank(1024, char(0xff));
    for (int i = 1; i <= 3; ++i) {
        // A new port name for each board, ttyV1 to ttyV3, each matching the session's rule.
        PluggedBoard board(portPath(QStringLiteral("ttyV%1").arg(i)));
        ASSERT_TRUE(board.isReady());
        ASSERT_TRUE(board.plug());
        // Each board is waited on before the next one is plugged in, so the boards are programmed
        // one after another.
        ASSERT_TRUE(waitFinished(std::size_t(i))) << "board " << i;
        const ProductionBoard &done = finished.back();
        EXPECT_EQ(done.port, board.name());
        EXPECT_EQ(done.state, ProductionBoard::State::Passed) << done.record.error.toStdString();
        // The i-th board gets 1000 + 7 · (i − 1): 1000, 1007, 1014.
        const std::uint32_t number = 1000 + 7 * std::uint32_t(i - 1);
        EXPECT_EQ(done.record.serialNumber, number);
        // The signature bytes the emulated board reports, as logged.
        EXPECT_EQ(done.record.signature.toHex(), QByteArray("1e950f"));
        EXPECT_EQ(board.board().flash().left(700), flashImage());
        // The EEPROM image with the number in its place, read back with avrdude.
        QByteArray expected = eepromImage() + blank.mid(64);
        // The four number bytes go at serialAt, right after the EEPROM image.
        expected.replace(serialAt, 4, serialBytes(number));
        EXPECT_EQ(readEepromWithAvrdude(board.link(), m_dir.path()).toHex(), expected.toHex());
        // Unplugged before the next board comes, so at most one board is on the bench at a time.
        board.unplug();
    }
    EXPECT_EQ(started.size(), 3u);
    EXPECT_EQ(m_bench->passed(), 3);
    EXPECT_EQ(m_bench->failed(), 0);
    // The board that was present at arming was never written. Its flash is still erased.
    EXPECT_EQ(present.board().flash().left(700), QByteArray(700, char(0xff)));
    // Three numbers taken from 1000 in steps of 7 leave 1021 stored.
    EXPECT_EQ(storedNext(), 1021);
    const QStringList lines = logLines();
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines.at(0).toUtf8() + "\r\n", ProductionLog::header());
    for (int i = 1; i <= 3; ++i) {
        // A pseudo-terminal has no USB serial, so that field is an empty quoted string.
        EXPECT_TRUE(lines.at(i).contains(QStringLiteral(",\"ttyV%1\",\"\",\"1e950f\",%2,pass,")
                                                 .arg(i)
                                                 .arg(1000 + 7 * (i - 1))))
                << lines.at(i).toStdString();
    }
    EXPECT_TRUE(problems.isEmpty()) << problems.join(u'\n').toStdString();

    // Stop with nothing running: stopped at once.
    bool stopped = false;
    QObject::connect(m_bench.get(), &ProductionBench::stopped, [&] { stopped = true; });
    // With no run going, stop emits stopped before it returns.
    m_bench->stop();
    EXPECT_TRUE(stopped);
}

TEST_F(ProductionBenchTest, TwoBoardsAtOnceAreProgrammedTogether)
{
    if (!haveAvrdude)
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    // avrdude starts only once the test lets it, so that the first run is still going when the
    // second board is started, however slow the machine.
    const QString release = path(QStringLiteral("release"));
    const QString held = path(QStringLiteral("held-avrdude"));
    {
        QFile script(held);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // The script waits in 20 ms steps until the release file exists, then runs the real tool
        // with the same arguments.
        script.write(QStringLiteral("#!/bin/sh\nwhile [ ! -e '%1' ]; do sleep 0.02; done\n"
                                    "exec '%2' \"$@\"\n")
                             .arg(release, tool)
                             .toUtf8());
        script.close();
        // The script is made executable, so the bench can run it as its tool.
        ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::ExeOwner));
    }
    PluggedBoard first(portPath(QStringLiteral("ttyV1")));
    PluggedBoard second(portPath(QStringLiteral("ttyV2")));
    ASSERT_TRUE(first.isReady() && second.isReady());
    // Both boards are ready before the bench is armed. Plugging them in one after the other starts
    // both runs while avrdude is held.
    ASSERT_FALSE(arm(session(), held));
    ASSERT_TRUE(first.plug());
    ASSERT_TRUE(second.plug());
    ASSERT_TRUE(runLoopUntil([&] { return started.size() == 2; }));
    // Both were started before either ended.
    EXPECT_TRUE(finished.empty());
    // Both runs are under way at once.
    EXPECT_EQ(m_bench->runningBoards(), 2);
    QFile releaseFile(release);
    // Creating the release file lets both held runs go on.
    ASSERT_TRUE(releaseFile.open(QIODevice::WriteOnly));
    ASSERT_TRUE(waitFinished(2));
    std::set<std::uint64_t> numbers;
    for (const ProductionBoard &board : finished) {
        EXPECT_EQ(board.state, ProductionBoard::State::Passed) << board.record.error.toStdString();
        numbers.insert(board.record.serialNumber.value_or(0));
    }
    // Each board got a different number, but which one got 1000 depends on which was started
    // first.
    EXPECT_EQ(numbers, (std::set<std::uint64_t>{1000, 1007}));
    for (PluggedBoard *board : {&first, &second}) {
        // The board's finished entry is found by port name, since the two may finish in either
        // order.
        const ProductionBoard &done = finished.at(0).port == board->name() ? finished.at(0)
                                                                           : finished.at(1);
        EXPECT_EQ(readEepromWithAvrdude(board->link(), m_dir.path()).mid(serialAt, 4).toHex(),
                  serialBytes(std::uint32_t(*done.record.serialNumber)).toHex());
        EXPECT_EQ(board->board().flash().left(700), flashImage());
    }
    // The header and one line for each of the two boards.
    EXPECT_EQ(logLines().size(), 3);
}

TEST_F(ProductionBenchTest, ABoardUnpluggedMidRunOrFailingVerificationFailsAndSpendsItsNumber)
{
    if (!haveAvrdude)
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    ASSERT_FALSE(arm(session()));

    // Unplugged during its run: slow page writes keep the run going for seconds.
    PluggedBoard pulled(portPath(QStringLiteral("ttyV1")),
                        {QStringLiteral("--page-delay-ms"), QStringLiteral("300")});
    ASSERT_TRUE(pulled.isReady());
    ASSERT_TRUE(pulled.plug());
    ASSERT_TRUE(runLoopUntil([&] { return started.size() == 1; }));
    // A condition that is never met simply runs the event loop for 700 ms, to get into the middle
    // of the run.
    runLoopUntil([] { return false; }, 700);
    ASSERT_TRUE(finished.empty());
    pulled.unplug();
    ASSERT_TRUE(waitFinished(1));
    EXPECT_EQ(finished.back().state, ProductionBoard::State::Failed);
    EXPECT_TRUE(finished.back().record.error.contains(QStringLiteral("unplugged")))
            << finished.back().record.error.toStdString();
    // The number was taken when the run started, and stays spent although the board failed.
    EXPECT_EQ(finished.back().record.serialNumber, 1000u);

    // A chip whose flash ends at 256 bytes: the 700-byte image does not verify.
    PluggedBoard small(portPath(QStringLiteral("ttyV2")),
                       {QStringLiteral("--flash-size"), QStringLiteral("256")});
    ASSERT_TRUE(small.isReady());
    ASSERT_TRUE(small.plug());
    ASSERT_TRUE(waitFinished(2));
    EXPECT_EQ(finished.back().state, ProductionBoard::State::Failed);
    EXPECT_TRUE(finished.back().record.error.contains(QStringLiteral("verif"), Qt::CaseInsensitive)
                || finished.back().record.error.contains(QStringLiteral("mismatch")))
            << finished.back().record.error.toStdString();
    // The second board gets the next number, 1007, not the 1000 the failed board had.
    EXPECT_EQ(finished.back().record.serialNumber, 1007u);

    // The next good board gets a new number: the failed boards' numbers are spent.
    PluggedBoard good(portPath(QStringLiteral("ttyV3")));
    ASSERT_TRUE(good.isReady());
    ASSERT_TRUE(good.plug());
    ASSERT_TRUE(waitFinished(3));
    EXPECT_EQ(finished.back().state, ProductionBoard::State::Passed)
            << finished.back().record.error.toStdString();
    // The first good board gets 1014. Both earlier numbers are used up.
    EXPECT_EQ(finished.back().record.serialNumber, 1014u);
    EXPECT_EQ(m_bench->passed(), 1);
    EXPECT_EQ(m_bench->failed(), 2);

    const QStringList lines = logLines();
    // The header and three boards, in the order they finished, with their numbers.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines.at(1).contains(QStringLiteral(",1000,fail,"))) << lines.at(1).toStdString();
    EXPECT_TRUE(lines.at(2).contains(QStringLiteral(",1007,fail,"))) << lines.at(2).toStdString();
    EXPECT_TRUE(lines.at(3).contains(QStringLiteral(",1014,pass,"))) << lines.at(3).toStdString();
}

TEST_F(ProductionBenchTest, APortOutsideTheSessionsRuleIsLeftAlone)
{
    if (!haveAvrdude)
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    QVariantMap dictionary = session();
    // Only names starting with ttyVbench in the ports folder match.
    dictionary[ProductionKeys::ports] = portPath(QStringLiteral("ttyVbench*"));
    ASSERT_FALSE(arm(dictionary));
    // ttyVdesk appears in the same folder but does not match, so the bench must leave it alone.
    PluggedBoard other(portPath(QStringLiteral("ttyVdesk")));
    ASSERT_TRUE(other.isReady());
    ASSERT_TRUE(other.plug());
    // Half a second of the event loop, enough for the bench to notice the port if it were going to
    // start on it.
    runLoopUntil([] { return false; }, 500);
    EXPECT_TRUE(started.empty());
    PluggedBoard board(portPath(QStringLiteral("ttyVbench1")));
    ASSERT_TRUE(board.isReady());
    ASSERT_TRUE(board.plug());
    ASSERT_TRUE(waitFinished(1));
    EXPECT_EQ(finished.back().port, QStringLiteral("ttyVbench1"));
    EXPECT_EQ(finished.back().state, ProductionBoard::State::Passed);
    // The board outside the rule is still erased.
    EXPECT_EQ(other.board().flash().left(700), QByteArray(700, char(0xff)));
    // The number went to the board that was programmed.
    EXPECT_EQ(finished.back().record.serialNumber, 1000u);
}

TEST_F(ProductionBenchTest, StopWaitsForTheRunInProgress)
{
    if (!haveAvrdude)
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    ASSERT_FALSE(arm(session()));
    bool stopped = false;
    QObject::connect(m_bench.get(), &ProductionBench::stopped, [&] { stopped = true; });
    PluggedBoard board(portPath(QStringLiteral("ttyV1")));
    ASSERT_TRUE(board.isReady());
    ASSERT_TRUE(board.plug());
    // The run has started before stop is asked for.
    ASSERT_TRUE(runLoopUntil([&] { return started.size() == 1; }));
    m_bench->stop();
    // stop does not cut the run short. stopped is not emitted while a board is still being
    // programmed.
    EXPECT_FALSE(stopped);
    ASSERT_TRUE(runLoopUntil([&] { return stopped; }, 60000));
    ASSERT_EQ(finished.size(), 1u);
    // The run that was going finishes and passes.
    EXPECT_EQ(finished.back().state, ProductionBoard::State::Passed);

    // A board that appears after the stop is not programmed.
    PluggedBoard late(portPath(QStringLiteral("ttyV2")));
    ASSERT_TRUE(late.isReady());
    ASSERT_TRUE(late.plug());
    // Half a second for the bench to notice the late port, had it still been watching.
    runLoopUntil([] { return false; }, 500);
    EXPECT_EQ(started.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Batch mode as the real program

class BatchProduceTest : public ProductionBenchTest
{
protected:
    // Starts `flashkit --batch produce` on the session; its standard output is read as it comes.
    void startBatch(QProcess &process)
    {
        // The real program is started with the extra-port pattern for this test's ports folder.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("FLASHKIT_EXTRA_PORTS"),
                           portPath(QStringLiteral("ttyV*")));
        process.setProcessEnvironment(environment);
        process.setProgram(QStringLiteral(FLASHKIT_EXECUTABLE));
        process.setArguments({QStringLiteral("--batch"), QStringLiteral("produce"), sessionFile()});
        process.start();
        ASSERT_TRUE(process.waitForStarted());
        // Armed once it says so.
        ASSERT_TRUE(runLoopUntil(
                [&] {
                    // A short wait for output between checks, so the loop does not spin without
                    // reading.
                    process.waitForReadyRead(10);
                    m_err += process.readAllStandardError();
                    // It also stops when the program has already ended, so a program that fails to
                    // start is not waited on for the full minute.
                    return m_err.contains("armed") || process.state() == QProcess::NotRunning;
                },
                60000))
                << m_err.constData();
        // Reaching this point without "armed" means the program ended first. Its standard error is
        // shown.
        ASSERT_TRUE(m_err.contains("armed")) << m_err.constData();
    }
    // The lines on standard output so far, waiting for at least count.
    QStringList outputLines(QProcess &process, int count, int ms = 60000)
    {
        runLoopUntil(
                [&] {
                    // Output is added up across calls, so lines read earlier still count.
                    m_out += process.readAllStandardOutput();
                    m_err += process.readAllStandardError();
                    // It waits for `count` line ends, or for the program to end.
                    return m_out.count('\n') >= count || process.state() == QProcess::NotRunning;
                },
                ms);
        QStringList lines = QString::fromUtf8(m_out).split(u'\n');
        lines.removeAll(QString());
        return lines;
    }
    QByteArray m_out;
    QByteArray m_err;
};

// A FIFO at the log's name: batch mode says so and ends, rather than waiting for ever in an open
// that no stop signal ends.
TEST_F(BatchProduceTest, AFifoAtTheLogsNameIsRefusedAndTheProgramEnds)
{
    if (!haveAvrdude)
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    ASSERT_TRUE(PlistFile::write(sessionFile(), session()));
    const QString log = ProductionLog::pathFor(sessionFile());
    // A FIFO at the exact name pathFor gives the log, with nothing reading it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(log).constData(), 0600), 0);
    QProcess batch;
    batch.setProgram(QStringLiteral(FLASHKIT_EXECUTABLE));
    batch.setArguments({QStringLiteral("--batch"), QStringLiteral("produce"), sessionFile()});
    batch.start();
    ASSERT_TRUE(batch.waitForStarted());
    // A generous ceiling; a program that waits on the FIFO never ends by itself.
    const bool ended = batch.waitForFinished(120000);
    if (!ended) {
        batch.kill();
        batch.waitForFinished();
    }
    const QString errors = QString::fromLocal8Bit(batch.readAllStandardError());
    ASSERT_TRUE(ended) << "still running: " << errors.toStdString();
    EXPECT_EQ(batch.exitStatus(), QProcess::NormalExit);
    // Exit code 2, the same as the batch refusal in the instance test, and the program never says
    // it is armed.
    EXPECT_EQ(batch.exitCode(), 2) << errors.toStdString();
    EXPECT_TRUE(errors.contains(QStringLiteral("The production log cannot be written.")))
            << errors.toStdString();
    EXPECT_TRUE(errors.contains(log)) << errors.toStdString();
    EXPECT_TRUE(errors.contains(QStringLiteral("regular file"))) << errors.toStdString();
    EXPECT_FALSE(errors.contains(QStringLiteral("armed"))) << errors.toStdString();
    struct stat status = {};
    // lstat, so the FIFO itself is checked. It is still a FIFO, so the program did not replace it.
    ASSERT_EQ(::lstat(QFile::encodeName(log).constData(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

TEST_F(BatchProduceTest, ACrashBetweenBoardsHandsOutNoNumberTwice)
{
    if (!haveAvrdude)
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    ASSERT_TRUE(PlistFile::write(sessionFile(), session()));
    {
        QProcess batch;
        startBatch(batch);
        PluggedBoard board(portPath(QStringLiteral("ttyV1")));
        ASSERT_TRUE(board.isReady());
        ASSERT_TRUE(board.plug());
        const QStringList lines = outputLines(batch, 1);
        ASSERT_EQ(lines.size(), 1) << m_err.constData();
        // The first board got 1000, shown in the line batch mode writes for it.
        EXPECT_TRUE(lines.at(0).startsWith(QStringLiteral("PASS ttyV1 serial 1000 ")))
                << lines.at(0).toStdString();
        // Killed without a chance to save anything.
        ::kill(pid_t(batch.processId()), SIGKILL);
        // The process is reaped before the second batch starts on the same session.
        batch.waitForFinished();
    }
    // 1007 is stored after a kill that gave the program no chance to save, so each number is
    // stored in the file when it is taken.
    EXPECT_EQ(storedNext(), 1007);
    m_out.clear();
    m_err.clear();
    {
        QProcess batch;
        startBatch(batch);
        PluggedBoard good(portPath(QStringLiteral("ttyV2")));
        PluggedBoard bad(portPath(QStringLiteral("ttyV3")),
                         {QStringLiteral("--flash-size"), QStringLiteral("256")});
        ASSERT_TRUE(good.isReady() && bad.isReady());
        ASSERT_TRUE(good.plug());
        // The good board's line is waited for before the bad board is plugged in, so the two lines
        // come in a fixed order.
        ASSERT_EQ(outputLines(batch, 1).size(), 1) << m_err.constData();
        ASSERT_TRUE(bad.plug());
        const QStringList lines = outputLines(batch, 2);
        ASSERT_EQ(lines.size(), 2) << m_err.constData();
        EXPECT_TRUE(lines.at(0).startsWith(QStringLiteral("PASS ttyV2 serial 1007 ")))
                << lines.at(0).toStdString();
        EXPECT_TRUE(lines.at(1).startsWith(QStringLiteral("FAIL ttyV3 serial 1014 ")))
                << lines.at(1).toStdString();
        // The good board holds 1007 in its EEPROM, the number its line reports.
        EXPECT_EQ(readEepromWithAvrdude(good.link(), m_dir.path()).mid(serialAt, 4).toHex(),
                  serialBytes(1007).toHex());
        // SIGTERM: the exit status counts the failed boards.
        batch.terminate();
        ASSERT_TRUE(batch.waitForFinished(60000));
        EXPECT_EQ(batch.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(batch.exitCode(), 1) << m_err.constData();
    }
    // 1000, 1007 and 1014 were taken, so 1021 is stored.
    EXPECT_EQ(storedNext(), 1021);
    // Three boards in the log, with three different numbers; the killed run's line is there.
    const QStringList lines = logLines();
    ASSERT_EQ(lines.size(), 4);
    // The killed run's line was written before the kill, and the two later runs follow it.
    EXPECT_TRUE(lines.at(1).contains(QStringLiteral(",1000,pass,")));
    EXPECT_TRUE(lines.at(2).contains(QStringLiteral(",1007,pass,")));
    EXPECT_TRUE(lines.at(3).contains(QStringLiteral(",1014,fail,")));
}

// A port named with a line break in it (a link the extra-port pattern finds) gets one line of
// output, which names it with the break written out, and cannot pass off another board's line.
TEST_F(BatchProduceTest, APortNameWithALineBreakStaysOnOneLine)
{
    if (!haveAvrdude)
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    ASSERT_TRUE(PlistFile::write(sessionFile(), session()));
    QProcess batch;
    startBatch(batch);
    // The link's name holds a line break followed by text shaped like another board's result line.
    PluggedBoard board(portPath(QStringLiteral("ttyV1\nPASS ttyV2 serial 1 0.50 s")));
    ASSERT_TRUE(board.isReady());
    ASSERT_TRUE(board.plug());
    // Exactly one line arrived, and the line break did not split it.
    ASSERT_EQ(outputLines(batch, 1).size(), 1) << m_err.constData();
    batch.terminate();
    ASSERT_TRUE(batch.waitForFinished(20000));
    m_out += batch.readAllStandardOutput();
    m_err += batch.readAllStandardError();
    // Empty pieces are skipped, so a trailing line break counts as no extra line.
    const QStringList lines = QString::fromUtf8(m_out).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1) << m_out.constData();
    // The line break in the port name is written as backslash and n, and the real serial number
    // follows the whole name.
    EXPECT_TRUE(lines.at(0).startsWith(
            QStringLiteral("PASS ttyV1\\nPASS ttyV2 serial 1 0.50 s serial 1000 ")))
            << lines.at(0).toStdString();
    // The progress line on standard error writes the break out the same way.
    EXPECT_TRUE(m_err.contains("programming the board on ttyV1\\nPASS ttyV2 serial 1 0.50 s with "
                               "serial number 1000\n"))
            << m_err.constData();
}

// A stop signal while the session's image is read (a large one takes seconds) ends batch mode as
// the signal asks, with nothing refused and no bench armed.
TEST_F(BatchProduceTest, ASignalWhileTheImageIsReadEndsIt)
{
    // Nearly the largest image the checks read: 11 MiB of data in 30 MiB of text, from the end
    // of the ATmega328P's flash on, which leaves the number room below it. Left alone, the
    // checks would refuse it after reading it once more.
    const QByteArray text = largeHexText(11 * 1024 * 1024, 0x8000);
    // The text must stay under 32 MiB.
    ASSERT_LT(text.size(), 32 * 1024 * 1024);
    const QString large = path(QStringLiteral("large.hex"));
    // A 30 MiB file takes long enough to read that the signal can come in the middle.
    ASSERT_TRUE(writeFile(large, text));
    QVariantMap dictionary = session();
    // Flash at 0x7000, below where the image starts at 0x8000, so the number and the image do not
    // overlap.
    dictionary.insert({{QStringLiteral("hexPath"), large},
                       {ProductionKeys::serialMemory, QStringLiteral("flash")},
                       {ProductionKeys::serialAddress, 0x7000}});
    ASSERT_TRUE(PlistFile::write(sessionFile(), dictionary));

    QProcess batch;
    batch.setProgram(QStringLiteral(FLASHKIT_EXECUTABLE));
    batch.setArguments({QStringLiteral("--batch"), QStringLiteral("produce"), sessionFile()});
    batch.start();
    ASSERT_TRUE(batch.waitForStarted());
    // Once it has taken in the whole file, it is reading the image.
    const QString io = QStringLiteral("/proc/%1/io").arg(batch.processId());
    // It returns −1 if the file cannot be read or has no rchar line, which never passes the wait
    // below.
    const auto bytesRead = [&io] {
        QFile file(io);
        if (!file.open(QIODevice::ReadOnly))
            return qint64(-1);
        for (const QByteArray &line : file.readAll().split('\n'))
            if (line.startsWith("rchar: "))
                return line.mid(7).toLongLong();
        return qint64(-1);
    };
    // Once the program has read at least as many bytes as the file holds, it has the whole text in
    // hand and is working through it.
    ASSERT_TRUE(runLoopUntil(
            [&] { return bytesRead() >= text.size() || batch.state() == QProcess::NotRunning; },
            60000));
    // The program must still be running when the signal is sent, or the test would not show
    // anything.
    ASSERT_EQ(batch.state(), QProcess::Running) << batch.readAllStandardError().constData();
    ::kill(pid_t(batch.processId()), SIGTERM);
    ASSERT_TRUE(batch.waitForFinished(60000)) << "the reading went on after the signal";
    const QByteArray err = batch.readAllStandardError();
    EXPECT_EQ(batch.exitStatus(), QProcess::NormalExit);
    // The exit code is 128 + SIGTERM, as the signal asks. This is a normal exit, not death by the
    // signal.
    EXPECT_EQ(batch.exitCode(), 128 + SIGTERM) << err.constData();
    // Neither a refusal nor an armed bench: the reading ended before any check could finish.
    EXPECT_FALSE(err.contains("refused")) << err.constData();
    EXPECT_FALSE(err.contains("armed")) << err.constData();
}

} // namespace
