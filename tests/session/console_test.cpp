// The session console on a real text view (offscreen).
#include "session/console.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>

namespace {

// Counts the paint events of the console's viewport: a forced redisplay is one at once.
class PaintCounter : public QObject
{
public:
    // Paint events seen since a test last set it to zero; tests compare it before and after a call
    // rather than trusting its absolute value.
    int count = 0;

protected:
    // Returns false so the paint still reaches the viewport; the filter only counts.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        return false;
    }
};

class ConsoleTest : public ::testing::Test
{
protected:
    // The view must be shown and exposed before anything is counted: a widget that is not exposed
    // gets no paint events, and the redisplay test could not tell a forced paint from none.
    void SetUp() override
    {
        m_view.resize(400, 150);
        m_view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_view));
        m_view.viewport()->installEventFilter(&m_paints);
    }

    // The format of the character at position (the one after it).
    QTextCharFormat formatAt(int position)
    {
        // QTextCursor::charFormat gives the format of the character before the cursor, so the
        // cursor goes one past the position; formatAt(0) sets it to 1 and reads the first
        // character.
        QTextCursor cursor(m_view.document());
        cursor.setPosition(position + 1);
        return cursor.charFormat();
    }

    // The view is declared before the console because the console is given its address at
    // construction.
    QPlainTextEdit m_view;
    Console m_console{&m_view};
    PaintCounter m_paints;
};

} // namespace

TEST_F(ConsoleTest, EachKindHasItsStyle)
{
    // One row per append method: the method as a member pointer and the colour and italic state
    // its text must carry.
    struct Row
    {
        const char *name;
        void (Console::*print)(const QString &);
        QColor color;
        bool italic;
    };
    const Row rows[] = {
            {"appendPlain", &Console::appendPlain, QColor(0, 0, 0), false},
            {"appendResult", &Console::appendResult, QColor::fromRgbF(0.0f, 0.4f, 0.0f), true},
            {"appendToolError",
             &Console::appendToolError,
             QColor::fromRgbF(0.7f, 0.0f, 0.0f),
             true},
    };
    // Monaco when installed, otherwise the system's fixed-width family; the console is expected to
    // make the same choice.
    const QString monaco = QStringLiteral("Monaco");
    const QString family = QFontDatabase::hasFamily(monaco)
                                   ? monaco
                                   : QFontDatabase::systemFont(QFontDatabase::FixedFont).family();

    // All three in one document, so that each insertion's style is seen to stay its own.
    for (const Row &row : rows)
        (m_console.*row.print)(QStringLiteral("%1 text\n").arg(row.name));
    // Start of the current row's text; after "appendPlain text\n" (17 characters) the next row
    // starts at 17. Offsets 0 and 5 check both the first character and one inside the text.
    int position = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        for (int offset : {0, 5}) {
            const QTextCharFormat format = formatAt(position + offset);
            EXPECT_EQ(format.foreground().color(), row.color);
            EXPECT_EQ(format.fontItalic(), row.italic);
            EXPECT_EQ(format.font().pointSize(), 11);
            EXPECT_EQ(format.font().family(), family);
        }
        position += int(QStringLiteral("%1 text\n").arg(row.name).size());
    }
    EXPECT_EQ(m_view.toPlainText(), "appendPlain text\nappendResult text\nappendToolError text\n");
}

TEST_F(ConsoleTest, InsertsAtTheEndAndDropsTheUsersSelection)
{
    m_console.appendPlain("first line\n");
    QTextCursor selection(m_view.document());
    selection.setPosition(0);
    selection.setPosition(5, QTextCursor::KeepAnchor);
    m_view.setTextCursor(selection);
    ASSERT_TRUE(m_view.textCursor().hasSelection());

    // The error text must land after "first line\n" even though the user's cursor sits at the
    // start with a selection.
    m_console.appendToolError("more");
    EXPECT_EQ(m_view.toPlainText(), "first line\nmore");
    EXPECT_FALSE(m_view.textCursor().hasSelection());
    // "first line\n" is 11 characters, so position 11 is the "m" of "more".
    EXPECT_EQ(formatAt(11).foreground().color(), Console::errorColor());
}

