// The production bench: its settings, serial numbers kept in the session file, the CSV log, and
// end to end with Debian's avrdude and emulated boards whose links appear and vanish in a watched
// folder, in process and as `flashkit --batch produce`.
#include "boardprocess.h"
#include "eventloopwait.h"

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
#include <QProcess>
#include <QTemporaryDir>

#include <memory>
#include <set>
#include <vector>

#include <csignal>
#include <sys/stat.h>

namespace {

const bool haveAvrdude = QFileInfo(QStringLiteral("/usr/bin/avrdude")).isExecutable();
const QString tool = PackagePath::toolPath(QStringLiteral("/usr"));

// ---------------------------------------------------------------------------------------------
// Settings

TEST(ProductionPlanTest, PortRuleMatchesByPatternUsbIdsOrAnything)
{
    PortDetails usb;
    usb.vendorId = QStringLiteral("2341");
    usb.productId = QStringLiteral("0043");
    const PortDetails none;
    struct Case
    {
        const char *rule;
        const char *name;
        const char *path;
        const PortDetails &details;
        bool matches;
    };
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
        const PortRule rule = PortRule::fromText(QString::fromLatin1(c.rule));
        EXPECT_EQ(rule.matches(QString::fromLatin1(c.name), QString::fromLatin1(c.path), c.details),
                  c.matches)
                << c.rule << " / " << c.path;
    }
    EXPECT_EQ(PortRule::fromText(QStringLiteral("2341:ABCD")).productId, QStringLiteral("abcd"));
}

TEST(ProductionPlanTest, SerialNumberBytesInEitherOrder)
{
    struct Case
    {
        int width;
        bool big;
        std::uint64_t number;
        QByteArray bytes;
    };
    const Case cases[] = {
            {4, false, 0x01020304, QByteArray::fromHex("04030201")},
            {4, true, 0x01020304, QByteArray::fromHex("01020304")},
            {2, true, 1000, QByteArray::fromHex("03e8")},
            {1, false, 0xff, QByteArray::fromHex("ff")},
            {8, true, 0x0102030405060708ull, QByteArray::fromHex("0102030405060708")},
            {3, false, 0x000001, QByteArray::fromHex("010000")},
    };
    for (const Case &c : cases) {
        SerialNumberPlan plan;
        plan.width = c.width;
        plan.bigEndian = c.big;
        EXPECT_EQ(plan.bytes(c.number).toHex(), c.bytes.toHex()) << c.width << c.big;
    }
    SerialNumberPlan two;
    two.width = 2;
    EXPECT_EQ(two.largest(), 0xffffu);
}

TEST(ProductionPlanTest, SerialNumbersOffUnlessTheSessionSaysSoAndBadValuesNamed)
{
    const Refusable<ProductionPlan> none = ProductionPlan::fromDictionary({});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->serial);
    EXPECT_EQ(none->ports.kind, PortRule::Kind::Any);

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
    EXPECT_EQ(plan->serial->memory, SerialNumberPlan::Memory::Eeprom);

    struct Bad
    {
        QString key;
        QVariant value;
    };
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
        QVariantMap dictionary = on;
        dictionary[b.key] = b.value;
        const Refusable<ProductionPlan> refused = ProductionPlan::fromDictionary(dictionary);
        ASSERT_FALSE(refused) << b.key.toStdString() << b.value.toString().toStdString();
        EXPECT_EQ(refused.refusal()->field,
                  b.key == ProductionKeys::serialMemory ? ProductionKeys::serialMemory : b.key);
    }
}

