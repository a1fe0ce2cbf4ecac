// The serial plotter: received lines into numbers (a table), the bounded plot model, and the plot
// fed by a Terminal on a real pseudo-terminal through the real event loop, exported and compared
// with what the "board" printed.
#include "eventloopwait.h"
#include "model/sessionsettings.h"
#include "pty.h"
#include "ptyio.h"
#include "scripteddialogs.h"
#include "terminal/plotchart.h"
#include "terminal/plotmodel.h"
#include "terminal/plotparser.h"
#include "terminal/plotview.h"
#include "terminal/terminal.h"
#include "terminal/terminalplot.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QToolBar>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace {

// Builds the QList<PlotValue> that the case tables below write inline. Each entry reads as name,
// field position, value, the order the checks compare them in.
QList<PlotValue> values(std::initializer_list<PlotValue> list)
{
    return QList<PlotValue>(list);
}

// --- one line into numbers ---------------------------------------------------------------------

struct LineCase
{
    // Shown as the instance's name and in every failure message.
    const char *name;
    // The raw received bytes, NULs and non-UTF-8 bytes included, handed to PlotParser::parseLine
    // as they are.
    QByteArray line;
    QList<PlotValue> expected;
};

// Lets googletest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const LineCase &c, std::ostream *os)
{
    *os << c.name;
}

class PlotLineTest : public ::testing::TestWithParam<LineCase>
{};

// parseLine is called with no parser object, so each line is judged alone, with no state carried
// from earlier lines.
TEST_P(PlotLineTest, givesTheNumbersOfTheLine)
{
    const LineCase &c = GetParam();
    const QList<PlotValue> got = PlotParser::parseLine(c.line);
    // Sizes are asserted first so the indexing in the loop below stays in range.
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (qsizetype i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].name, c.expected[i].name) << c.name << " #" << i;
        EXPECT_EQ(got[i].position, c.expected[i].position) << c.name << " #" << i;
        // Compared within four units in the last place, since the expected numbers are written as
        // decimal literals.
        EXPECT_DOUBLE_EQ(got[i].value, c.expected[i].value) << c.name << " #" << i;
    }
}

// Exactly maxNameLength characters: the longNameCut case expects a name of 100 'n' bytes cut down
// to this.
const QString longName(PlotParser::maxNameLength, u'n');

// The cases fix these rules. Spaces, commas and tabs all separate fields, and empty fields are
// dropped. A position counts only numbers taken, so "x= 12abc 7 volts" gives 7 at position 0. A
// name is everything before the last colon, as "a:b:3" shows. Non-finite, hexadecimal, overflowing
// or doubly signed fields are refused. A NUL spoils only its own field. ESC and junk bytes are
// dropped, while printable text beside them stays.
INSTANTIATE_TEST_SUITE_P(
        Lines,
        PlotLineTest,
        ::testing::Values(
                LineCase{"spaces", "512 498", values({{"", 0, 512}, {"", 1, 498}})},
                LineCase{"commasAndTabs", "1,2\t3", values({{"", 0, 1}, {"", 1, 2}, {"", 2, 3}})},
                LineCase{"emptyFieldsBetween", "\t1,,  ,2\t", values({{"", 0, 1}, {"", 1, 2}})},
                LineCase{"names", "temp:21.5,hum:40", values({{"temp", 0, 21.5}, {"hum", 1, 40}})},
                LineCase{"nameBeforeASpace", "temp: 21.5", values({{"temp", 0, 21.5}})},
                LineCase{"namedAndUnnamed", "a:1 7", values({{"a", 0, 1}, {"", 1, 7}})},
                LineCase{"colonInName", "a:b:3", values({{"a:b", 0, 3}})},
                LineCase{"emptyName", ":4", values({{"", 0, 4}})},
                LineCase{"signs", "-3 +4 -0", values({{"", 0, -3}, {"", 1, 4}, {"", 2, -0.0}})},
                LineCase{"exponentsAndFractions",
                         "1e3 -2.5E-2 .5 5.",
                         values({{"", 0, 1000}, {"", 1, -0.025}, {"", 2, 0.5}, {"", 3, 5}})},
                LineCase{"wordsOnly", "Sensor ready", values({})},
                LineCase{"wordsAmongNumbers", "x= 12abc 7 volts", values({{"", 0, 7}})},
                LineCase{"notFiniteOrNotDecimal", "inf -nan NaN 0x1F 1e999 +-1 + -", values({})},
                LineCase{"nulInsideANumber", QByteArray("5\0 6", 4), values({{"", 0, 6}})},
                LineCase{"nulAlone", QByteArray("\0", 1), values({})},
                LineCase{"controlCharactersLeaveTheName",
                         "\x1b[0mtemp:1",
                         values({{"[0mtemp", 0, 1}})},
                LineCase{"longNameCut", QByteArray(100, 'n') + ":2", values({{longName, 0, 2}})},
                LineCase{"utf8Name",
                         "\xc2\xb0"
                         "C:-4.5",
                         values({{QString::fromUtf8("\xc2\xb0"
                                                    "C"),
                                  0,
                                  -4.5}})},
                LineCase{"junkBytes", "\xff\xfe\x80 3", values({{"", 0, 3}})}),
        [](const ::testing::TestParamInfo<LineCase> &info) {
            // Gives each instance a readable name such as
            // Lines/PlotLineTest.givesTheNumbersOfTheLine/spaces. Case names must therefore stay
            // unique and made of letters, digits and underscores.
            return std::string(info.param.name);
        });

