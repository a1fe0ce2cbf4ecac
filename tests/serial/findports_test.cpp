// The plain port enumeration over a registry whose answers the test chooses.
#include "fakeportregistry.h"
#include "serial/findports.h"

#include <gtest/gtest.h>

namespace {

// Builds `count` ports named ttyUSB0 to ttyUSB{count-1}, each with its /dev path; for example, 3
// gives ttyUSB0, ttyUSB1 and ttyUSB2. firstNames and firstPaths build the same sequences, so
// expected lists line up entry for entry.
QList<SerialPort> numberedPorts(int count)
{
    QList<SerialPort> ports;
    for (int i = 0; i < count; ++i)
        ports.append({QStringLiteral("ttyUSB%1").arg(i), QStringLiteral("/dev/ttyUSB%1").arg(i)});
    return ports;
}

// One parameterized case: what the fake registry returns, the limit passed to findPorts, and the
// names and paths expected back. `name` becomes the case's suffix through the lambda given to
// INSTANTIATE_TEST_SUITE_P.
struct FindCase
{
    const char *name;
    QList<SerialPort> registry;
    int max;
    QStringList names;
    QStringList paths;
};

class FindPorts : public ::testing::TestWithParam<FindCase>
{};

// The output lists start with three stale entries, so matching the expected lists shows that
// findPorts replaces their contents rather than appending. The returned count must equal the
// number of names.
TEST_P(FindPorts, ListsUsablePortsInRegistryOrderUpToMax)
{
    const FindCase &c = GetParam();
    FakePortRegistry registry;
    registry.setPorts(c.registry);
    // Stale entries from an earlier, longer enumeration must not survive.
    QStringList names{QStringLiteral("stale1"), QStringLiteral("stale2"), QStringLiteral("stale3")};
    QStringList paths = names;
    const int count = findPorts(registry, &names, &paths, c.max);
    EXPECT_EQ(count, c.names.size());
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(paths, c.paths);
    // With a limit of zero or less the registry must not be asked at all; otherwise it is asked
    // exactly once.
    EXPECT_EQ(registry.calls(), c.max > 0 ? 1 : 0);
}

QStringList firstNames(int count)
{
    QStringList names;
    for (int i = 0; i < count; ++i)
        names.append(QStringLiteral("ttyUSB%1").arg(i));
    return names;
}

QStringList firstPaths(int count)
{
    QStringList paths;
    for (int i = 0; i < count; ++i)
        paths.append(QStringLiteral("/dev/ttyUSB%1").arg(i));
    return paths;
}

// noPath has an empty path and noName an empty name; the cases expect both to be skipped.
const SerialPort acm0{QStringLiteral("ttyACM0"), QStringLiteral("/dev/ttyACM0")};
const SerialPort acm1{QStringLiteral("ttyACM1"), QStringLiteral("/dev/ttyACM1")};
const SerialPort noPath{QStringLiteral("ttyX"), QString()};
const SerialPort noName{QString(), QStringLiteral("/dev/ttyY")};

// The cases take maxPorts to be 32. For example, noPath and noName followed by 33 numbered ports
// still give ttyUSB0 to ttyUSB31, because skipped entries use none of the 32 slots.
INSTANTIATE_TEST_SUITE_P(
        Registries,
        FindPorts,
        ::testing::Values(
                FindCase{"NoDevice", {}, maxPorts, {}, {}},
                FindCase{"One", {acm0}, maxPorts, {"ttyACM0"}, {"/dev/ttyACM0"}},
                FindCase{"ExactlyMax", numberedPorts(32), maxPorts, firstNames(32), firstPaths(32)},
                FindCase{"MoreThanMaxKeepsTheFirst",
                         numberedPorts(40),
                         maxPorts,
                         firstNames(32),
                         firstPaths(32)},
                FindCase{"EntriesWithoutPathOrNameTakeNoIndex",
                         {noPath, acm0, noName, SerialPort{}, acm1},
                         maxPorts,
                         {"ttyACM0", "ttyACM1"},
                         {"/dev/ttyACM0", "/dev/ttyACM1"}},
                FindCase{"SkippedEntriesDoNotCountTowardsMax",
                         QList<SerialPort>{noPath, noName} + numberedPorts(33),
                         maxPorts,
                         firstNames(32),
                         firstPaths(32)},
                FindCase{"DuplicateNamesBothAppear",
                         {acm0, {QStringLiteral("ttyACM0"), QStringLiteral("/dev/other")}},
                         maxPorts,
                         {"ttyACM0", "ttyACM0"},
                         {"/dev/ttyACM0", "/dev/other"}},
                FindCase{"SmallerLimit", numberedPorts(5), 2, firstNames(2), firstPaths(2)},
                FindCase{"ZeroLimit", numberedPorts(5), 0, {}, {}},
                FindCase{"NegativeLimit", numberedPorts(5), -1, {}, {}}),
        [](const auto &info) { return std::string(info.param.name); });

// Null list pointers ask only for the count. The trailing noPath entry is skipped, so both calls
// give 3, and a names list alone can be filled while paths stays null.
TEST(FindPorts, CountOnlyWithoutLists)
{
    FakePortRegistry registry;
    registry.setPorts(numberedPorts(3) + QList<SerialPort>{noPath});
    EXPECT_EQ(findPorts(registry, nullptr, nullptr, maxPorts), 3);
    QStringList names;
    EXPECT_EQ(findPorts(registry, &names, nullptr, maxPorts), 3);
    EXPECT_EQ(names, firstNames(3));
}

TEST(FindPorts, EveryCallEnumeratesAfresh)
{
    FakePortRegistry registry;
    // Call 0 returns one port and call 1 returns two, so a result of 2 from the second findPorts
    // shows the first enumeration was not reused.
    registry.setScript([](int call) { return numberedPorts(call + 1); });
    QStringList names;
    QStringList paths;
    EXPECT_EQ(findPorts(registry, &names, &paths, maxPorts), 1);
    EXPECT_EQ(findPorts(registry, &names, &paths, maxPorts), 2);
    EXPECT_EQ(names, firstNames(2));
    EXPECT_EQ(registry.calls(), 2);
}

} // namespace
