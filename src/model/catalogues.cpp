/*
 * Holds the built-in programmer and part menus as constant tables and maps between menu indexes,
 * identifiers and titles. A menu index counts the built-in rows first, separators included, then
 * the appended rows. The two-table identifierAt and indexOfTitle therefore fall back on, or offset
 * from, the one-table versions, and appendedAt subtracts the built-in count. toolRows builds
 * appended rows from avrdude's catalogue, leaving out names already taken.
 */
#include "catalogues.h"

#include <QSet>

#include <array>

namespace {

// Rows are {identifier, title}; {"", ""} is a menu separator. Several programmer titles share an
// identifier, which is why a session stores the title.
constexpr std::array<CatalogueRow, 47> programmerRows{{
        {"arduino", "Arduino"},
        {"arduino", "Arduino UNO"},
        {"avr109", "Arduino Leonardo"},
        {"avr109", "Arduino Micro"},
        {"", ""},
        {"stk500", "Atmel STK500"},
        {"stk500v1", "Atmel STK500 Version 1"},
        {"stk500v2", "Atmel STK500 Version 2"},
        {"stk500hvsp", "Atmel STK500 V2 - high-voltage programming"},
        {"stk500pp", "Atmel STK500 V2 - parallel programming"},
        {"", ""},
        {"stk600", "Atmel STK600"},
        {"stk600hvsp", "Atmel STK600 - high-voltage programming"},
        {"stk600pp", "Atmel STK600 - parallel programming"},
        {"", ""},
        {"avrisp", "Atmel AVR ISP"},
        {"avrispv2", "Atmel AVR ISP V2"},
        {"avrispmkII", "Atmel AVR ISP mkII"},
        {"", ""},
        {"dragon_dw", "Atmel Dragon - debugWire"},
        {"dragon_hvsp", "Atmel Dragon - HVSP"},
        {"dragon_pp", "Atmel Dragon - PP"},
        {"dragon_isp", "Atmel Dragon - ISP"},
        {"dragon_jtag", "Atmel Dragon - JTAG"},
        {"", ""},
        {"avr109", "Atmel AVR109 Boot Loader"},
        {"avr910", "Atmel AVR910 Serial Programmer"},
        {"avr911", "Atmel AVR911 AVROSP"},
        {"butterfly", "Atmel Butterfly Development Board"},
        {"", ""},
        {"jtag1", "Atmel JTAG ICE (mkI)"},
        {"jtag1slow", "Atmel JTAG ICE (mkI) - slow"},
        {"jtag2", "Atmel JTAG ICE mkII"},
        {"jtag2fast", "Atmel JTAG ICE mkII - fast"},
        {"jtag2slow", "Atmel JTAG ICE mkII - slow"},
        {"jtag2dw", "Atmel JTAG ICE mkII - debugWire"},
        {"jtag2isp", "Atmel JTAG ICE mkII - ISP mode"},
        {"", ""},
        {"usbtiny", "USBtiny simple USB programmer"},
        {"usbasp", "USBasp"},
        {"", ""},
        {"c2n232i", "serial port - dtr/!rts/!txd/!cts"},
        {"dasa", "serial port - rts/dtr/txd/cts"},
        {"dasa3", "serial port - !dtr/rts/txd/cts"},
        {"", ""},
        {"pavr", "pAVR Serial Programmer"},
        {nullptr, nullptr},
}};

// Unlike the programmer table this has no end row, so part() returns all 113 rows, separators
// included.
constexpr std::array<CatalogueRow, 113> partRows{{
        {"t4", "ATtiny4"},
        {"t5", "ATtiny5"},
        {"t9", "ATtiny9"},
        {"t10", "ATtiny10"},
        {"t12", "ATtiny12"},
        {"t13", "ATtiny13"},
        {"t15", "ATtiny15"},
        {"t25", "ATtiny25"},
        {"t26", "ATtiny26"},
        {"t44", "ATtiny44"},
        {"t45", "ATtiny45"},
        {"t84", "ATtiny84"},
        {"t85", "ATtiny85"},
        {"t88", "ATtiny88"},
        {"t261", "ATtiny261"},
        {"t461", "ATtiny461"},
        {"t861", "ATtiny861"},
        {"t2313", "ATtiny2313"},
        {"t4313", "ATtiny4313"},
        {"", ""},
        {"m8", "ATmega8"},
        {"m16", "ATmega16"},
        {"m32", "ATmega32"},
        {"m64", "ATmega64"},
        {"m88p", "ATmega88P"},
        {"m128", "ATmega128"},
        {"", ""},
        {"m640", "ATmega640"},
        {"m1280", "ATmega1280"},
        {"m1281", "ATmega1281"},
        {"m2560", "ATmega2560"},
        {"m2561", "ATmega2561"},
        {"", ""},
        {"m164", "ATmega164"},
        {"m164p", "ATmega164P"},
        {"m324p", "ATmega324P"},
        {"m644", "ATmega644"},
        {"m644p", "ATmega644P"},
        {"m1284p", "ATmega1284P"},
        {"", ""},
        {"m325", "ATmega325"},
        {"m3250", "ATmega3250"},
        {"m645", "ATmega645"},
        {"m6450", "ATmega6450"},
        {"", ""},
        {"m48", "ATmega48"},
        {"m88", "ATmega88"},
        {"m168", "ATmega168"},
        {"m168p", "ATmega168P"},
        {"m328p", "ATmega328P"},
        {"", ""},
        {"m169", "ATmega169"},
        {"m329", "ATmega329"},
        {"m329p", "ATmega329P"},
        {"m3290", "ATmega3290"},
        {"m3290p", "ATmega3290P"},
        {"m649", "ATmega649"},
        {"m649p", "ATmega649P"},
        {"m6490", "ATmega6490"},
        {"", ""},
        {"m8u2", "ATmega8U2"},
        {"m16u2", "ATmega16U2"},
        {"m32u2", "ATmega32U2"},
        {"m32u4", "ATmega32U4"},
        {"", ""},
        {"m8515", "ATmega8515"},
        {"m8535", "ATmega8535"},
        {"", ""},
        {"x16a4", "ATxmega16A4"},
        {"x32a4", "ATxmega32A4"},
        {"x64a1", "ATxmega64A1"},
        {"x64a3", "ATxmega64A3"},
        {"x64a4", "ATxmega64A4"},
        {"x128a1", "ATxmega128A1"},
        {"x128a1d", "ATxmega128A1 rev D"},
        {"x128a3", "ATxmega128A3"},
        {"x128a4", "ATxmega128A4"},
        {"x192a1", "ATxmega192A1"},
        {"x192a3", "ATxmega192A3"},
        {"x256a1", "ATxmega256A1"},
        {"x256a3", "ATxmega256A3"},
        {"x256a3b", "ATxmega256A3B"},
        {"", ""},
        {"c32", "AT90CAN32"},
        {"c64", "AT90CAN64"},
        {"c128", "AT90CAN128"},
        {"", ""},
        {"pwm2", "AT90PWM2"},
        {"pwm2b", "AT90PWM2B"},
        {"pwm3", "AT90PWM3"},
        {"pwm3b", "AT90PWM3B"},
        {"", ""},
        {"1200", "AT90S1200"},
        {"2313", "AT90S2313"},
        {"2333", "AT90S2333"},
        {"2343", "AT90S2343"},
        {"4414", "AT90S4414"},
        {"4433", "AT90S4433"},
        {"4434", "AT90S4434"},
        {"8515", "AT90S8515"},
        {"8535", "AT90S8535"},
        {"", ""},
        {"ucr2", "AT32uca0512"},
        {"", ""},
        {"usb646", "AT90USB646"},
        {"usb647", "AT90USB647"},
        {"usb1286", "AT90USB1286"},
        {"usb1287", "AT90USB1287"},
        {"", ""},
        {"m103", "ATmega103"},
        {"m161", "ATmega161"},
        {"m162", "ATmega162"},
        {"m163", "ATmega163"},
}};

// The null test comes first, so the end row's absent title is never indexed; a separator's empty
// title fails the second test.
constexpr bool isShownRow(const CatalogueRow &row)
{
    return row.title != nullptr && row.title[0] != '\0';
}

} // namespace