// --- received bytes into lines -----------------------------------------------------------------

struct StreamCase
{
    const char *name;
    QList<QByteArray> chunks;
    int lines;   // lines that gave numbers
    int skipped; // lines ended without a number (or too long)
    // Overlong lines are also counted among the skipped, as both overlong cases expect 1 in each
    // counter.
    int overlong;
};

void PrintTo(const StreamCase &c, std::ostream *os)
{
    *os << c.name;
}

class PlotStreamTest : public ::testing::TestWithParam<StreamCase>
{};

TEST_P(PlotStreamTest, cutsLinesAndCountsTheSkipped)
{
    const StreamCase &c = GetParam();
    // A fresh parser per case, so all three counters start at zero.
    PlotParser parser;
    int lines = 0;
    // Every chunk goes to the same parser in order, so a line may span chunks. The callback counts
    // only the lines that gave numbers.
    for (const QByteArray &chunk : c.chunks)
        parser.add(chunk, [&lines](const QList<PlotValue> &) { ++lines; });
    EXPECT_EQ(lines, c.lines);
    // The callback count and parsedLines must agree.
    EXPECT_EQ(parser.parsedLines(), c.lines);
    EXPECT_EQ(parser.skippedLines(), c.skipped);
    EXPECT_EQ(parser.overlongLines(), c.overlong);
}

// One byte past the limit and made only of digits, so it would parse as a number if it were not
// cut for length.
const QByteArray overlong = QByteArray(PlotParser::maxLineLength + 1, '7');

// In lineEnds, "\r\n" ends one line, as do a bare "\r" and "\n", and empty lines count as neither
// parsed nor skipped. In junkCounted, "boot" and "\x01\x02" are skipped while the spaces-and-tab
// line is not. In overlongInPieces, the tail "99 1" still belongs to the overlong line and is
// discarded, leaving only "2". In longestLineTaken, the line is at most maxLineLength bytes before
// its end and is still taken.
INSTANTIATE_TEST_SUITE_P(
        Streams,
        PlotStreamTest,
        ::testing::Values(StreamCase{"lineEnds", {"1\n2\r3\r\n4\n\n\r\n"}, 4, 0, 0},
                          StreamCase{"splitAcrossChunks", {"51", "2 4", "98\r", "\n7"}, 1, 0, 0},
                          StreamCase{"unendedLineWaits", {"1 2 3"}, 0, 0, 0},
                          StreamCase{"junkCounted", {"boot\nok 1\n\x01\x02\n 	 \n"}, 1, 2, 0},
                          StreamCase{"nulLineCounted", {QByteArray("\0\n5\n", 4)}, 1, 1, 0},
                          StreamCase{"overlongInOneChunk", {overlong + "\n1\n"}, 1, 1, 1},
                          StreamCase{"overlongInPieces",
                                     {overlong.first(3000), overlong.sliced(3000), "99 1\n2\n"},
                                     1,
                                     1,
                                     1},
                          StreamCase{"longestLineTaken",
                                     {QByteArray("1 ").repeated(PlotParser::maxLineLength / 2)
                                      + "\n"},
                                     1,
                                     0,
                                     0}),
        [](const ::testing::TestParamInfo<StreamCase> &info) {
            return std::string(info.param.name);
        });

