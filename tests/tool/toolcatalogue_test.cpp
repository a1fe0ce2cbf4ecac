// What the installed avrdude knows: its listings parsed, and the real Debian avrdude read.
#include "avrdudetext.h"

#include "model/catalogues.h"
#include "tool/toolcatalogue.h"

#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

const bool haveAvrdude = QFileInfo(QStringLiteral("/usr/bin/avrdude")).isExecutable();

} // namespace

TEST(ToolCatalogue, ListingsAndFactsAreParsed)
{
    const QByteArray listing = "\nValid parts are:\n"
                               "  m328p      = ATmega328P\n"
                               "  m4809      = ATmega4809\n"
                               "  t85        = ATtiny85\n"
                               "noise = not indented\n";
    const QList<ToolCatalogue::Entry> parts = ToolCatalogue::parseListing(listing);
    ASSERT_EQ(parts.size(), 3);
    EXPECT_EQ(parts.at(1), ToolCatalogue::Entry("m4809", "ATmega4809"));

    const QByteArray facts
            = "  'ATmega328P' =>       [0x1E, 0x95, 0x0F, 0x00000000, 0x08000, 0x080, 0x000000, "
              "0x0400, 0x004, 3, 0x7f5, 0x0013, 'PM_SPM | PM_ISP'], # /etc/avrdude.conf 8044\n"
              "  'ATmega4809' =>       [0x1E, 0x96, 0x51, 0x00004000, 0x0c000, 0x080, 0x001400, "
              "0x0100, 0x040, 0, 0x000, 0x0013, 'PM_SPM | PM_UPDI'], # /etc/avrdude.conf 14854\n"
              "  'ATtiny85' => [broken line\n";
    const QList<ToolCatalogue::Part> table = ToolCatalogue::parseFacts(facts, parts);
    ASSERT_EQ(table.size(), 3);
    EXPECT_EQ(table.at(0).signature, QByteArray("\x1e\x95\x0f", 3));
    EXPECT_EQ(table.at(0).flashSize, 32768);
    EXPECT_EQ(table.at(0).eepromSize, 1024);
    EXPECT_EQ(table.at(1).flashSize, 0xc000);
    EXPECT_EQ(table.at(1).eepromSize, 256);
    // A part without facts keeps its name and has no sizes.
    EXPECT_EQ(table.at(2).identifier, "t85");
    EXPECT_TRUE(table.at(2).signature.isEmpty());
    EXPECT_EQ(table.at(2).flashSize, -1);
}

