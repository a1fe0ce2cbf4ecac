// Saved window frames fitted to the screen they land on: the rule on its own, and restored onto a
// real (offscreen) screen. Menus that keep the width of their longest entry.
#include "sessionfixture.h"

#include "model/catalogues.h"
#include "model/sessionsettings.h"
#include "session/sessioncontrols.h"

#include <gtest/gtest.h>

#include "ui_sessionwindow.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QTest>

#include <tuple>
#include <utility>

namespace {} // namespace

// Readable failures for frames.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QRect &rect, std::ostream *out)
{
    *out << rect.x() << ' ' << rect.y() << ' ' << rect.width() << "×" << rect.height();
}
QT_END_NAMESPACE

namespace {

TEST(FitFrame, MovesAndShrinksAFrameIntoTheAvailableArea)
{
    const QRect small(0, 0, 1024, 738);     // 1024×768 less a panel
    const QRect right(1920, 30, 1280, 994); // a second monitor beside a first one
    struct Case
    {
        const char *name;
        QRect frame;
        QRect available;
        QRect fitted;
    };
    const Case cases[] = {
            {"fits: kept", {40, 50, 900, 620}, small, {40, 50, 900, 620}},
            {"fills the area exactly", {0, 0, 1024, 738}, small, {0, 0, 1024, 738}},
            {"saved on a larger screen", {300, 40, 1390, 960}, small, {0, 0, 1024, 738}},
            {"too wide only", {100, 100, 1390, 400}, small, {0, 100, 1024, 400}},
            {"hangs off the right and bottom", {900, 600, 400, 300}, small, {624, 438, 400, 300}},
            {"hangs off the left and top", {-200, -50, 400, 300}, small, {0, 0, 400, 300}},
            {"twice the scale", {100, 100, 2780, 1920}, {0, 0, 700, 500}, {0, 0, 700, 500}},
            {"on a monitor away from the origin",
             {3000, 500, 900, 700},
             right,
             {2300, 324, 900, 700}},
            {"far out, at the limits of int",
             {2147483000, -2147483000, 600, 400},
             small,
             {424, 0, 600, 400}},
            {"no area to fit into", {10, 20, 300, 200}, {}, {10, 20, 300, 200}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QRect fitted = SessionControls::fitFrame(c.frame, c.available);
        EXPECT_EQ(fitted, c.fitted);
        if (!c.available.isEmpty()) {
            EXPECT_TRUE(c.available.contains(fitted));
        }
    }
}

// The window's frame as restored from a session file onto the screen there is.
TEST(RestoreFrame, AFrameOnTheScreenIsFittedToItAndOneOffEveryScreenIsIgnored)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect available = screen->availableGeometry();
    ASSERT_FALSE(available.isEmpty());
    const QRect untouched(5, 6, 300, 200);
    const auto shifted = [&](int dx, int dy, int width, int height) {
        return QStringLiteral("%1 %2 %3 %4")
                .arg(available.x() + dx)
                .arg(available.y() + dy)
                .arg(width)
                .arg(height);
    };
    struct Case
    {
        const char *name;
        QString stored;
        QRect expected;
    };
    const Case cases[] = {
            {"inside",
             shifted(10, 20, 200, 100),
             QRect(available.x() + 10, available.y() + 20, 200, 100)},
            {"larger than the screen",
             shifted(10, 10, available.width() + 600, available.height() + 400),
             available},
            {"partly off the bottom right",
             shifted(available.width() - 100, available.height() - 50, 300, 200),
             QRect(available.right() - 299, available.bottom() - 199, 300, 200)},
            {"off every screen", shifted(available.width() + 5000, 0, 300, 200), untouched},
            {"not a frame", QStringLiteral("wide and tall"), untouched},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QMainWindow window;
        window.setGeometry(untouched);
        SessionControls::restoreFrame(&window,
                                      {{SessionKeys::windowFrame, c.stored}},
                                      SessionKeys::windowFrame);
        EXPECT_EQ(window.geometry(), c.expected);
    }
}

// A session saved on a larger screen opens with both its windows inside the screen there is.
TEST(RestoreFrame, BothWindowsOfASessionFromALargerScreenFitTheScreen)
{
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    SessionFixture fixture;
    auto controller = fixture.named(QStringLiteral("/tmp/large.flashkit"),
                                    {{SessionKeys::windowFrame, QStringLiteral("300 40 2780 1920")},
                                     {SessionKeys::terminalWindowFrame,
                                      QStringLiteral("500 300 1200 900")}});
    struct Window
    {
        const char *name;
        QWidget *widget;
    };
    for (const Window &window : {Window{"session", controller->window()},
                                 Window{"terminal", controller->terminalWindow()}}) {
        SCOPED_TRACE(window.name);
        const QRect frame = window.widget->geometry();
        // Moved onto the screen; the size down to the available area, or the form's minimum.
        EXPECT_GE(frame.left(), available.left());
        EXPECT_GE(frame.top(), available.top());
        EXPECT_LE(frame.height(), std::max(available.height(), window.widget->minimumHeight()));
        EXPECT_LE(frame.width(), std::max(available.width(), window.widget->minimumWidth()));
        EXPECT_LT(frame.width(), 1200);
    }
}

// A menu filled from a catalogue is as wide as its widest title, at least and at most, as a menu
// that measures every entry would be: no narrower (nothing is cut off) and wider by less than a
// letter.
TEST(FillFromCatalogue, AMenuIsAsWideAsItsWidestTitle)
{
    for (const auto &[name, rows] : {std::pair{"programmers", Catalogues::programmer()},
                                     std::pair{"parts", Catalogues::part()}}) {
        SCOPED_TRACE(name);
        QComboBox filled;
        SessionControls::fillFromCatalogue(&filled, rows);
        QComboBox measured;
        for (int i = 0; i < filled.count(); ++i)
            measured.addItem(filled.itemText(i));
        const int letter = QFontMetrics(filled.font()).horizontalAdvance(QLatin1Char('X'));
        for (const auto &[hint, filledWidth, exactWidth] :
             {std::tuple{"minimum",
                         filled.minimumSizeHint().width(),
                         measured.minimumSizeHint().width()},
              std::tuple{"preferred", filled.sizeHint().width(), measured.sizeHint().width()}}) {
            SCOPED_TRACE(hint);
            EXPECT_GE(filledWidth, exactWidth);
            EXPECT_LT(filledWidth, exactWidth + letter);
        }
    }
}

// A menu whose entries change keeps the width of its longest entry once its window is on screen,
// and the menus of a session window build no popup list while the window opens.
TEST(FollowEntriesWidth, AMenuFollowsItsEntriesOnceItsWindowShows)
{
    QMainWindow window;
    auto *menu = new QComboBox;
    window.setCentralWidget(menu);
    SessionControls::followEntriesWidth(menu);
    menu->addItem(QStringLiteral("ttyS0"));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const int narrow = menu->sizeHint().width();
    menu->addItem(QStringLiteral("ttyUSB0 behind a hub with a long name"));
    EXPECT_GT(menu->sizeHint().width(), narrow + 50);
    menu->clear();
    menu->addItem(QStringLiteral("ttyS0"));
    EXPECT_EQ(menu->sizeHint().width(), narrow);

    SessionFixture fixture;
    auto controller = fixture.named(QStringLiteral("/tmp/menus.flashkit"),
                                    {{SessionKeys::avrSerialPort, QStringLiteral("ttyACM0")}});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(controller->window()));
    for (QComboBox *sessionMenu : {controller->ui()->programmerMenu,
                                   controller->ui()->partNumberMenu,
                                   controller->ui()->serialPortMenu,
                                   controller->ui()->terminalPortMenu}) {
        SCOPED_TRACE(sessionMenu->objectName().toStdString());
        EXPECT_EQ(sessionMenu->findChild<QAbstractItemView *>(), nullptr);
        if (sessionMenu->isVisible()) { // the terminal's is on a tab not shown
            EXPECT_GE(sessionMenu->width(), sessionMenu->sizeHint().width());
        }
    }
}

} // namespace