// --- the model ---------------------------------------------------------------------------------

TEST(PlotModelTest, windowNamesReadBackAndRefuseNonsense)
{
    // Each readable text must parse to its window, and windowName of that window must parse back
    // to the same window. Zero, negative, too-large, unitless, non-numeric and empty texts are
    // refused. Spaces around the text are allowed.
    const struct
    {
        QString text;
        std::optional<PlotModel::Window> window;
    } cases[] = {
            {"30 s", PlotModel::Window{30, PlotModel::Unit::Seconds}},
            {"500 points", PlotModel::Window{500, PlotModel::Unit::Points}},
            {" 7 s ", PlotModel::Window{7, PlotModel::Unit::Seconds}},
            {"0 s", std::nullopt},
            {"-5 s", std::nullopt},
            {"100001 points", std::nullopt},
            {"12", std::nullopt},
            {"ten s", std::nullopt},
            {"", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(PlotModel::windowFromName(c.text), c.window) << c.text.toStdString();
        if (c.window) {
            EXPECT_EQ(PlotModel::windowFromName(PlotModel::windowName(*c.window)), c.window);
        }
    }
}

TEST(PlotModelTest, keepsTheWindowOnly)
{
    PlotModel model;
    // Of the 25 lines with values 0 to 24, a 10-point window keeps the last ten, 15 to 24.
    model.setWindow({10, PlotModel::Unit::Points});
    for (int i = 0; i < 25; ++i)
        model.addLine(1000 + i, values({{"", 0, double(i)}}));
    ASSERT_EQ(model.rows().size(), 10u);
    EXPECT_EQ(model.rows().front().values[0], 15);
    EXPECT_EQ(model.rows().back().values[0], 24);

    // Seconds: a line older than the window before the newest goes.
    model.clear();
    model.setWindow({2, PlotModel::Unit::Seconds});
    // Times are in milliseconds; 3100 minus 2000 ms is 1100, so 2000, 2600 and 3100 remain.
    for (const qint64 time : {0, 500, 1000, 2000, 2600, 3100})
        model.addLine(time, values({{"", 0, double(time)}}));
    // 2 s before 3100 is 1100: the lines at 0, 500 and 1000 are gone.
    ASSERT_EQ(model.rows().size(), 3u);
    EXPECT_EQ(model.rows().front().time, 2000);
    // Narrowing the window drops at once.
    model.setWindow({2, PlotModel::Unit::Points});
    ASSERT_EQ(model.rows().size(), 2u);
    EXPECT_EQ(model.rows().front().time, 2600);
}

TEST(PlotModelTest, neverHoldsMoreThanItsBound)
{
    PlotModel model;
    // The widest seconds window, with every line at the same time, so time never drops a row and
    // only maxRows bounds the model. The newest row kept holds maxRows + 499.
    model.setWindow({PlotModel::maxWindowLength, PlotModel::Unit::Seconds});
    for (qsizetype i = 0; i < PlotModel::maxRows + 500; ++i)
        model.addLine(1000, values({{"", 0, double(i)}}));
    EXPECT_EQ(qsizetype(model.rows().size()), PlotModel::maxRows);
    EXPECT_EQ(model.rows().back().values[0], double(PlotModel::maxRows + 499));
}

TEST(PlotModelTest, seriesByNameOrPlaceAndNoMoreThanTheLimit)
{
    PlotModel model;
    // Unnamed values become series "Value N" from position + 1. A name gets its own series,
    // appended in the order first seen. Row values are indexed in seriesNames order, and a series
    // missing from a line holds NaN: the line at time 2 has no unnamed value at position 0, so its
    // Value 1 is NaN.
    model.addLine(1, values({{"", 0, 1}, {"", 1, 2}}));
    model.addLine(2, values({{"temp", 0, 20}, {"", 1, 3}}));
    model.addLine(3, values({{"", 0, 4}}));
    EXPECT_EQ(model.seriesNames(), (QStringList{"Value 1", "Value 2", "temp"}));
    ASSERT_EQ(model.rows().size(), 3u);
    EXPECT_EQ(model.rows()[1].values[1], 3);
    EXPECT_EQ(model.rows()[1].values[2], 20);
    EXPECT_TRUE(std::isnan(model.rows()[1].values[0]));

    QList<PlotValue> many;
    // The 5 dropped values, rather than 8, show that clear also forgot the three earlier series
    // and the dropped count.
    for (int i = 0; i < PlotModel::maxSeries + 5; ++i)
        many.append({QStringLiteral("s%1").arg(i), i, double(i)});
    model.clear();
    model.addLine(4, many);
    EXPECT_EQ(model.seriesNames().size(), PlotModel::maxSeries);
    EXPECT_EQ(model.droppedValues(), 5);
}

TEST(PlotModelTest, csvHoldsWhatIsShown)
{
    PlotModel model;
    // A fixed local time, so the Time column can be compared as text; times are written in ISO
    // form with milliseconds, and t0 + 10 ms reads as .688.
    const qint64 t0 = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 678)).toMSecsSinceEpoch();
    model.addLine(t0, values({{"", 0, 512}, {"", 1, -1.5e-3}}));
    model.addLine(t0 + 10, values({{"=cmd", 2, 0.1}}));
    model.addLine(t0 + 20, values({{"a\"b", 0, 1e21}}));
    // Header cells: an apostrophe keeps "=cmd" from reading as a spreadsheet formula, and a name
    // holding a quote is quoted with that quote doubled. Missing values are empty cells. Numbers
    // take their shortest form, so -1.5e-3 is written as -0.0015 and 1e21 as 1e+21.
    EXPECT_EQ(model.csv(),
              "Time,Value 1,Value 2,'=cmd,\"a\"\"b\"\n"
              "2026-01-02T03:04:05.678,512,-0.0015,,\n"
              "2026-01-02T03:04:05.688,,,0.1,\n"
              "2026-01-02T03:04:05.698,,,,1e+21\n");
}

