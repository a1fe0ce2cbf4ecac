// What the installed avrdude knows: its listings parsed, and the real Debian avrdude read.
#include "avrdudetext.h"
#include "eventloopwait.h"
#include "qtprinters.h"

#include "model/catalogues.h"
#include "tool/toolcatalogue.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

namespace {

const bool haveAvrdude = QFileInfo(QStringLiteral("/usr/bin/avrdude")).isExecutable();

// A tool in a folder of its own whose answers are a shell script's; $2 is "?" for the programmer
// and part listings ("-c ?", "-p ?") and "*/d" for the parts' facts.
class ScriptedTool
{
public:
    ScriptedTool() = default;
    explicit ScriptedTool(const QByteArray &script) { write(script); }
    void write(const QByteArray &script) const
    {
        QFile file(path());
        if (file.open(QIODevice::WriteOnly)) {
            file.write("#!/bin/sh\n" + script + '\n');
            file.close();
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
    }
    QString path() const { return m_dir.filePath(QStringLiteral("avrdude")); }
    QString file(const QString &name) const { return m_dir.filePath(name); }
    // Shell text that waits until open() has been called.
    QByteArray waitForOpening() const
    {
        return "while [ ! -e '" + QFile::encodeName(file(QStringLiteral("open")))
               + "' ]; do "
                 "sleep 0.02; done";
    }
    void open() const
    {
        QFile gate(file(QStringLiteral("open")));
        gate.open(QIODevice::WriteOnly);
    }

private:
    QTemporaryDir m_dir;
};

// Shell text that writes count listing entries ("  p0 = Part 0", ...).
QByteArray entries(qsizetype count)
{
    return "awk 'BEGIN { for (i = 0; i < " + QByteArray::number(count)
           + "; i++) printf \"  p%d = Part %d\\n\", i, i }'";
}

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

