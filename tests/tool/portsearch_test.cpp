// The port of a run: the selected port's path, or the bootloader's new port that "(Dynamic)" waits
// for, with registry scripts and a recording pause.
#include "fakeportregistry.h"
#include "recordingpause.h"

#include "serial/findports.h"
#include "tool/arguments.h"
#include "tool/portsearch.h"

#include <gtest/gtest.h>

#include <variant>

namespace {

// Builds a port whose path is its name under /dev, so the scripts below list bare names while the
// expected results are /dev paths.
SerialPort port(const QString &name)
{
    return {name, QStringLiteral("/dev/") + name};
}

// Keeps the given order, which matters because the search compares enumerations position by
// position.
QList<SerialPort> ports(const QStringList &names)
{
    QList<SerialPort> list;
    for (const QString &name : names)
        list.append(port(name));
    return list;
}

// "(Dynamic)" selected in a menu that lists the given ports.
SerialPortChoice dynamicSelection(int listed)
{
    SerialPortChoice selection;
    // The menu holds the listed ports plus one entry after them, and pointing the index at that
    // last entry is what selects "(Dynamic)". The listed paths are never among the results the
    // dynamic cases expect.
    selection.menuCount = listed + 1;
    selection.index = listed;
    for (int i = 0; i < listed; ++i)
        selection.paths << QStringLiteral("/dev/listed%1").arg(i);
    return selection;
}

const QString notSelected = QStringLiteral("Serial Port not selected.");
const QString notSelectedInfo = QStringLiteral(
        "Please select the serial port in the Serial Port popup menu in the Port tab.");

} // namespace

TEST(PortSearch, ListedPortGivesItsPathWithoutEnumerating)
{
    FakePortRegistry registry;
    RecordingPause pause;
    SerialPortChoice selection;
    selection.menuCount = 3;
    selection.index = 1;
    selection.paths = {QStringLiteral("/dev/ttyACM0"), QStringLiteral("/dev/ttyUSB0")};

    // Index 1 of a three-entry menu is the second listed path; the third entry, one past the two
    // paths, would be "(Dynamic)".
    const auto result = PortSearch::getPort(selection, registry, pause);
    ASSERT_TRUE(std::holds_alternative<QString>(result));
    EXPECT_EQ(std::get<QString>(result), QStringLiteral("/dev/ttyUSB0"));
    // A listed choice is answered from the selection alone, with no enumeration and no pause.
    EXPECT_EQ(registry.calls(), 0);
    EXPECT_TRUE(pause.pauses().isEmpty());
}

