// What avrdude's configuration says of its programmers and parts, read from what avrdude 7.1 and
// 8.2 print (recorded from the real programs; the comment lines of the configuration removed).
#include "avrdudetext.h"

#include "tool/tooldescriptions.h"

#include <gtest/gtest.h>

namespace {

// Builds a recording's file name from a name and a version, so "part-m328p" with "7.1" reads
// "part-m328p-7.1.txt", and returns its text as UTF-8 bytes, the form both parsers take.
QByteArray recorded(const char *name, const char *version)
{
    return avrdudeText(QStringLiteral("%1-%2.txt")
                               .arg(QLatin1StringView(name), QLatin1StringView(version))
                               .toLatin1()
                               .constData())
            .toUtf8();
}

// Keeps the memories' order, so comparing the result with a list checks both which memories there
// are and the order the part gives them in.
QStringList names(const QList<const MemoryDescription *> &memories)
{
    QStringList result;
    for (const MemoryDescription *memory : memories)
        result.append(memory->name);
    return result;
}

// Each test below runs once per version, so a recording must exist for every name and version pair
// it asks for.
const char *const versions[] = {"7.1", "8.2"};

} // namespace

TEST(ToolDescriptions, ProgrammersSayHowTheyConnectAndWhatTheyProgram)
{
    using Connection = ProgrammerConnection;
    // One programmer's expected reading; idsInBoth defaults to true, so only a case whose USB ids
    // are missing from the 7.1 recording needs a seventh value.
    struct Case
    {
        const char *id;
        Connection connection;
        QStringList modes;
        QList<quint16> vendorIds;
        QList<quint16> productIds;
        bool bitClock;
        bool idsInBoth = true; // avrdude 7 leaves some USB ids to the driver
    };
    const std::vector<Case> cases{
            {"usbasp", Connection::Usb, {"TPI", "ISP"}, {0x16c0}, {0x05dc}, true},
            {"arduino", Connection::Serial, {"SPM"}, {}, {}, false},
            {"wiring", Connection::Serial, {"SPM"}, {}, {}, false},
            {"stk500v2", Connection::Serial, {"TPI", "ISP"}, {}, {}, true},
            {"serialupdi", Connection::Serial, {"UPDI"}, {}, {}, false},
            // Another name for the same programmer, and a vendor id avrdude 7 leaves out.
            {"avrisp2", Connection::Usb, {"TPI", "ISP", "PDI"}, {0x03eb}, {0x2104}, true, false},
            {"pkobn_updi", Connection::Usb, {"UPDI"}, {0x03eb}, {0x2175}, true},
            {"usbtiny", Connection::Usb, {"TPI", "ISP"}, {0x1781}, {0x0c9f}, true},
    };
    for (const char *version : versions) {
        SCOPED_TRACE(version);
        const QByteArray text = recorded("programmer-config", version);
        const QList<ProgrammerDescription> programmers = ToolDescriptions::parseProgrammers(text);
        // Every programmer entry is read, and most of them are USB programmers.
        EXPECT_EQ(programmers.size(), text.count("\nprogrammer"));
        int usb = 0;
        for (const ProgrammerDescription &programmer : programmers)
            usb += programmer.connection == Connection::Usb ? 1 : 0;
        // Integer arithmetic: with 300 programmers, 300 * 2 / 3 is 200, and more than 200 must be
        // USB.
        EXPECT_GT(usb, programmers.size() * 2 / 3);

        for (const Case &c : cases) {
            SCOPED_TRACE(c.id);
            const ProgrammerDescription *programmer
                    = ToolDescriptions::programmer(programmers, QString::fromLatin1(c.id));
            ASSERT_TRUE(programmer);
            EXPECT_EQ(programmer->connection, c.connection);
            EXPECT_EQ(programmer->modes, c.modes);
            // For a case with idsInBoth false, the 7.1 run still checks connection, modes, bit
            // clock and description, but not the ids.
            if (c.idsInBoth || QLatin1StringView(version) != QLatin1StringView("7.1")) {
                EXPECT_EQ(programmer->usbVendorIds, c.vendorIds);
                EXPECT_EQ(programmer->usbProductIds, c.productIds);
            }
            EXPECT_EQ(programmer->adjustableBitClock, c.bitClock);
            EXPECT_FALSE(programmer->description.isEmpty());
        }
        // An unknown id must give no entry at all, not an empty one.
        EXPECT_EQ(ToolDescriptions::programmer(programmers, QStringLiteral("nope")), nullptr);
    }
}