TEST_F(ConsoleTest, RedisplaysEverySecondInsertionAndOnFlush)
{
    // Lets the paints queued by showing the window happen first, so the count starts from the
    // console's own work.
    QCoreApplication::processEvents();
    m_paints.count = 0;

    m_console.appendPlain("a");
    EXPECT_EQ(m_console.displayBacklog(), 1);
    EXPECT_EQ(m_paints.count, 0);
    m_console.appendPlain(""); // an empty text counts too
    EXPECT_EQ(m_console.displayBacklog(), 0);
    EXPECT_GE(m_paints.count, 1) << "the second insertion is drawn at once";

    // A flush with an empty backlog must not force a paint.
    int paints = m_paints.count;
    m_console.flush();
    EXPECT_EQ(m_paints.count, paints) << "nothing was owed";

    m_console.appendResult("b");
    EXPECT_EQ(m_console.displayBacklog(), 1);
    paints = m_paints.count;
    m_console.flush();
    EXPECT_EQ(m_console.displayBacklog(), 0);
    EXPECT_GT(m_paints.count, paints);
    paints = m_paints.count;
    m_console.flush();
    EXPECT_EQ(m_paints.count, paints);
}

// Clearing leaves the backlog at 1, so the next insertion is the second and is drawn at once,
// bringing it to 0.
TEST_F(ConsoleTest, ClearEmptiesTheTextAndKeepsTheBacklog)
{
    m_console.appendPlain("old text\n");
    ASSERT_EQ(m_console.displayBacklog(), 1);
    m_console.clear();
    EXPECT_TRUE(m_view.toPlainText().isEmpty());
    EXPECT_EQ(m_console.displayBacklog(), 1);

    m_console.appendToolError("new");
    EXPECT_EQ(m_view.toPlainText(), "new");
    EXPECT_EQ(formatAt(0).foreground().color(), Console::errorColor());
    EXPECT_EQ(m_console.displayBacklog(), 0);
}

TEST_F(ConsoleTest, FollowsNewTextUnlessTheUserScrolledUp)
{
    QScrollBar *bar = m_view.verticalScrollBar();
    for (int i = 0; i < 100; ++i)
        m_console.appendPlain(QStringLiteral("line %1\n").arg(i));
    // Needs enough text to scroll, or value and maximum would both be 0 and prove nothing.
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    bar->setValue(10); // the user reads older text
    const int maximum = bar->maximum();
    for (int i = 0; i < 20; ++i)
        m_console.appendToolError(QStringLiteral("more %1\n").arg(i));
    EXPECT_GT(bar->maximum(), maximum);
    // The user's position is kept although 20 more lines raised the maximum.
    EXPECT_EQ(bar->value(), 10);

    bar->setValue(bar->maximum()); // back at the end: following again
    m_console.appendPlain("last\n");
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(m_view.toPlainText().endsWith("last\n"));
}

// Scrolled up to read an earlier run, the user starts another: its first line comes into sight and
// its text is followed, until the user scrolls away during that run; the next run follows again.
TEST_F(ConsoleTest, ANewRunIsFollowedFromItsFirstLineUntilTheUserScrollsAway)
{
    QScrollBar *bar = m_view.verticalScrollBar();
    // Finds the line's last occurrence and checks that its cursor rectangle lies wholly inside the
    // viewport.
    const auto lineInSight = [this](const QString &line) {
        const int at = m_view.toPlainText().lastIndexOf(line);
        if (at < 0)
            return false;
        QTextCursor cursor(m_view.document());
        cursor.setPosition(at);
        return m_view.viewport()->rect().contains(m_view.cursorRect(cursor));
    };
    for (int i = 0; i < 100; ++i)
        m_console.appendPlain(QStringLiteral("earlier run %1\n").arg(i));
    // Dragging the slider to the top, as a user does.
    bar->triggerAction(QAbstractSlider::SliderToMinimum);
    ASSERT_EQ(bar->value(), 0);
    EXPECT_FALSE(m_console.isFollowing());

    // The second run starts after the user scrolled away during the first, so it shows that
    // beginRun turns following back on each time.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const QString echo = QStringLiteral("-c arduino -p m328p run %1").arg(run);
        m_console.beginRun();
        m_console.appendPlain(echo + QStringLiteral(" \n\n"));
        m_console.appendToolError(QStringLiteral("Reading | ###\n"));
        EXPECT_EQ(bar->value(), bar->maximum());
        EXPECT_TRUE(lineInSight(echo));

        // A page up during the run: later text no longer moves the view.
        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
        // The position the user paged to, which the thirty lines that follow must leave unchanged.
        const int reading = bar->value();
        ASSERT_LT(reading, bar->maximum());
        for (int i = 0; i < 30; ++i)
            m_console.appendToolError(QStringLiteral("run %1 line %2\n").arg(run).arg(i));
        EXPECT_EQ(bar->value(), reading);
        EXPECT_FALSE(lineInSight(QStringLiteral("run %1 line 29").arg(run)));
    }
}