TEST(PlotModelTest, frameFollowsOrKeepsTheScaleAndStaysSmall)
{
    PlotModel model;
    // A window wide enough that all 20,000 lines stay.
    model.setWindow({100000, PlotModel::Unit::Points});
    // A saw tooth of 20,000 lines, 1 ms apart, with one spike.
    for (int i = 0; i < 20000; ++i)
        model.addLine(i, values({{"", 0, i == 12345 ? 900.0 : double(i % 100)}}));
    // Thinned to between the given count and twice it, yet keeping the spike. A margin puts yMin
    // below the lowest value 0 and yMax above 900. Line times in milliseconds map to seconds, so
    // the last line at 19999 ms sits at 19.999.
    const PlotFrame frame = model.frame(200);
    ASSERT_EQ(frame.series.size(), 1);
    EXPECT_LE(frame.series[0].points.size(), 400);
    EXPECT_GE(frame.series[0].points.size(), 200);
    double highest = 0;
    for (const QPointF &point : frame.series[0].points)
        highest = std::max(highest, point.y());
    EXPECT_EQ(highest, 900.0) << "the spike survives the thinning";
    EXPECT_LT(frame.yMin, 0.0);
    EXPECT_GT(frame.yMax, 900.0);
    EXPECT_DOUBLE_EQ(frame.xMin, 0.0);
    EXPECT_DOUBLE_EQ(frame.xMax, 19.999);

    // A range passed in is used as given, even though the spike at 900 lies outside it.
    const PlotFrame frozen = model.frame(200, PlotModel::Range{-1, 50});
    EXPECT_EQ(frozen.yMin, -1);
    EXPECT_EQ(frozen.yMax, 50);

    // A flat line still has a span; a seconds window spans its length.
    PlotModel flat;
    // One line in the default window. Its x span is 30 s, and the value 3 still gets bounds on
    // both sides.
    flat.addLine(5000, values({{"", 0, 3}}));
    const PlotFrame one = flat.frame(100);
    EXPECT_LT(one.yMin, 3);
    EXPECT_GT(one.yMax, 3);
    EXPECT_DOUBLE_EQ(one.xMax - one.xMin, 30.0);
}

