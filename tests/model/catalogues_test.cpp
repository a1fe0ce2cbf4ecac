// The programmer and part catalogues: sizes, separators, and the lookups a run depends on.
#include "model/catalogues.h"

#include <gtest/gtest.h>

#include <QSet>

#include <algorithm>

namespace {

// A separator row has a title that is present but empty; the end row, whose title is null, fails
// the null check and so is never counted as a separator.
bool isSeparator(const CatalogueRow &row)
{
    return row.title != nullptr && row.title[0] == '\0';
}

// Counts the separators in a span so the tests can pin each catalogue's exact layout; adding or
// removing a separator row in either catalogue changes this count and fails the size test.
int separators(std::span<const CatalogueRow> rows)
{
    return static_cast<int>(std::count_if(rows.begin(), rows.end(), isSeparator));
}

TEST(Catalogues, SizesSeparatorsAndEndRow)
{
    EXPECT_EQ(Catalogues::programmer().size(), 46u);
    EXPECT_EQ(separators(Catalogues::programmer()), 9);
    EXPECT_EQ(Catalogues::part().size(), 113u);
    EXPECT_EQ(separators(Catalogues::part()), 15);

    // programmerWithEndRow is the programmer list plus one more row at index 46, one past the last
    // real row, with both fields null; the plain list's last entry is checked by its title so that
    // the two lists are known to end on the same real row.
    const auto withEnd = Catalogues::programmerWithEndRow();
    ASSERT_EQ(withEnd.size(), 47u);
    EXPECT_EQ(withEnd[46].identifier, nullptr);
    EXPECT_EQ(withEnd[46].title, nullptr);
    EXPECT_STREQ(Catalogues::programmer().back().title, "pAVR Serial Programmer");
}

// Every row in both catalogues must have non-null fields. Non-separator titles must be unique
// within a catalogue, so that a title lookup has exactly one answer. Part identifiers must be
// unique too, while programmer identifiers may repeat: rows 0 and 1 share one identifier.
TEST(Catalogues, SeparatorsAreEmptyPairsAndTitlesAreUnique)
{
    // Each pass takes one catalogue's span by value and builds a fresh title set, so the same
    // title may appear once in each catalogue.
    for (const auto rows : {Catalogues::programmer(), Catalogues::part()}) {
        QSet<QString> titles;
        for (const CatalogueRow &row : rows) {
            ASSERT_NE(row.identifier, nullptr);
            ASSERT_NE(row.title, nullptr);
            // A row is either a full pair or a separator: never a title without an identifier.
            EXPECT_EQ(row.identifier[0] == '\0', row.title[0] == '\0') << row.title;
            if (!isSeparator(row)) {
                EXPECT_FALSE(titles.contains(QLatin1String(row.title))) << row.title;
                titles.insert(QLatin1String(row.title));
            }
        }
    }
    // Only the part catalogue's identifiers are checked for uniqueness; separators are skipped
    // because they all share the empty identifier.
    QSet<QString> partIdentifiers;
    for (const CatalogueRow &row : Catalogues::part()) {
        if (!isSeparator(row)) {
            EXPECT_FALSE(partIdentifiers.contains(QLatin1String(row.identifier)));
            partIdentifiers.insert(QLatin1String(row.identifier));
        }
    }
}

// One lookup case: which catalogue to search, the title as shown, the row it must be found at, and
// the identifier stored in that row; name becomes the test's suffix.
struct LookupCase
{
    const char *name;
    bool programmer;
    const char *title;
    int row;
    const char *identifier;
};

class CatalogueLookup : public ::testing::TestWithParam<LookupCase>
{};

// Chains the two lookups the way a stored title becomes an identifier: title to index, then index
// to identifier. A wrong index of -1 would make identifierAt give nothing, and the ASSERT stops
// there.
TEST_P(CatalogueLookup, TitleGivesRowAndRowGivesIdentifier)
{
    const LookupCase &c = GetParam();
    const auto rows = c.programmer ? Catalogues::programmer() : Catalogues::part();
    const int index = Catalogues::indexOfTitle(rows, QString::fromUtf8(c.title));
    EXPECT_EQ(index, c.row);
    const std::optional<QString> identifier = Catalogues::identifierAt(rows, index);
    ASSERT_TRUE(identifier.has_value());
    EXPECT_EQ(*identifier, QLatin1String(c.identifier));
}

// Rows are taken from both ends of each catalogue (0 and 45 of 46 programmers, 0 and 112 of 113
// parts) and from in between.
INSTANTIATE_TEST_SUITE_P(
        Titles,
        CatalogueLookup,
        ::testing::Values(
                LookupCase{"Arduino", true, "Arduino", 0, "arduino"},
                LookupCase{"ArduinoUno", true, "Arduino UNO", 1, "arduino"},
                LookupCase{"Leonardo", true, "Arduino Leonardo", 2, "avr109"},
                LookupCase{"Micro", true, "Arduino Micro", 3, "avr109"},
                LookupCase{"Avr109BootLoader", true, "Atmel AVR109 Boot Loader", 25, "avr109"},
                LookupCase{"Pavr", true, "pAVR Serial Programmer", 45, "pavr"},
                LookupCase{"ATmega328P", false, "ATmega328P", 49, "m328p"},
                LookupCase{"XmegaRevD", false, "ATxmega128A1 rev D", 74, "x128a1d"},
                LookupCase{"AT32uca0512", false, "AT32uca0512", 102, "ucr2"},
                LookupCase{"FirstPart", false, "ATtiny4", 0, "t4"},
                LookupCase{"LastPart", false, "ATmega163", 112, "m163"}),
        [](const auto &info) { return std::string(info.param.name); });

struct NothingCase
{
    const char *name;
    bool withEndRow;
    int index;
};

class CatalogueNothing : public ::testing::TestWithParam<NothingCase>
{};

// identifierAt must give nothing for a negative index, a separator, the null end row, and any
// index at or past the size of the span it is given.
TEST_P(CatalogueNothing, IndexGivesNoIdentifier)
{
    const NothingCase &c = GetParam();
    const auto rows = c.withEndRow ? Catalogues::programmerWithEndRow() : Catalogues::programmer();
    EXPECT_FALSE(Catalogues::identifierAt(rows, c.index).has_value());
}

// Rows 4 and 44 are the first and last programmer separators. Index 46 is the null end row when
// withEndRow is true and one past the end otherwise; both must give nothing.
INSTANTIATE_TEST_SUITE_P(Indices,
                         CatalogueNothing,
                         ::testing::Values(NothingCase{"NoSelection", false, -1},
                                           NothingCase{"VeryNegative", false, -1000},
                                           NothingCase{"FirstSeparator", false, 4},
                                           NothingCase{"LastSeparator", false, 44},
                                           NothingCase{"EndRow", true, 46},
                                           NothingCase{"EndRowOfShownRows", false, 46},
                                           NothingCase{"PastTheEnd", true, 47},
                                           NothingCase{"FarPastTheEnd", false, 100000}),
                         [](const auto &info) { return std::string(info.param.name); });

// Rows 19 and 108 of the part catalogue are separators; 113 equals the part count, so it is the
// first index past the end.
TEST(Catalogues, PartSeparatorAndOutOfRangeGiveNothing)
{
    EXPECT_FALSE(Catalogues::identifierAt(Catalogues::part(), 19).has_value());
    EXPECT_FALSE(Catalogues::identifierAt(Catalogues::part(), 108).has_value());
    EXPECT_FALSE(Catalogues::identifierAt(Catalogues::part(), 113).has_value());
}

// Titles match whole and case-sensitively. An identifier used as a title, or a real title in other
// letter case, gives -1.
TEST(Catalogues, TitlesThatNameNoRow)
{
    const auto programmers = Catalogues::programmerWithEndRow();
    // Separators have empty titles; an empty stored title must not select one.
    EXPECT_EQ(Catalogues::indexOfTitle(programmers, QString()), -1);
    EXPECT_EQ(Catalogues::indexOfTitle(programmers, QStringLiteral("arduino")), -1);
    EXPECT_EQ(Catalogues::indexOfTitle(programmers, QStringLiteral("Arduino uno")), -1);
    // An identifier stored where a title belongs selects nothing.
    EXPECT_EQ(Catalogues::indexOfTitle(Catalogues::part(), QStringLiteral("m328p")), -1);
}

} // namespace