TEST(ProductionPlanTest, NumbersInHexadecimalAndAStoredNextNumberThatNoLongerFits)
{
    struct Number
    {
        QVariant value;
        std::optional<qint64> read;
    };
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
    for (const Number &n : numbers)
        EXPECT_EQ(ProductionPlan::numberValue({{ProductionKeys::serialAddress, n.value}},
                                              ProductionKeys::serialAddress),
                  n.read)
                << n.value.toString().toStdString();
    EXPECT_FALSE(ProductionPlan::numberValue({}, ProductionKeys::serialAddress));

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
    const Next nexts[] = {
            {255, true},
            {QStringLiteral("0xff"), true},
            {256, false}, // one byte holds no more
            {-1, false},
            {QStringLiteral("x"), false},
    };
    for (const Next &n : nexts) {
        QVariantMap dictionary = on;
        dictionary[ProductionKeys::serialNext] = n.value;
        const Refusable<ProductionPlan> checked = ProductionPlan::fromDictionary(dictionary);
        EXPECT_EQ(bool(checked), n.accepted) << n.value.toString().toStdString();
        if (!checked) {
            EXPECT_EQ(checked.refusal()->field, ProductionKeys::serialNext);
        }
    }
    // Serial numbers off: a stale next number stands in nobody's way.
    EXPECT_TRUE(ProductionPlan::fromDictionary({{ProductionKeys::serialNext, 1000000}}));

    SerialNumberPlan serial;
    serial.address = 1020;
    EXPECT_FALSE(serial.fitsIn(1024, QStringLiteral("ATmega328P")));
    EXPECT_FALSE(serial.fitsIn(-1, QStringLiteral("ATmega328P")));
    serial.address = 1021;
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
    const QString file = dir.filePath(QStringLiteral("board.flashkit"));
    const QVariantMap original{{QStringLiteral("programmer"), QStringLiteral("Arduino")},
                               {QStringLiteral("Unknown Key"), QStringLiteral("kept")},
                               {ProductionKeys::serialNumber, true}};
    ASSERT_TRUE(PlistFile::write(file, original));
    SerialNumberPlan plan;
    plan.start = 1000;
    plan.step = 7;
    std::vector<std::uint64_t> taken;
    for (int i = 0; i < 3; ++i) {
        const Refusable<SerialNumberStore::Taken> t = SerialNumberStore::take(file, plan);
        ASSERT_TRUE(t);
        taken.push_back(t->number);
        EXPECT_EQ(t->next, t->number + 7);
    }
    EXPECT_EQ(taken, (std::vector<std::uint64_t>{1000, 1007, 1014}));
    const std::optional<QVariantMap> after = PlistFile::read(file);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->value(ProductionKeys::serialNext).toLongLong(), 1021);
    QVariantMap rest = *after;
    rest.remove(ProductionKeys::serialNext);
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
        QVariantMap original{{ProductionKeys::serialNumber, true}};
        if (c.windowHas)
            original.insert(ProductionKeys::serialNext, *c.windowHas);
        ASSERT_TRUE(PlistFile::write(file, original));
        std::optional<SessionDocument> window = SessionDocument::open(file);
        ASSERT_TRUE(window);
        window->dictionary().insert(QStringLiteral("programmer"), QStringLiteral("Arduino"));

        std::uint64_t last = 0;
        for (int i = 0; i < 3; ++i)
            last = SerialNumberStore::take(file, plan)->number;

        ASSERT_FALSE(c.saveCurrent ? window->save() : window->write(window->savedDictionary()));
        const Refusable<SerialNumberStore::Taken> next = SerialNumberStore::take(file, plan);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->number, last + plan.step);
        if (c.saveCurrent) {
            // The window now shows the number the file holds, and has nothing left unsaved.
            EXPECT_EQ(window->dictionary().value(ProductionKeys::serialNext).toLongLong(),
                      qint64(last + plan.step));
            EXPECT_EQ(PlistFile::read(file)->value(QStringLiteral("programmer")),
                      QStringLiteral("Arduino"));
        }
        QFile::remove(file);
    }
}

TEST(SerialNumberStoreTest, NoNumberIsHandedOutTwiceWhenTheyRunOutOrTheFileCannotBeWritten)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("board.flashkit"));
    SerialNumberPlan plan;
    plan.width = 1;
    plan.start = 250;
    plan.step = 5;
    ASSERT_TRUE(PlistFile::write(file, {{ProductionKeys::serialNext, 250}}));
    EXPECT_EQ(SerialNumberStore::take(file, plan)->number, 250u);
    EXPECT_EQ(SerialNumberStore::take(file, plan)->number, 255u);
    // 260 does not fit in one byte: refused, and refused again.
    for (int i = 0; i < 2; ++i) {
        const Refusable<SerialNumberStore::Taken> none = SerialNumberStore::take(file, plan);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.refusal()->field, ProductionKeys::serialNext);
    }

    // A stored value that is no number is not replaced by the start value.
    ASSERT_TRUE(PlistFile::write(file, {{ProductionKeys::serialNext, QStringLiteral("x")}}));
    EXPECT_FALSE(SerialNumberStore::take(file, plan));

    // A folder that cannot take the file's new version: refused, the file as it was.
    if (::geteuid() != 0) {
        ASSERT_TRUE(PlistFile::write(file, {{ProductionKeys::serialNext, 3}}));
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0500), 0);
        EXPECT_FALSE(SerialNumberStore::take(file, plan));
        ::chmod(QFile::encodeName(dir.path()).constData(), 0700);
        EXPECT_EQ(PlistFile::read(file)->value(ProductionKeys::serialNext).toLongLong(), 3);
    }
    EXPECT_FALSE(SerialNumberStore::take(dir.filePath(QStringLiteral("missing.flashkit")), plan));
}