    // A tool that is not there is said so, not taken for an empty catalogue, nor kept.
    const QTemporaryDir cache;
    const ToolCatalogue none = ToolCatalogue::read(QStringLiteral("/nonexistent/bin/avrdude"),
                                                   cache.path());
    EXPECT_FALSE(none.problem.isEmpty());
    EXPECT_TRUE(none.isEmpty());
    EXPECT_TRUE(QDir(cache.path()).isEmpty());
}

// What avrdude writes is read up to bounds far above any real avrdude's: a listing past one is not
// taken, its tool is stopped, and the problem says why.
TEST(ToolCatalogue, ListingsPastTheBoundsAreNotTaken)
{
    struct Case
    {
        const char *name;
        QByteArray script;
        const char *problem; // after the tool's path; empty: read without a problem
        qsizetype programmers;
        qsizetype parts;
    };
    const Case cases[] = {
            {"a listing that never ends",
             "echo $$ > \"$(dirname \"$0\")/pid\"; exec yes '  p = a listing that never ends'",
             "-c ? wrote more than 4 MB, far more than avrdude lists",
             0,
             0},
            {"a large listing of few entries",
             "awk 'BEGIN { for (i = 0; i < 50000; i++) printf \"# %0100d\\n\", i }'",
             "-c ? wrote more than 4 MB, far more than avrdude lists",
             0,
             0},
            {"more programmers than the bound",
             entries(ToolCatalogue::maxListingEntries + 1),
             "-c ? listed more than 10000 programmers, far more than avrdude has",
             0,
             0},
            {"more parts than the bound",
             "if [ \"$1\" = -c ]; then " + entries(3) + "; else "
                     + entries(ToolCatalogue::maxListingEntries + 1) + "; fi",
             "-p ? listed more than 10000 parts, far more than avrdude has",
             3,
             0},
            {"more programmer descriptions than the bound",
             "if [ \"$2\" = '*/S' ]; then awk 'BEGIN { for (i = 0; i < 10001; i++) printf "
             "\"programmer\\n  id = \\\"p%d\\\";\\n;\\n\", i }'; else "
                     + entries(3) + "; fi",
             "-c */S listed more than 10000 programmer descriptions, far more than avrdude has",
             3,
             3},
            {"as many entries as the bound",
             entries(ToolCatalogue::maxListingEntries),
             "",
             ToolCatalogue::maxListingEntries,
             ToolCatalogue::maxListingEntries},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ScriptedTool tool(c.script);
        const QTemporaryDir cache;
        const ToolCatalogue catalogue = ToolCatalogue::read(tool.path(), cache.path());
        EXPECT_EQ(catalogue.problem,
                  *c.problem ? tool.path() + u' ' + QLatin1String(c.problem) : QString());
        EXPECT_EQ(catalogue.programmers.size(), c.programmers);
        EXPECT_EQ(catalogue.parts.size(), c.parts);
        // Only a catalogue read whole is kept.
        EXPECT_EQ(QDir(cache.path()).isEmpty(), *c.problem != 0);
        QFile pidFile(tool.file(QStringLiteral("pid")));
        if (pidFile.open(QIODevice::ReadOnly)) {
            // The tool has been stopped and reaped.
            const pid_t pid = pid_t(pidFile.readAll().trimmed().toInt());
            ASSERT_GT(pid, 0);
            EXPECT_EQ(::kill(pid, 0), -1);
            EXPECT_EQ(errno, ESRCH);
        }
    }
}

// The listing parser keeps at most one entry past the bound, which says that there were more;
// a description is trimmed however many blanks surround it.
TEST(ToolCatalogue, ListingParsingStopsPastTheBound)
{
    QByteArray listing;
    for (int i = 0; i < 3 * ToolCatalogue::maxListingEntries; ++i)
        listing += "  p" + QByteArray::number(i) + " = Part\n";
    const QList<ToolCatalogue::Entry> parsed = ToolCatalogue::parseListing(listing);
    EXPECT_EQ(parsed.size(), ToolCatalogue::maxListingEntries + 1);
    EXPECT_EQ(parsed.last().first, QStringLiteral("p%1").arg(ToolCatalogue::maxListingEntries));

    const QByteArray blanks(200'000, ' ');
    const QList<ToolCatalogue::Entry> spaced = ToolCatalogue::parseListing(
            "  m328p = " + blanks + "ATmega328P" + blanks + "x" + blanks + "\n");
    ASSERT_EQ(spaced.size(), 1);
    EXPECT_EQ(spaced.first().second, "ATmega328P" + QString::fromLatin1(blanks) + 'x');
}

// A catalogue arrives on the main thread in a later turn of its loop, to every waiter whose
// context is still there; the main thread never waits for it.
TEST(ToolCatalogue, WhenReadCallsBackOnTheMainThread)
{
    const ScriptedTool slow;
    slow.write(slow.waitForOpening() + '\n' + entries(3));
    const ScriptedTool other(entries(2));

    struct Call
    {
        QString who;
        QThread *thread;
        qsizetype programmers;
    };
    QList<Call> calls;
    const auto recorder = [&calls](const QString &who) {
        return [&calls, who](const std::shared_ptr<const ToolCatalogue> &catalogue) {
            calls.append({who, QThread::currentThread(), catalogue->programmers.size()});
        };
    };
    QObject first;
    QObject second;
    auto *gone = new QObject;
    QObject elsewhere;
    ToolCatalogue::whenRead(slow.path(), &first, recorder(QStringLiteral("first")));
    ToolCatalogue::whenRead(slow.path(), gone, recorder(QStringLiteral("gone")));
    ToolCatalogue::whenRead(slow.path(), &second, recorder(QStringLiteral("second")));
    ToolCatalogue::whenRead(other.path(), &elsewhere, recorder(QStringLiteral("other tool")));
    delete gone;
    ASSERT_TRUE(runLoopUntil([&] { return calls.size() == 1; }, 30'000));
    EXPECT_EQ(calls.first().who, "other tool");
    EXPECT_EQ(calls.first().programmers, 2);
    EXPECT_NE(ToolCatalogue::shared(slow.path()).wait_for(std::chrono::seconds(0)),
              std::future_status::ready);

    slow.open();
    ASSERT_TRUE(runLoopUntil([&] { return calls.size() == 3; }, 30'000));
    EXPECT_EQ(calls.at(1).who, "first");
    EXPECT_EQ(calls.at(2).who, "second");
    for (const Call &call : calls)
        EXPECT_EQ(call.thread, QCoreApplication::instance()->thread()) << call.who.toStdString();
    EXPECT_EQ(calls.at(1).programmers, 3);

    // Once read, the catalogue still comes in a later turn, not inside the call.
    ToolCatalogue::whenRead(slow.path(), &first, recorder(QStringLiteral("late")));
    EXPECT_EQ(calls.size(), 3);
    ASSERT_TRUE(runLoopUntil([&] { return calls.size() == 4; }, 30'000));
    EXPECT_EQ(calls.last().who, "late");
    EXPECT_EQ(calls.last().programmers, 3);
    // None twice, and none for the context that went.
    QCoreApplication::processEvents();
    EXPECT_EQ(calls.size(), 4);
}