// The listings as avrdude 7.1 and 8.2 print them (recorded from the real programs): avrdude 8
// adds the interfaces and a part's other names to each description, which must not change the
// descriptions sessions store, nor lose the part data joined to them.
TEST(ToolCatalogue, BothVersionsListingsGiveTheSameNamesAndFacts)
{
    struct Case
    {
        const char *version;
        const char *arduinoDescription;
        const char *jtag1Description;
    };
    // A bracket that is not a list of interfaces stays in the description.
    const std::vector<Case> cases{{"7.1",
                                   "Arduino for bootloader using STK500 v1 protocol",
                                   "Atmel JTAG ICE (mkI)"},
                                  {"8.2",
                                   "Arduino bootloader using STK500 v1 protocol",
                                   "Atmel JTAG ICE mkI"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        const auto data = [&](const char *name) {
            return avrdudeText(QStringLiteral("%1-%2.txt")
                                       .arg(QLatin1StringView(name), QLatin1StringView(c.version))
                                       .toLatin1()
                                       .constData())
                    .toUtf8();
        };
        ToolCatalogue catalogue;
        catalogue.programmers = ToolCatalogue::parseListing(data("programmers"));
        catalogue.parts = ToolCatalogue::parseListing(data("parts"));
        catalogue.partFacts = ToolCatalogue::parseFacts(data("partdata"), catalogue.parts);

        EXPECT_TRUE(catalogue.programmers.contains(
                ToolCatalogue::Entry("arduino", QString::fromUtf8(c.arduinoDescription))));
        EXPECT_TRUE(catalogue.programmers.contains(
                ToolCatalogue::Entry("jtag1", QString::fromUtf8(c.jtag1Description))));
        EXPECT_TRUE(catalogue.parts.contains(ToolCatalogue::Entry("m128", "ATmega128")));
        EXPECT_TRUE(catalogue.parts.contains(ToolCatalogue::Entry("uc3a0512", "AT32UC3A0512")));

        int withFacts = 0;
        for (const ToolCatalogue::Part &part : catalogue.partFacts)
            withFacts += part.flashSize > 0 && part.signature.size() == 3 ? 1 : 0;
        EXPECT_GT(withFacts, catalogue.partFacts.size() * 9 / 10);

        const ToolCatalogue::Part *m328p = catalogue.part(QStringLiteral("m328p"));
        ASSERT_TRUE(m328p);
        EXPECT_EQ(m328p->description, "ATmega328P");
        EXPECT_EQ(m328p->signature, QByteArray("\x1e\x95\x0f", 3));
        EXPECT_EQ(m328p->flashSize, 32768);
        EXPECT_EQ(m328p->eepromSize, 1024);
        EXPECT_EQ(m328p->modes, QStringList({"SPM", "ISP", "HVPP", "debugWIRE"}));
        const ToolCatalogue::Part *t1614 = catalogue.part(QStringLiteral("t1614"));
        ASSERT_TRUE(t1614);
        EXPECT_EQ(t1614->flashSize, 16384);
        EXPECT_EQ(t1614->modes, QStringList({"SPM", "UPDI"}));
    }
}

TEST(ToolCatalogue, OnlyAListOfInterfacesIsTakenFromTheDescription)
{
    struct Case
    {
        const char *text;
        const char *description;
        QStringList modes;
    };
    const std::vector<Case> cases{
            {"ATmega328P (SPM, ISP, HVPP, debugWIRE)",
             "ATmega328P",
             {"SPM", "ISP", "HVPP", "debugWIRE"}},
            {"ATmega103, ATmega103L (SPM, ISP, HVPP)", "ATmega103", {"SPM", "ISP", "HVPP"}},
            {"Openmoko debug board (v3)", "Openmoko debug board (v3)", {}},
            {"FLIP for bootloader (ISP, mkII)", "FLIP for bootloader (ISP, mkII)", {}},
            {"deprecated, use 'uc3a0512'", "deprecated, use 'uc3a0512'", {}},
            {"USBasp, http://www.fischl.de/usbasp/", "USBasp, http://www.fischl.de/usbasp/", {}},
            {"(UPDI)", "(UPDI)", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(ToolCatalogue::listedDescription(text), QString::fromUtf8(c.description));
        EXPECT_EQ(ToolCatalogue::listedModes(text), c.modes);
    }
}

// The rows below the built-in ones: only what the built-in rows lack, each title unique.
TEST(ToolCatalogue, AppendedRowsHoldWhatTheBuiltInRowsLack)
{
    const QList<ToolCatalogue::Entry> programmers{{"arduino", "Arduino for bootloader"},
                                                  {"wiring", "Wiring"},
                                                  {"urclock", "Urclock programmer"}};
    const AppendedRows presets = Catalogues::programmerPresets();
    const AppendedRows rows = Catalogues::toolRows(Catalogues::programmer(),
                                                   presets,
                                                   programmers,
                                                   true);
    ASSERT_EQ(rows.size(), 3); // a separator, wiring and urclock; "arduino" is a built-in row
    EXPECT_TRUE(rows.at(0).title.isEmpty());
    EXPECT_EQ(rows.at(1).title, "Wiring (wiring)");
    EXPECT_EQ(rows.at(2).identifier, "urclock");

    // A description that is a built-in title gets the identifier.
    const QList<ToolCatalogue::Entry> parts{{"m328p", "ATmega328P"},
                                            {"m328pb", "ATmega328PB"},
                                            {"t85x", "ATtiny85"}};
    const AppendedRows partRows = Catalogues::toolRows(Catalogues::part(), {}, parts, false);
    ASSERT_EQ(partRows.size(), 3);
    EXPECT_EQ(partRows.at(1).title, "ATmega328PB");
    EXPECT_EQ(partRows.at(2).title, "ATtiny85 (t85x)");

    // Menu indices over built-in and appended rows.
    const int builtIn = int(Catalogues::part().size());
    EXPECT_EQ(Catalogues::indexOfTitle(Catalogues::part(), partRows, "ATmega328PB"), builtIn + 1);
    EXPECT_EQ(Catalogues::identifierAt(Catalogues::part(), partRows, builtIn + 1), "m328pb");
    EXPECT_EQ(Catalogues::identifierAt(Catalogues::part(), partRows, builtIn), std::nullopt);
    EXPECT_EQ(Catalogues::identifierAt(Catalogues::part(), partRows, builtIn + 3), std::nullopt);
    EXPECT_EQ(Catalogues::identifierAt(Catalogues::part(), partRows, 49), "m328p");
    // The presets carry their speed.
    const int mega = Catalogues::indexOfTitle(Catalogues::programmer(),
                                              presets,
                                              "Arduino Mega 2560");
    ASSERT_GT(mega, 45);
    EXPECT_EQ(Catalogues::appendedAt(Catalogues::programmer(), presets, mega)->speed, 115200);
    EXPECT_EQ(Catalogues::identifierAt(Catalogues::programmer(), presets, mega), "wiring");
}

TEST(ToolCatalogue, DebiansAvrdudeIsRead)
{
    if (!haveAvrdude)
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    const ToolCatalogue catalogue = ToolCatalogue::read(QStringLiteral("/usr/bin/avrdude"));
    EXPECT_TRUE(catalogue.problem.isEmpty()) << catalogue.problem.toStdString();
    for (const char *programmer : {"wiring", "urclock", "serialupdi", "arduino", "stk500v1"})
        EXPECT_TRUE(catalogue.hasProgrammer(QString::fromLatin1(programmer))) << programmer;
    const ToolCatalogue::Part *m328p = catalogue.part(QStringLiteral("m328p"));
    ASSERT_TRUE(m328p);
    EXPECT_EQ(m328p->description, "ATmega328P");
    EXPECT_EQ(m328p->flashSize, 32768);
    EXPECT_EQ(m328p->eepromSize, 1024);
    const ToolCatalogue::Part *mega = catalogue.part(QStringLiteral("m2560"));
    ASSERT_TRUE(mega);
    EXPECT_EQ(mega->flashSize, 256 * 1024);
    ASSERT_TRUE(catalogue.part(QStringLiteral("m4809")));

    QStringList sharing;
    for (const ToolCatalogue::Part *part :
         catalogue.partsWithSignature(QByteArray("\x1e\x95\x0f", 3)))
        sharing << part->identifier;
    EXPECT_TRUE(sharing.contains("m328p")) << sharing.join(' ').toStdString();
    EXPECT_FALSE(sharing.contains("m328")); // 1E 95 14
    EXPECT_TRUE(catalogue.partsWithSignature(QByteArray("\x00\x00\x00", 3)).isEmpty());

    // A tool that is not there is said so, not taken for an empty catalogue.
    const ToolCatalogue none = ToolCatalogue::read(QStringLiteral("/nonexistent/bin/avrdude"));
    EXPECT_FALSE(none.problem.isEmpty());
    EXPECT_TRUE(none.isEmpty());
}