// ---------------------------------------------------------------------------------------------
// The image that carries the number, and the log

TEST(MemoryImageTest, ReadsPlacesAndWritesIntelHexAcrossSegments)
{
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.hex"));
    QByteArray data(40, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 3);
    // 40 bytes ending past the first 64 KiB.
    ASSERT_TRUE(IntelHex::write(in, data, 0));
    Refusable<MemoryImage> image = MemoryImage::readIntelHex(in);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), 40u);
    image->place(0x1fffe, QByteArray::fromHex("a1b2c3d4"));
    image->place(4, QByteArray::fromHex("eeff"));
    const QString out = dir.filePath(QStringLiteral("out.hex"));
    QString error;
    ASSERT_TRUE(image->writeIntelHex(out, &error)) << error.toStdString();
    const QByteArray back = IntelHex::read(out, 0x20002);
    ASSERT_EQ(back.size(), 0x20002);
    QByteArray expected = data;
    expected[4] = char(0xee);
    expected[5] = char(0xff);
    EXPECT_EQ(back.left(40).toHex(), expected.toHex());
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

TEST(ProductionLogTest, FieldsAreQuotedAndNeverTakenAsFormulas)
{
    struct Case
    {
        QString text;
        QByteArray field;
    };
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
    passed.time = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC);
    passed.port = QStringLiteral("ttyACM0");
    passed.usbSerial = QStringLiteral("=1+2");
    passed.signature = QByteArray::fromHex("1e950f");
    passed.serialNumber = 1001;
    passed.passed = true;
    passed.seconds = 3.256;
    ProductionRecord failed = passed;
    failed.passed = false;
    failed.serialNumber.reset();
    failed.error = QStringLiteral("verification error, first mismatch at byte 0x0100");
    ASSERT_FALSE(ProductionLog::append(path, passed));
    ASSERT_FALSE(ProductionLog::append(path, failed));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(),
              ProductionLog::header()
                      + "\"2026-01-02T03:04:05Z\",\"ttyACM0\",\"'=1+2\",\"1e950f\",1001,pass,3.26,"
                        "\"\"\r\n"
                        "\"2026-01-02T03:04:05Z\",\"ttyACM0\",\"'=1+2\",\"1e950f\",,fail,3.26,"
                        "\"verification error, first mismatch at byte 0x0100\"\r\n");
    // A log that is not a regular file is refused.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder.csv")));
    EXPECT_TRUE(ProductionLog::append(dir.filePath(QStringLiteral("folder.csv")), passed));
}

// ---------------------------------------------------------------------------------------------
// End to end

QByteArray flashImage()
{
    QByteArray bytes(700, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 37 + 11) ^ (i >> 3));
    return bytes;
}

QByteArray eepromImage()
{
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
    ~PluggedBoard() { unplug(); }
    bool isReady() const { return m_board && m_board->isReady(); }
    QString target() const { return QFileInfo(m_board->linkPath()).symLinkTarget(); }
    bool plug() { return QFile::link(target(), m_link); }
    // The link goes, and with the board its pseudo-terminal.
    void unplug()
    {
        QFile::remove(m_link);
        m_board.reset();
    }
    BoardProcess &board() { return *m_board; }
    QString link() const { return m_link; }
    QString name() const { return QFileInfo(m_link).fileName(); }

private:
    std::unique_ptr<BoardProcess> m_board;
    QString m_link;
};

// The EEPROM as avrdude reads it back from the board.
QByteArray readEepromWithAvrdude(const QString &port, const QString &folder)
{
    const QString out = folder + QStringLiteral("/readback.hex");
    QFile::remove(out);
    QProcess avrdude;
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
    if (!avrdude.waitForFinished(60000) || avrdude.exitCode() != 0)
        return {};
    return IntelHex::read(out, 1024);
}

QByteArray serialBytes(std::uint32_t number)
{
    return QByteArray::fromHex(QByteArray::number(number, 16).rightJustified(8, '0'));
}

class ProductionBenchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_devices.isValid());
        ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("ports")));
        qputenv(ExtraPorts::environmentVariable,
                QFile::encodeName(portPath(QStringLiteral("ttyV*"))));
        ASSERT_TRUE(IntelHex::write(path(QStringLiteral("sketch.hex")), flashImage()));
        ASSERT_TRUE(IntelHex::write(path(QStringLiteral("data.hex")), eepromImage()));
    }
    void TearDown() override
    {
        m_bench.reset();
        m_monitor.reset();
        qunsetenv(ExtraPorts::environmentVariable);
    }

    QString path(const QString &name) const { return m_dir.filePath(name); }
    QString portPath(const QString &name) const
    {
        return m_dir.filePath(QStringLiteral("ports/") + name);
    }
    QString sessionFile() const { return path(QStringLiteral("bench.flashkit")); }

    // The session: flash and EEPROM images, serial numbers from 1000 in steps of 7, four bytes
    // big-endian at EEPROM address 16 (inside the EEPROM image, which they replace there).
    QVariantMap session() const
    {
        return {{QStringLiteral("programmer"), QStringLiteral("Arduino as ISP")},
                {QStringLiteral("hexPath"), path(QStringLiteral("sketch.hex"))},
                {QStringLiteral("eepromPath"), path(QStringLiteral("data.hex"))},
                {ProductionKeys::ports, portPath(QStringLiteral("ttyV*"))},
                {ProductionKeys::serialNumber, true},
                {ProductionKeys::serialStart, 1000},
                {ProductionKeys::serialStep, 7},
                {ProductionKeys::serialAddress, 16},
                {ProductionKeys::serialByteOrder, QStringLiteral("big")}};
    }

    std::optional<Refusal> arm(const QVariantMap &dictionary, const QString &toolPath = tool)
    {
        EXPECT_TRUE(PlistFile::write(sessionFile(), dictionary));
        LinuxPortWatch::Options options;
        options.netlink = false;
        options.deviceFolder = m_devices.path();
        m_monitor = std::make_unique<PortMonitor>(m_registry,
                                                  m_gate,
                                                  std::make_unique<LinuxPortWatch>(options));
        m_bench = std::make_unique<ProductionBench>(*m_monitor, m_registry, m_details);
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
        return m_bench->start(sessionFile(), document->runDictionary(), toolPath);
    }

    bool waitFinished(std::size_t count, int ms = 60000)
    {
        return runLoopUntil([&] { return finished.size() >= count; }, ms);
    }

    QStringList logLines() const
    {
        QFile file(ProductionLog::pathFor(sessionFile()));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"));
        lines.removeAll(QString());
        return lines;
    }
    qint64 storedNext() const
    {
        return PlistFile::read(sessionFile())->value(ProductionKeys::serialNext).toLongLong();
    }

    QTemporaryDir m_dir;
    QTemporaryDir m_devices;
    SystemPortRegistry m_registry;
    PortEventGate m_gate;
    SystemPortDetails m_details;
    std::unique_ptr<PortMonitor> m_monitor;
    std::unique_ptr<ProductionBench> m_bench;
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
    const Case cases[] = {
            {QStringLiteral("No Verify"), true, QStringLiteral("No Verify")},
            {QStringLiteral("Touch At 1200 Baud"), true, QStringLiteral("Touch At 1200 Baud")},
            {QStringLiteral("lFuse"), QStringLiteral("zz"), QStringLiteral("lFuse")},
            {ProductionKeys::serialStep, 0, ProductionKeys::serialStep},
            // Past the end of the ATmega328P's 1 KiB EEPROM.
            {ProductionKeys::serialAddress, 1022, ProductionKeys::serialAddress},
    };
    for (const Case &c : cases) {
        QVariantMap dictionary = session();
        dictionary[c.key] = c.value;
        const std::optional<Refusal> refusal = arm(dictionary);
        ASSERT_TRUE(refusal) << c.key.toStdString();
        EXPECT_EQ(refusal->field, c.field);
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

TEST_F(ProductionBenchTest, ThreeBoardsOneAfterTheOtherEachWithItsOwnSerialNumber)
{
    if (!haveAvrdude)
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    // A board present when the bench is armed is left alone.
    PluggedBoard present(portPath(QStringLiteral("ttyV0")));
    ASSERT_TRUE(present.isReady());
    ASSERT_TRUE(present.plug());
    ASSERT_FALSE(arm(session()));
    ASSERT_TRUE(m_bench->isArmed());

    const QByteArray blank(1024, char(0xff));
    for (int i = 1; i <= 3; ++i) {
        PluggedBoard board(portPath(QStringLiteral("ttyV%1").arg(i)));
        ASSERT_TRUE(board.isReady());
        ASSERT_TRUE(board.plug());
        ASSERT_TRUE(waitFinished(std::size_t(i))) << "board " << i;
        const ProductionBoard &done = finished.back();
        EXPECT_EQ(done.port, board.name());
        EXPECT_EQ(done.state, ProductionBoard::State::Passed) << done.record.error.toStdString();
        const std::uint32_t number = 1000 + 7 * std::uint32_t(i - 1);
        EXPECT_EQ(done.record.serialNumber, number);
        EXPECT_EQ(done.record.signature.toHex(), QByteArray("1e950f"));
        EXPECT_EQ(board.board().flash().left(700), flashImage());
        // The EEPROM image with the number in its place, read back with avrdude.
        QByteArray expected = eepromImage() + blank.mid(64);
        expected.replace(16, 4, serialBytes(number));
        EXPECT_EQ(readEepromWithAvrdude(board.link(), m_dir.path()).toHex(), expected.toHex());
        board.unplug();
    }
    EXPECT_EQ(started.size(), 3u);
    EXPECT_EQ(m_bench->passed(), 3);
    EXPECT_EQ(m_bench->failed(), 0);
    EXPECT_EQ(present.board().flash().left(700), QByteArray(700, char(0xff)));
    EXPECT_EQ(storedNext(), 1021);
    const QStringList lines = logLines();
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines.at(0).toUtf8() + "\r\n", ProductionLog::header());
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(lines.at(i).contains(QStringLiteral(",\"ttyV%1\",\"\",\"1e950f\",%2,pass,")
                                                 .arg(i)
                                                 .arg(1000 + 7 * (i - 1))))
                << lines.at(i).toStdString();
    }
    EXPECT_TRUE(problems.isEmpty()) << problems.join(u'\n').toStdString();

    // Stop with nothing running: stopped at once.
    bool stopped = false;
    QObject::connect(m_bench.get(), &ProductionBench::stopped, [&] { stopped = true; });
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
        script.write(QStringLiteral("#!/bin/sh\nwhile [ ! -e '%1' ]; do sleep 0.02; done\n"
                                    "exec '%2' \"$@\"\n")
                             .arg(release, tool)
                             .toUtf8());
        script.close();
        ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::ExeOwner));
    }
    PluggedBoard first(portPath(QStringLiteral("ttyV1")));
    PluggedBoard second(portPath(QStringLiteral("ttyV2")));
    ASSERT_TRUE(first.isReady() && second.isReady());
    ASSERT_FALSE(arm(session(), held));
    ASSERT_TRUE(first.plug());
    ASSERT_TRUE(second.plug());
    ASSERT_TRUE(runLoopUntil([&] { return started.size() == 2; }));
    // Both were started before either ended.
    EXPECT_TRUE(finished.empty());
    EXPECT_EQ(m_bench->runningBoards(), 2);
    QFile releaseFile(release);
    ASSERT_TRUE(releaseFile.open(QIODevice::WriteOnly));
    ASSERT_TRUE(waitFinished(2));
    std::set<std::uint64_t> numbers;
    for (const ProductionBoard &board : finished) {
        EXPECT_EQ(board.state, ProductionBoard::State::Passed) << board.record.error.toStdString();
        numbers.insert(board.record.serialNumber.value_or(0));
    }
    EXPECT_EQ(numbers, (std::set<std::uint64_t>{1000, 1007}));
    for (PluggedBoard *board : {&first, &second}) {
        const ProductionBoard &done = finished.at(0).port == board->name() ? finished.at(0)
                                                                           : finished.at(1);
        EXPECT_EQ(readEepromWithAvrdude(board->link(), m_dir.path()).mid(16, 4).toHex(),
                  serialBytes(std::uint32_t(*done.record.serialNumber)).toHex());
        EXPECT_EQ(board->board().flash().left(700), flashImage());
    }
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
    runLoopUntil([] { return false; }, 700);
    ASSERT_TRUE(finished.empty());
    pulled.unplug();
    ASSERT_TRUE(waitFinished(1));
    EXPECT_EQ(finished.back().state, ProductionBoard::State::Failed);
    EXPECT_TRUE(finished.back().record.error.contains(QStringLiteral("unplugged")))
            << finished.back().record.error.toStdString();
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
    EXPECT_EQ(finished.back().record.serialNumber, 1007u);

    // The next good board gets a new number: the failed boards' numbers are spent.
    PluggedBoard good(portPath(QStringLiteral("ttyV3")));
    ASSERT_TRUE(good.isReady());
    ASSERT_TRUE(good.plug());
    ASSERT_TRUE(waitFinished(3));
    EXPECT_EQ(finished.back().state, ProductionBoard::State::Passed)
            << finished.back().record.error.toStdString();
    EXPECT_EQ(finished.back().record.serialNumber, 1014u);
    EXPECT_EQ(m_bench->passed(), 1);
    EXPECT_EQ(m_bench->failed(), 2);

    const QStringList lines = logLines();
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
    dictionary[ProductionKeys::ports] = portPath(QStringLiteral("ttyVbench*"));
    ASSERT_FALSE(arm(dictionary));
    PluggedBoard other(portPath(QStringLiteral("ttyVdesk")));
    ASSERT_TRUE(other.isReady());
    ASSERT_TRUE(other.plug());
    runLoopUntil([] { return false; }, 500);
    EXPECT_TRUE(started.empty());
    PluggedBoard board(portPath(QStringLiteral("ttyVbench1")));
    ASSERT_TRUE(board.isReady());
    ASSERT_TRUE(board.plug());
    ASSERT_TRUE(waitFinished(1));
    EXPECT_EQ(finished.back().port, QStringLiteral("ttyVbench1"));
    EXPECT_EQ(finished.back().state, ProductionBoard::State::Passed);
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
    ASSERT_TRUE(runLoopUntil([&] { return started.size() == 1; }));
    m_bench->stop();
    EXPECT_FALSE(stopped);
    ASSERT_TRUE(runLoopUntil([&] { return stopped; }, 60000));
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished.back().state, ProductionBoard::State::Passed);

    // A board that appears after the stop is not programmed.
    PluggedBoard late(portPath(QStringLiteral("ttyV2")));
    ASSERT_TRUE(late.isReady());
    ASSERT_TRUE(late.plug());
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
                    process.waitForReadyRead(10);
                    m_err += process.readAllStandardError();
                    return m_err.contains("armed") || process.state() == QProcess::NotRunning;
                },
                60000))
                << m_err.constData();
        ASSERT_TRUE(m_err.contains("armed")) << m_err.constData();
    }
    // The lines on standard output so far, waiting for at least count.
    QStringList outputLines(QProcess &process, int count, int ms = 60000)
    {
        runLoopUntil(
                [&] {
                    m_out += process.readAllStandardOutput();
                    m_err += process.readAllStandardError();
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
        EXPECT_TRUE(lines.at(0).startsWith(QStringLiteral("PASS ttyV1 serial 1000 ")))
                << lines.at(0).toStdString();
        // Killed without a chance to save anything.
        ::kill(pid_t(batch.processId()), SIGKILL);
        batch.waitForFinished();
    }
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
        ASSERT_EQ(outputLines(batch, 1).size(), 1) << m_err.constData();
        ASSERT_TRUE(bad.plug());
        const QStringList lines = outputLines(batch, 2);
        ASSERT_EQ(lines.size(), 2) << m_err.constData();
        EXPECT_TRUE(lines.at(0).startsWith(QStringLiteral("PASS ttyV2 serial 1007 ")))
                << lines.at(0).toStdString();
        EXPECT_TRUE(lines.at(1).startsWith(QStringLiteral("FAIL ttyV3 serial 1014 ")))
                << lines.at(1).toStdString();
        EXPECT_EQ(readEepromWithAvrdude(good.link(), m_dir.path()).mid(16, 4).toHex(),
                  serialBytes(1007).toHex());
        // SIGTERM: the exit status counts the failed boards.
        batch.terminate();
        ASSERT_TRUE(batch.waitForFinished(60000));
        EXPECT_EQ(batch.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(batch.exitCode(), 1) << m_err.constData();
    }
    EXPECT_EQ(storedNext(), 1021);
    // Three boards in the log, with three different numbers; the killed run's line is there.
    const QStringList lines = logLines();
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines.at(1).contains(QStringLiteral(",1000,pass,")));
    EXPECT_TRUE(lines.at(2).contains(QStringLiteral(",1007,pass,")));
    EXPECT_TRUE(lines.at(3).contains(QStringLiteral(",1014,fail,")));
}

} // namespace