namespace Catalogues {

std::span<const CatalogueRow> programmer()
{
    // Drops the {nullptr, nullptr} end row, leaving 46 rows in which separators still take menu
    // indexes.
    return std::span<const CatalogueRow>(programmerRows).first(programmerRows.size() - 1);
}

std::span<const CatalogueRow> programmerWithEndRow()
{
    return programmerRows;
}

std::span<const CatalogueRow> part()
{
    return partRows;
}

std::optional<QString> identifierAt(std::span<const CatalogueRow> rows, int index)
{
    // The cast to size_t happens only after the sign test, so a negative index cannot wrap to a
    // huge value.
    if (index < 0 || static_cast<std::size_t>(index) >= rows.size())
        return std::nullopt;
    const CatalogueRow &row = rows[static_cast<std::size_t>(index)];
    // The end row has no strings and a separator has an empty title; neither names a programmer
    // or a part.
    if (!isShownRow(row) || row.identifier == nullptr || row.identifier[0] == '\0')
        return std::nullopt;
    return QString::fromLatin1(row.identifier);
}

int indexOfTitle(std::span<const CatalogueRow> rows, const QString &title)
{
    // An empty title can never match a shown row, so the scan is skipped.
    if (title.isEmpty())
        return -1;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The first match wins. Identifiers repeat ("arduino", "avr109"), but each shown title
        // here appears once, so a title finds one row.
        if (isShownRow(rows[i]) && title == QLatin1String(rows[i].title))
            return static_cast<int>(i);
    }
    return -1;
}