// Values at the edge of what a double holds: the value axis keeps finite bounds a finite distance
// apart (the chart maps a point by that distance), and holds every value when their own span is
// finite.
TEST(PlotModelTest, theValueAxisStaysFiniteForTheLargestValues)
{
    // The largest finite double, so the margin added around the values and the span between bounds
    // must not overflow.
    constexpr double largest = std::numeric_limits<double>::max();
    const struct
    {
        const char *name;
        QList<double> values;
        bool allShown; // false: their span is past the largest double
    } rows[] = {
            {"opposite extremes", {1e308, -1e308}, false},
            {"the largest and the lowest", {largest, -largest}, false},
            {"the largest, flat", {largest, largest}, true},
            {"the lowest, flat", {-largest, -largest}, true},
            {"near the top", {1e308, 1.7e308}, true},
            {"a span just below the largest", {-0.85e308, 0.85e308}, true},
            {"ordinary", {-2.5, 7}, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        PlotModel model;
        model.setWindow({100, PlotModel::Unit::Points});
        qint64 time = 0;
        // Times of 10 and 20 ms, well inside a 100-point window.
        for (const double value : row.values)
            model.addLine(time += 10, values({{"", 0, value}}));
        const PlotFrame frame = model.frame(100);
        EXPECT_TRUE(std::isfinite(frame.yMin)) << frame.yMin;
        EXPECT_TRUE(std::isfinite(frame.yMax)) << frame.yMax;
        EXPECT_TRUE(std::isfinite(frame.yMax - frame.yMin)) << frame.yMin << " " << frame.yMax;
        EXPECT_LT(frame.yMin, frame.yMax);
        const auto [low, high] = std::minmax_element(row.values.cbegin(), row.values.cend());
        if (row.allShown) {
            EXPECT_LE(frame.yMin, *low);
            EXPECT_GE(frame.yMax, *high);
        } else {
            // The axis spans most of the largest double around the values' middle.
            EXPECT_GT(frame.yMax - frame.yMin, largest / 2);
            // The middle is taken as low/2 + high/2 because low + high would overflow for values
            // such as largest and largest.
            EXPECT_LT(frame.yMin, *low / 2 + *high / 2);
            EXPECT_GT(frame.yMax, *low / 2 + *high / 2);
        }
    }
}

// --- the plot on a terminal --------------------------------------------------------------------

class PlotViewTest : public ::testing::Test
{
protected:
    // Set once for the suite, so every plot loads the chart library from the directory given at
    // build time.
    static void SetUpTestSuite() { PlotChartLibrary::setDirectory(QStringLiteral(PLOTCHART_DIR)); }

    void SetUp() override
    {
        ASSERT_TRUE(m_pty.isOpen());
        m_terminal.resize(500, 300);
        // Bytes written to the pseudo-terminal's master side then reach the terminal as if printed
        // by a board.
        ASSERT_TRUE(m_terminal.openConnections(m_pty.slavePath(), 115200, 8, 0, 1));
    }
    void TearDown() override { m_terminal.closeConnections(); }

    // A failed write is recorded as fatal, but it returns only from this helper, not from the test
    // calling it.
    void print(const QByteArray &bytes) { ASSERT_TRUE(ptyio::writeAll(m_pty.masterFd(), bytes)); }

    PseudoTerminal m_pty;
    Terminal m_terminal;
    ScriptedDialogs m_dialogs;
    QTemporaryDir m_dir;
};

TEST_F(PlotViewTest, qtChartsIsLoadedOnlyWithTheFirstPlot)
{
    if (PlotChartLibrary::loaded())
        GTEST_SKIP() << "a plot was made earlier in this process";
    // Reads this process's memory map, where a loaded shared library appears by name. Once loaded,
    // the library stays for the rest of the process, hence the skip above.
    const auto chartsMapped = [] {
        QFile maps(QStringLiteral("/proc/self/maps"));
        return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libQt6Charts");
    };
    QMainWindow window;
    auto *toolBar = new QToolBar(&window);
    window.addToolBar(toolBar);
    TerminalPlot plot(&window, toolBar, &m_terminal, &m_dialogs);
    // The setting alone checks the action; the view and the chart library wait until the window
    // shows.
    plot.showSettings({{SessionKeys::terminalPlotShown, true}});
    EXPECT_TRUE(plot.action()->isChecked());
    EXPECT_EQ(plot.view(), nullptr) << "made when its window shows";
    EXPECT_FALSE(chartsMapped());

    window.show();
    ASSERT_NE(plot.view(), nullptr);
    // On failure, the text of the plotUnavailable label is printed so the reason can be seen.
    ASSERT_NE(plot.view()->chart(), nullptr)
            << plot.view()->findChild<QLabel *>("plotUnavailable")->text().toStdString();
    EXPECT_TRUE(chartsMapped());
    EXPECT_TRUE(PlotChartLibrary::loaded());
}

TEST_F(PlotViewTest, aMissingChartLibraryIsSaidNotFatal)
{
    if (PlotChartLibrary::loaded())
        GTEST_SKIP() << "a plot was made earlier in this process";
    // An empty folder makes the load fail. The real directory is restored right after, so later
    // tests can load the library.
    PlotChartLibrary::setDirectory(m_dir.path());
    PlotView view(&m_terminal, &m_dialogs);
    PlotChartLibrary::setDirectory(QStringLiteral(PLOTCHART_DIR));
    EXPECT_EQ(view.chart(), nullptr);
    const auto *missing = view.findChild<QLabel *>("plotUnavailable");
    ASSERT_NE(missing, nullptr);
    EXPECT_TRUE(missing->text().contains("libqt6charts6"));
    // The numbers are still taken and exported.
    print("1 2\n");
    // The number parsing and model still run without a chart, so the row arrives through the event
    // loop.
    ASSERT_TRUE(runLoopUntil([&] { return view.model().rows().size() == 1; }));
    m_dialogs.answerSave(m_dir.filePath("shown.csv"));
    view.exportCsv();
    EXPECT_TRUE(QFile::exists(m_dir.filePath("shown.csv")));
    m_dialogs.answerSave(m_dir.filePath("shown.png"));
    view.exportPng();
    // Exporting a picture with no chart raises no alert.
    EXPECT_TRUE(m_dialogs.alerts().isEmpty());
}

// A board printing four values a line; the CSV exported holds exactly them, in order, each at
// a read time within the run.
TEST_F(PlotViewTest, exportedCsvHoldsWhatTheBoardPrinted)
{
    PlotView view(&m_terminal, &m_dialogs);
    view.resize(600, 400);
    view.show();
    ASSERT_NE(view.chart(), nullptr);
    // 1000 points hold all 300 lines.
    view.setWindow({1000, PlotModel::Unit::Points});

    constexpr int lineCount = 300;
    QList<QList<double>> sent;
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    std::atomic<bool> done = false;
    QByteArray printed;
    for (int i = 0; i < lineCount; ++i) {
        // The third value is printed with 17 significant digits so it reads back exactly. The
        // others are whole numbers or halves small enough for the default six digits.
        const QList<double> line{double(i), -0.5 * i, i * 1e-3, double(i % 7)};
        sent.append(line);
        // Space, comma and tab all appear as separators. Every 50th line is followed by a "ready"
        // line, giving 6 lines without numbers, and the rest end with "\r\n".
        printed += QByteArray::number(line[0]) + ' ' + QByteArray::number(line[1]) + ','
                   + QByteArray::number(line[2], 'g', 17) + "\t" + QByteArray::number(line[3])
                   + (i % 50 == 0 ? "\nready\n" : "\r\n");
    }
    // The board's thread writes 97-byte slices with short pauses, so lines arrive split across
    // reads.
    std::thread board([&] {
        // In pieces, as a board's line delivers them.
        for (qsizetype at = 0; at < printed.size(); at += 97) {
            ptyio::writeAll(m_pty.masterFd(),
                            QByteArrayView(printed).sliced(at).first(
                                    std::min<qsizetype>(97, printed.size() - at)));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        // Atomic because the main thread reads it in the wait below.
        done = true;
    });
    // Waits for both the end of writing and all 300 rows.
    const bool arrived = runLoopUntil(
            [&] { return done && view.model().rows().size() == size_t(lineCount); });
    // Joined before any assertion, so the thread never outlives the locals it captures, even when
    // the wait failed.
    board.join();
    ASSERT_TRUE(arrived) << view.model().rows().size();
    EXPECT_EQ(view.parser().skippedLines(), 6) << "the \"ready\" lines";
    view.refresh();
    EXPECT_TRUE(view.status()->text().contains("6 lines without a number skipped"))
            << view.status()->text().toStdString();

    const QString path = m_dir.filePath("plot.csv");
    m_dialogs.answerSave(path);
    view.exportCsv();
    ASSERT_EQ(m_dialogs.savePanels().size(), 1);
    // The save panel recorded for this export has "csv" as its second entry.
    EXPECT_EQ(m_dialogs.savePanels()[0][1], "csv");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> rows = file.readAll().split('\n');
    ASSERT_EQ(rows.size(), lineCount + 2); // header, lines, and the empty after the last end
    EXPECT_EQ(rows[0], "Time,Value 1,Value 2,Value 3,Value 4");
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < lineCount; ++i) {
        const QList<QByteArray> cells = rows[i + 1].split(',');
        ASSERT_EQ(cells.size(), 5) << rows[i + 1].toStdString();
        // Each time is read back from ISO text with milliseconds and must fall between the clock
        // readings taken before writing and after reading.
        const qint64 time = QDateTime::fromString(QString::fromLatin1(cells[0]), Qt::ISODateWithMs)
                                    .toMSecsSinceEpoch();
        EXPECT_GE(time, before);
        EXPECT_LE(time, after);
        // Exact equality holds because of the 17-digit printing above.
        for (int s = 0; s < 4; ++s)
            EXPECT_EQ(cells[s + 1].toDouble(), sent[i][s]) << "line " << i << " value " << s;
    }
    EXPECT_TRUE(rows.last().isEmpty());

    // The picture of it, as a PNG the size of the chart.
    const QString png = m_dir.filePath("plot.png");
    m_dialogs.answerSave(png);
    view.exportPng();
    const QImage image(png);
    ASSERT_FALSE(image.isNull());
    // The picture is the chart's own size.
    EXPECT_EQ(image.size(), view.chart()->size());
    EXPECT_TRUE(m_dialogs.alerts().isEmpty());
}

TEST_F(PlotViewTest, pauseKeepsWhatIsShownAndFreezeKeepsTheScale)
{
    PlotView view(&m_terminal, &m_dialogs);
    print("1\n2\n");
    ASSERT_TRUE(runLoopUntil([&] { return view.model().rows().size() == 2; }));

    view.pauseAction()->trigger();
    EXPECT_TRUE(view.paused());
    print("3\n4\n");
    // Waits until the terminal shows the bytes, so the model's row count is checked only after
    // they were received.
    ASSERT_TRUE(runLoopUntil([&] { return m_terminal.toPlainText().contains(u'4'); }));
    EXPECT_EQ(view.model().rows().size(), 2u) << "nothing plotted while paused";
    EXPECT_TRUE(view.status()->text().contains("paused"));
    view.pauseAction()->trigger();
    EXPECT_FALSE(view.paused());

    view.freezeAction()->trigger();
    EXPECT_TRUE(view.scaleFrozen());
    print("1000\n");
    // A frozen scale still takes new rows into the model.
    ASSERT_TRUE(runLoopUntil([&] { return view.model().rows().size() == 3; }));
    view.refresh();
    // The frozen bounds come from the values 1 to 4, not from the new 1000.
    EXPECT_LT(view.shownValues().max, 10) << "the scale as it was frozen";
    view.freezeAction()->trigger();
    EXPECT_FALSE(view.scaleFrozen());
    EXPECT_GT(view.shownValues().max, 1000) << "following the values again";

    // The window from the tool bar: the model follows and the change is told.
    PlotModel::Window told;
    QObject::connect(&view, &PlotView::windowChanged, [&told](const PlotModel::Window &w) {
        told = w;
    });
    // Index 1 is the points unit, as the emitted window shows.
    view.windowUnit()->setCurrentIndex(1);
    view.windowLength()->setValue(2);
    EXPECT_EQ(told, (PlotModel::Window{2, PlotModel::Unit::Points}));
    // The three rows are trimmed to the two newest at once.
    EXPECT_EQ(view.model().rows().size(), 2u);

    view.clearAction()->trigger();
    EXPECT_TRUE(view.model().rows().empty());
    // Clear also resets the parser's skipped count.
    EXPECT_EQ(view.parser().skippedLines(), 0);
}

TEST_F(PlotViewTest, settingsAreAbsentAtTheirDefaultsAndKeptAsTheFileHadThem)
{
    QMainWindow window;
    auto *toolBar = new QToolBar(&window);
    window.addToolBar(toolBar);
    TerminalPlot plot(&window, toolBar, &m_terminal, &m_dialogs);

    // An older file: nothing added, nothing made.
    const QVariantMap older{{SessionKeys::terminalHexView, true}};
    // A file without plot keys gets none added by storing, and no view is made even when the
    // window shows.
    plot.showSettings(older);
    QVariantMap stored = older;
    plot.storeSettings(stored);
    EXPECT_EQ(stored, older);
    EXPECT_FALSE(plot.action()->isChecked());
    window.show();
    EXPECT_EQ(plot.view(), nullptr);

    // Shown, with its window, from the tool bar; the window widened for it.
    const int width = window.width();
    // Showing the plot from the tool bar makes the view and widens the window.
    plot.action()->trigger();
    ASSERT_NE(plot.view(), nullptr);
    EXPECT_GT(window.width(), width);
    plot.view()->windowUnit()->setCurrentIndex(1);
    plot.view()->windowLength()->setValue(500);
    plot.storeSettings(stored);
    EXPECT_EQ(stored.value(SessionKeys::terminalPlotShown), true);
    // The window is stored as its readable name.
    EXPECT_EQ(stored.value(SessionKeys::terminalPlotWindow), "500 points");

    // Hidden: the plot goes (and with it its connection to the terminal).
    QPointer<PlotView> view = plot.view();
    plot.action()->trigger();
    EXPECT_TRUE(view.isNull());
    EXPECT_EQ(window.width(), width) << "given back";
    print("1 2\n");
    // A predicate that never holds just runs the event loop briefly, letting the printed line
    // arrive with the plot gone.
    runLoopUntil([] { return false; }, 100);
    plot.storeSettings(stored);
    // Hidden is the default, so the key is removed; the window, not at its default, stays.
    EXPECT_FALSE(stored.contains(SessionKeys::terminalPlotShown));
    EXPECT_EQ(stored.value(SessionKeys::terminalPlotWindow), "500 points");

    // Text of another kind that reads the same stays; nonsense reads as the default.
    QVariantMap file{{SessionKeys::terminalPlotShown, "YES"},
                     {SessionKeys::terminalPlotWindow, " 10 s"}};
    // "YES" reads as shown and " 10 s" as ten seconds. Storing then leaves the file's own texts
    // untouched because they read the same.
    plot.showSettings(file);
    ASSERT_NE(plot.view(), nullptr);
    // Made again in a window already shown: widened as if by the user.
    EXPECT_GT(window.width(), width);
    EXPECT_EQ(plot.view()->window(), (PlotModel::Window{10, PlotModel::Unit::Seconds}));
    QVariantMap again = file;
    plot.storeSettings(again);
    EXPECT_EQ(again, file);

    // "lots" is unreadable, so the default window applies. With no shown key, the plot is hidden,
    // its view goes and the width is given back.
    plot.showSettings({{SessionKeys::terminalPlotWindow, "lots"}});
    EXPECT_EQ(plot.plotWindow(), PlotModel::Window());
    EXPECT_EQ(plot.view(), nullptr);
    EXPECT_EQ(window.width(), width);

    // A window that opens with its plot keeps the width it had (its frame is the session's).
    window.hide();
    // Applied while the window is hidden, so the view is made on show without widening.
    plot.showSettings({{SessionKeys::terminalPlotShown, true}});
    window.show();
    ASSERT_NE(plot.view(), nullptr);
    EXPECT_EQ(window.width(), width);
    // Storing drops the unreadable window, since the default is absent, and adds the shown flag.
    QVariantMap cleaned{{SessionKeys::terminalPlotWindow, "lots"}};
    plot.storeSettings(cleaned);
    EXPECT_EQ(cleaned, (QVariantMap{{SessionKeys::terminalPlotShown, true}}))
            << "the default window is absent";
}

} // namespace