TEST(PortSearch, NoUsablePortIsRefusedAsNotSelected)
{
    struct Row
    {
        const char *name;
        int portIndex;
        int menuCount;
        QStringList paths;
    };
    // Each row breaks the choice a different way: a negative index, an empty path, an index with
    // no path behind it, an index past menuCount, and an empty menu. Every row must give
    // NotSelected and never start a search.
    const Row rows[] = {
            {"nothing selected", -1, 3, {QStringLiteral("/dev/a"), QStringLiteral("/dev/b")}},
            {"listed port with an empty path", 0, 3, {QString(), QStringLiteral("/dev/b")}},
            {"listed port with no path at all", 1, 3, {QStringLiteral("/dev/a")}},
            {"index past the menu", 5, 3, {QStringLiteral("/dev/a"), QStringLiteral("/dev/b")}},
            {"empty menu, no selection", -1, 0, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FakePortRegistry registry;
        RecordingPause pause;
        SerialPortChoice selection;
        selection.index = row.portIndex;
        selection.menuCount = row.menuCount;
        selection.paths = row.paths;

        const auto result = PortSearch::getPort(selection, registry, pause);
        ASSERT_TRUE(std::holds_alternative<PortSearch::Failure>(result));
        EXPECT_EQ(std::get<PortSearch::Failure>(result), PortSearch::Failure::NotSelected);
        // refusalFor turns the failure into the user-facing message and informative text checked
        // below.
        const Refusal refusal = PortSearch::refusalFor(std::get<PortSearch::Failure>(result));
        EXPECT_EQ(refusal.message, notSelected);
        EXPECT_EQ(refusal.informative, notSelectedInfo);
        EXPECT_EQ(registry.calls(), 0) << "no search without (Dynamic)";
    }
}

TEST(PortSearch, DynamicFindsTheNewPort)
{
    struct Row
    {
        const char *name;
        int listed; // ports in the menu when the request is made
        // The registry's answer to each enumeration; the last one repeats.
        QList<QStringList> script;
        QString expected;
        int expectedPauses;
    };
    const QStringList two{QStringLiteral("ttyS0"), QStringLiteral("ttyACM0")};
    const QStringList three{QStringLiteral("ttyS0"),
                            QStringLiteral("ttyACM0"),
                            QStringLiteral("ttyACM1")};
    // Call 0 is the baseline taken when the request is made. After it, each enumeration that finds
    // nothing new is followed by one pause. In the first row calls 1 to 3 miss, giving three
    // pauses, and call 4 finds ttyACM1. In the last row calls 1 to 99 miss and call 100 finds it.
    // In the fourth row the baseline is empty, so the first port that appears is new.
    const Row rows[] = {
            {"a third port is added at the end after three polls",
             2,
             {two, two, two, two, three},
             QStringLiteral("/dev/ttyACM1"),
             3},
            {"the board's port vanishes in its reset and returns under a new path",
             2,
             {two,
              two,
              {QStringLiteral("ttyS0")}, // gone: the baseline is lowered ...
              {QStringLiteral("ttyS0")}, // ... by this re-enumeration
              {QStringLiteral("ttyS0")},
              {QStringLiteral("ttyS0"), QStringLiteral("ttyACM1")}},
             QStringLiteral("/dev/ttyACM1"),
             3},
            {"another device plugged in between is taken (positional comparison)",
             2,
             {two, {QStringLiteral("ttyS0"), QStringLiteral("ttyUSB0"), QStringLiteral("ttyACM0")}},
             QStringLiteral("/dev/ttyUSB0"),
             0},
            {"no port at all: the first port listed",
             0,
             {{}, {}, {}, {}, {}, {}, {QStringLiteral("ttyACM0")}},
             QStringLiteral("/dev/ttyACM0"),
             5},
            {"found on the 100th enumeration after the baseline",
             2,
             [&] {
                 QList<QStringList> s(100, two);
                 s.append(three);
                 return s;
             }(),
             QStringLiteral("/dev/ttyACM1"),
             99},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FakePortRegistry registry;
        const QList<QStringList> script = row.script;
        // In the second row the shorter list at call 2 leads to call 3 being taken as the lowered
        // baseline. Call 1, the pair of calls 2 and 3, and call 4 then cost one pause each, three
        // in all, before call 5 finds ttyACM1.
        registry.setScript([script](int call) {
            // The call index is clamped to the script's last entry, so a script that has run out
            // keeps answering with its final list.
            return ports(script.at(std::min<qsizetype>(call, script.size() - 1)));
        });
        RecordingPause pause;

        const auto result = PortSearch::getPort(dynamicSelection(row.listed), registry, pause);
        ASSERT_TRUE(std::holds_alternative<QString>(result));
        EXPECT_EQ(std::get<QString>(result), row.expected);
        // Every pause asked for is 80 ms, the poll interval.
        EXPECT_EQ(pause.pauses().size(), row.expectedPauses);
        for (const int ms : pause.pauses())
            EXPECT_EQ(ms, 80);
    }
}

TEST(PortSearch, DynamicTimesOutAfterHundredPolls)
{
    struct Row
    {
        const char *name;
        QList<SerialPort> before;
        QList<SerialPort> after;
    };
    QList<SerialPort> many;
    // There are 33 ports before the new one, so the added ttyACM0 sits at position 34, beyond the
    // first 32.
    for (int i = 0; i < 33; ++i)
        many.append(port(QStringLiteral("ttyV%1").arg(i)));
    QList<SerialPort> manyPlusOne = many;
    manyPlusOne.append(port(QStringLiteral("ttyACM0")));
    const Row rows[] = {
            {"nothing changes", ports({QStringLiteral("ttyS0")}), ports({QStringLiteral("ttyS0")})},
            {"a port beyond the 32nd is not seen", many, manyPlusOne},
            {"a port without a path does not count",
             ports({QStringLiteral("ttyS0")}),
             ports({QStringLiteral("ttyS0")})
                     + QList<SerialPort>{{QStringLiteral("ttyX"), QString()}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FakePortRegistry registry;
        // Only call 0, the baseline, sees the before list. Every poll sees the after list, which
        // must never count as a new port.
        registry.setScript([&row](int call) { return call == 0 ? row.before : row.after; });
        RecordingPause pause;

        const auto result = PortSearch::getPort(dynamicSelection(1), registry, pause);
        ASSERT_TRUE(std::holds_alternative<PortSearch::Failure>(result));
        EXPECT_EQ(std::get<PortSearch::Failure>(result), PortSearch::Failure::TimedOut);
        // The limit is 100 polls of 80 ms. Each missed poll, the last one included, takes a pause,
        // and there are 101 enumerations counting the baseline.
        EXPECT_EQ(pause.pauses(), QList<int>(100, 80));
        EXPECT_EQ(registry.calls(), 101) << "one baseline and one enumeration per poll";
        EXPECT_EQ(PortSearch::refusalFor(std::get<PortSearch::Failure>(result)).message,
                  QStringLiteral("Port search timed out."));
    }
}

TEST(PortSearch, EachRequestTakesAFreshBaseline)
{
    // The first request finds ttyACM1; the second starts from the list that includes it and waits
    // for the next new port instead of returning ttyACM1 again.
    FakePortRegistry registry;
    // Calls 0 and 1 are the first request's baseline and first miss, and call 2 is its find. Calls
    // 3 and 4 are the second request's baseline and miss, and call 5 is its find. The second
    // baseline already holds ttyACM1, so only ttyACM2 is new.
    registry.setScript([](int call) {
        if (call < 2)
            return ports({QStringLiteral("ttyS0")});
        if (call < 5)
            return ports({QStringLiteral("ttyS0"), QStringLiteral("ttyACM1")});
        return ports(
                {QStringLiteral("ttyS0"), QStringLiteral("ttyACM1"), QStringLiteral("ttyACM2")});
    });
    RecordingPause pause;
    const auto first = PortSearch::getPort(dynamicSelection(1), registry, pause);
    ASSERT_TRUE(std::holds_alternative<QString>(first));
    EXPECT_EQ(std::get<QString>(first), QStringLiteral("/dev/ttyACM1"));
    const auto second = PortSearch::getPort(dynamicSelection(1), registry, pause);
    ASSERT_TRUE(std::holds_alternative<QString>(second));
    EXPECT_EQ(std::get<QString>(second), QStringLiteral("/dev/ttyACM2"));
}

// A pause that may be cancelled hears the search begin and end once each; a cancel ends the search
// after the pause in which it came, with a refusal that has no words (nothing to tell the user).
TEST(PortSearch, CancelledSearchEndsAtOnceWithoutAnAlert)
{
    // A pause that records the search's start and end notifications and can turn cancelled partway
    // through.
    class CancellingPause : public PortSearchPause
    {
    public:
        void pause(int) override
        {
            // The count is incremented before it is compared, so with cancelAt left at 0 it never
            // matches and the pause never cancels.
            if (++pauses == cancelAt)
                isCancelled = true;
        }
        void searchStarted(int polls, int milliseconds) override
        {
            started.append({polls, milliseconds});
        }
        void searchEnded() override { ++ended; }
        bool cancelled() const override { return isCancelled; }

        int cancelAt = 0;
        int pauses = 0;
        bool isCancelled = false;
        QList<QPair<int, int>> started;
        int ended = 0;
    };

    FakePortRegistry registry;
    registry.setPorts(ports({"ttyS0"}));
    CancellingPause pause;
    // The third pause sets the flag, and the search stops right after it, so exactly three pauses
    // are taken.
    pause.cancelAt = 3;
    const auto result = PortSearch::getPort(dynamicSelection(1), registry, pause);
    ASSERT_TRUE(std::holds_alternative<PortSearch::Failure>(result));
    EXPECT_EQ(std::get<PortSearch::Failure>(result), PortSearch::Failure::Cancelled);
    EXPECT_EQ(pause.pauses, 3);
    // searchStarted hears the poll limit and the interval, 100 polls and 80 ms, once for the whole
    // search.
    EXPECT_EQ(pause.started, (QList<QPair<int, int>>{{100, 80}}));
    EXPECT_EQ(pause.ended, 1);
    // An empty message marks the refusal as one the user is not told about.
    EXPECT_TRUE(PortSearch::refusalFor(PortSearch::Failure::Cancelled).message.isEmpty());

    // A port found ends the search too, once.
    CancellingPause finding;
    FakePortRegistry appearing;
    // Calls 0 to 2, the baseline and two misses, list only ttyS0. Call 3 adds ttyACM0 at position
    // 1.
    appearing.setScript([](int call) {
        return call < 3 ? ports({"ttyS0"}) : ports({"ttyS0", "ttyACM0"});
    });
    const auto found = PortSearch::getPort(dynamicSelection(1), appearing, finding);
    ASSERT_TRUE(std::holds_alternative<QString>(found));
    EXPECT_EQ(std::get<QString>(found), "/dev/ttyACM0");
    EXPECT_EQ(finding.ended, 1);
    // Finding a port still gives exactly one searchStarted and one searchEnded, just as a cancel
    // does.
    EXPECT_EQ(finding.started.size(), 1);
}