const AppendedRows &programmerPresets()
{
    // The stock bootloaders' speeds: the Mega 2560's stk500v2 bootloader, the ATmegaBOOT of the
    // older Nano and Pro Mini, and the ArduinoISP sketch's serial line.
    static const AppendedRows presets{
            {QString(), QString(), 0},
            {QStringLiteral("wiring"), QStringLiteral("Arduino Mega 2560"), 115200},
            {QStringLiteral("arduino"), QStringLiteral("Arduino Nano (old bootloader)"), 57600},
            {QStringLiteral("arduino"), QStringLiteral("Arduino Pro Mini (ATmega328P)"), 57600},
            {QStringLiteral("stk500v1"), QStringLiteral("Arduino as ISP"), 19200},
    };
    // The first row, with an empty identifier and title, is the separator; the list is built on
    // the first call and shared by reference afterwards.
    return presets;
}

AppendedRows toolRows(std::span<const CatalogueRow> rows,
                      const AppendedRows &appended,
                      const QList<std::pair<QString, QString>> &entries,
                      bool withIdentifier)
{
    // Built-in identifiers include the separators' empty ones; titles come from shown rows only.
    QSet<QString> identifiers;
    QSet<QString> titles;
    for (const CatalogueRow &row : rows) {
        if (row.identifier)
            identifiers.insert(QString::fromLatin1(row.identifier));
        if (isShownRow(row))
            titles.insert(QString::fromLatin1(row.title));
    }
    // A preset with a speed, such as "wiring" at 115200, leaves its identifier free for avrdude's
    // own row but still takes its title. The separator's empty title is taken too.
    for (const AppendedRow &row : appended) {
        // A preset shares its programmer with a built-in row; the programmer stays listed anyway.
        if (!row.identifier.isEmpty() && row.speed == 0)
            identifiers.insert(row.identifier);
        titles.insert(row.title);
    }
    AppendedRows result;
    for (const auto &[identifier, description] : entries) {
        // Skips entries without an identifier and any whose identifier is already present. This
        // includes repeats within entries, since each accepted identifier is added below.
        if (identifier.isEmpty() || identifiers.contains(identifier))
            continue;
        QString title = description.isEmpty() ? identifier : description;
        // An entry "foo" described as "USBasp", a built-in title, becomes "USBasp (foo)". An empty
        // description gives "foo", or "foo (foo)" with withIdentifier.
        if (withIdentifier || titles.contains(title))
            title += QStringLiteral(" (%1)").arg(identifier);
        // Even the bracketed title can already be taken, for instance by an earlier entry; that
        // entry is then left out rather than shown twice.
        if (titles.contains(title))
            continue;
        identifiers.insert(identifier);
        titles.insert(title);
        result.append({identifier, title, 0});
    }
    // The separator is added only when rows follow it, so nothing new gives an empty list.
    if (!result.isEmpty())
        result.prepend({QString(), QString(), 0});
    return result;
}

const AppendedRow *appendedAt(std::span<const CatalogueRow> rows,
                              const AppendedRows &appended,
                              int index)
{
    // Done in qsizetype, so an index inside the built-in rows gives a negative value instead of
    // wrapping; with 46 built-in rows, index 47 is appended row 1.
    const qsizetype at = qsizetype(index) - qsizetype(rows.size());
    if (index < 0 || at < 0 || at >= appended.size())
        return nullptr;
    return &appended.at(at);
}

std::optional<QString> identifierAt(std::span<const CatalogueRow> rows,
                                    const AppendedRows &appended,
                                    int index)
{
    if (const AppendedRow *row = appendedAt(rows, appended, index)) {
        // An appended separator names nothing, like a built-in one.
        if (row->title.isEmpty() || row->identifier.isEmpty())
            return std::nullopt;
        return row->identifier;
    }
    // Indexes inside the built-in rows, and those past both lists, go to the one-table version,
    // which answers nothing past its end.
    return identifierAt(rows, index);
}

int indexOfTitle(std::span<const CatalogueRow> rows,
                 const AppendedRows &appended,
                 const QString &title)
{
    const int builtIn = indexOfTitle(rows, title);
    // A built-in title wins over an appended row with the same title. An empty title stops here
    // with -1, so the appended separator is never matched.
    if (builtIn >= 0 || title.isEmpty())
        return builtIn;
    for (qsizetype i = 0; i < appended.size(); ++i) {
        if (appended.at(i).title == title)
            return int(rows.size() + std::size_t(i));
    }
    return -1;
}

} // namespace Catalogues
