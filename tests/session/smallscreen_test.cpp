// The session window on a small screen: a 1400×1000 screen at QT_SCALE_FACTOR=2 leaves 700×500
// to lay out in. The test runs itself again as a child process on an offscreen screen of that
// size and scale, since the platform's screens are set when the application starts.
#include "sessionfixture.h"

#include "model/sessionsettings.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QMainWindow>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>

namespace {

constexpr char childVariable[] = "FLASHKIT_SMALL_SCREEN_CHILD";

// In the child: the screen is the small one; the form's minimum width fits it, and both a new
// session (the form's own size is larger than the screen) and one saved on a larger screen open
// no larger than the screen, as does the terminal window.
void checkOnTheSmallScreen()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    ASSERT_EQ(screen->geometry().size(), QSize(700, 500)) << "the child's screen";
    const QRect available = screen->availableGeometry();
    SessionFixture fixture;
    struct Case
    {
        const char *name;
        QVariantMap file;
    };
    const Case cases[] = {
            {"new", {}},
            {"saved on a large screen", {{SessionKeys::windowFrame, "300 40 2780 1920"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto controller = fixture.named(QStringLiteral("/tmp/small.flashkit"), c.file);
        QMainWindow *window = controller->window();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        std::printf("%s: minimum width %d, minimum height %d, frame %d×%d at (%d, %d)\n",
                    c.name,
                    window->minimumSizeHint().width(),
                    window->minimumSizeHint().height(),
                    window->width(),
                    window->height(),
                    window->x(),
                    window->y());
        EXPECT_LE(window->minimumSizeHint().width(), available.width());
        // The window system's decorations come on top; the window itself fits the screen.
        for (const QWidget *shown : {static_cast<QWidget *>(window),
                                     static_cast<QWidget *>(controller->terminalWindow())}) {
            EXPECT_LE(shown->width(), available.width())
                    << shown->width() << "×" << shown->height();
            EXPECT_LE(shown->height(), available.height())
                    << shown->width() << "×" << shown->height();
        }
    }
}

TEST(SmallScreen, TheSessionWindowFitsA1400By1000ScreenAtScaleFactor2)
{
    if (qEnvironmentVariableIsSet(childVariable)) {
        checkOnTheSmallScreen();
        return;
    }
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile config(dir.filePath(QStringLiteral("screen.json")));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": 1400,
                     "height": 1000, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    config.close();

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(childVariable), QStringLiteral("1"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"),
                       QStringLiteral("offscreen:configfile=") + config.fileName());
    environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=SmallScreen.*")});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QByteArray output = child.readAll();
    std::printf("%s", output.constData());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

} // namespace