TEST(ToolDescriptions, PartsGiveTheirInterfacesSignatureAndFuseMemories)
{
    for (const char *version : versions) {
        SCOPED_TRACE(version);
        const QList<PartDescription> m328p = ToolDescriptions::parseParts(
                recorded("part-m328p", version));
        // A failed ASSERT leaves the whole test, so a 7.1 failure also skips the 8.2 run.
        ASSERT_EQ(m328p.size(), 1);
        EXPECT_EQ(m328p[0].id, "m328p");
        EXPECT_EQ(m328p[0].description, "ATmega328P");
        EXPECT_EQ(m328p[0].modes, QStringList({"SPM", "ISP", "HVPP", "debugWIRE"}));
        EXPECT_EQ(m328p[0].signature, QByteArray("\x1e\x95\x0f", 3));
        // The fuse list is exact and ordered; the lock memory checked below must be found by
        // memory() yet is not among the fuses.
        EXPECT_EQ(names(m328p[0].fuses()), QStringList({"lfuse", "hfuse", "efuse"}));
        ASSERT_TRUE(m328p[0].memory(QStringLiteral("flash")));
        EXPECT_EQ(m328p[0].memory(QStringLiteral("flash"))->size, 32768);
        ASSERT_TRUE(m328p[0].memory(QStringLiteral("lock")));

        const QList<PartDescription> t1614 = ToolDescriptions::parseParts(
                recorded("part-t1614", version));
        ASSERT_EQ(t1614.size(), 1);
        EXPECT_EQ(t1614[0].modes, QStringList({"SPM", "UPDI"}));
        EXPECT_EQ(t1614[0].signature, QByteArray("\x1e\x94\x22", 3));
        EXPECT_EQ(
                names(t1614[0].fuses()),
                QStringList(
                        {"fuse0", "fuse1", "fuse2", "fuse4", "fuse5", "fuse6", "fuse7", "fuse8"}));
        // avrdude's other names for a fuse lead to it.
        const MemoryDescription *syscfg0 = t1614[0].memory(QStringLiteral("syscfg0"));
        ASSERT_TRUE(syscfg0);
        EXPECT_EQ(syscfg0->name, "fuse5");
        const MemoryDescription *fuse7 = t1614[0].memory(QStringLiteral("fuse7"));
        ASSERT_TRUE(fuse7);
        EXPECT_EQ(fuse7->aliases, QStringList({"append", "codesize"}));
        // A fuse name from another family of parts must not match any of this part's fuses.
        EXPECT_EQ(t1614[0].memory(QStringLiteral("lfuse")), nullptr);
    }
    // Only avrdude 8 gives the factory values.
    const QList<PartDescription> m328p = ToolDescriptions::parseParts(
            recorded("part-m328p", "8.2"));
    ASSERT_EQ(m328p.size(), 1);
    // These dereferences rely on the fuse check above having found lfuse and hfuse in this same
    // recording.
    EXPECT_EQ(m328p[0].memory(QStringLiteral("lfuse"))->initialValue, 0x62);
    EXPECT_EQ(m328p[0].memory(QStringLiteral("hfuse"))->initialValue, 0xd9);
}

// Text that is not avrdude's configuration, or breaks off, gives what it holds and nothing more.
TEST(ToolDescriptions, BrokenTextGivesNoInventedEntries)
{
    // Both parsers read every text, so each case gives the count each one must return; a
    // programmer-only text must give no parts.
    struct Case
    {
        const char *name;
        QByteArray text;
        int programmers;
        int parts;
    };
    // An entry with no id is dropped, while an entry cut off after its id is still returned with
    // what was read.
    const std::vector<Case> cases{
            {"empty", "", 0, 0},
            {"no id", "programmer\n  desc = \"x\";\n;\n", 0, 0},
            {"cut off in a value", "programmer\n  id = \"a\";\n  usbpid = 0x1,\n", 1, 0},
            {"a comment with a quote", "programmer # \"odd\n  id = \"a\"; # x \"y\n;\n", 1, 0},
            {"part cut off in a memory",
             "part\n  id = \"p\";\n  memory \"flash\"\n  size = 4",
             0,
             1},
            {"numbers out of range",
             "programmer\n id = \"a\";\n usbvid = 0x10000, -1, zz;\n;\n"
             "part\n id = \"p\";\n signature = 0x1e 0x1ff 0x0f;\n;\n",
             1,
             1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QList<ProgrammerDescription> programmers = ToolDescriptions::parseProgrammers(c.text);
        EXPECT_EQ(programmers.size(), c.programmers);
        // No case gives a readable vendor id: 0x10000 exceeds 16 bits, -1 is negative and zz is
        // not a number, and each must be dropped rather than wrapped or read as zero.
        for (const ProgrammerDescription &programmer : programmers)
            EXPECT_TRUE(programmer.usbVendorIds.isEmpty());
        const QList<PartDescription> parts = ToolDescriptions::parseParts(c.text);
        EXPECT_EQ(parts.size(), c.parts);
        // One byte out of range, 0x1ff, must leave the whole signature empty rather than keep the
        // other two bytes.
        for (const PartDescription &part : parts)
            EXPECT_TRUE(part.signature.isEmpty());
    }
}
