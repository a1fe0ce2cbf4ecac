// Alerts through the application's own dialogs: they never nest, the failures of one hand-over
// come as one alert, and nothing is made while an alert is open. The alerts here run a modal
// event loop of their own, as the desktop's do, so that whatever arrives meanwhile is served
// inside them.
#include "fakeportregistry.h"
#include "scripteddialogs.h"
#include "sessionfixture.h"

#include "app/applicationcontroller.h"
#include "model/plistfile.h"
#include "platform/constants.h"
#include "session/sessioncontroller.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

class ModalDialogs : public ScriptedDialogs
{
public:
    void alert(const QString &message, const QString &informative) override
    {
        alertWithDetails(message, informative, QString());
    }
    void alertWithDetails(const QString &message,
                          const QString &informative,
                          const QString &details) override
    {
        ScriptedDialogs::alertWithDetails(message, informative, details);
        maxDepth = std::max(maxDepth, ++depth);
        if (whileOpen) {
            const std::function<void()> once = std::exchange(whileOpen, nullptr);
            once();
        }
        QTest::qWait(openMilliseconds);
        --depth;
    }

    int depth = 0;
    int maxDepth = 0;
    int openMilliseconds = 20;
    // Runs inside the next alert's loop, before the loop serves events.
    std::function<void()> whileOpen;
};

class AlertsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QSettings().clear();
        ASSERT_TRUE(m_dir.isValid());
    }
    void TearDown() override { QSettings().clear(); }
    QString missing(int i) const
    {
        return m_dir.filePath(QStringLiteral("gone-%1.flashkit").arg(i));
    }

    ModalDialogs dialogs;
    FakePortRegistry registry;
    QTemporaryDir m_dir;
};

TEST_F(AlertsTest, handOversArrivingInsideAnOpenAlertWaitAndComeAsOneAlert)
{
    ApplicationController app(&dialogs, &registry);
    constexpr int later = 300; // a script launching the program once per broken file
    dialogs.whileOpen = [&] {
        for (int i = 1; i <= later; ++i)
            QTimer::singleShot(0, &app, [&app, this, i] { app.openHandedOver({missing(i)}); });
    };
    app.openHandedOver({missing(0)});
    WAIT_FOR(dialogs.alerts().size() == 2 && dialogs.depth == 0);
    QTest::qWait(50);

    EXPECT_EQ(dialogs.maxDepth, 1) << "an alert was opened inside another";
    ASSERT_EQ(dialogs.alerts().size(), 2);
    const ScriptedDialogs::Alert gathered = dialogs.alerts().at(1);
    EXPECT_EQ(gathered.message, QStringLiteral("Could not find file."));
    for (int i = 1; i <= later; ++i)
        EXPECT_TRUE(gathered.details.contains(missing(i))) << i;
}

TEST_F(AlertsTest, oneHandOverOfManyBrokenFilesIsOneAlertAndTheGoodOneOpens)
{
    ApplicationController app(&dialogs, &registry);
    QStringList paths;
    for (int i = 0; i < 64; ++i)
        paths << missing(i);
    const QString good = m_dir.filePath(QStringLiteral("good.flashkit"));
    ASSERT_TRUE(PlistFile::write(good, {{"hFuse", "d9"}}));
    paths.insert(10, good);

    app.openHandedOver(paths);

    ASSERT_EQ(dialogs.alerts().size(), 1);
    const ScriptedDialogs::Alert alert = dialogs.alerts().constFirst();
    EXPECT_EQ(alert.message, QStringLiteral("Could not find file."));
    for (int i = 0; i < 64; ++i)
        EXPECT_TRUE(alert.details.contains(missing(i))) << i;
    EXPECT_FALSE(alert.details.contains(good));
    ASSERT_EQ(app.sessions().size(), 1);
    EXPECT_EQ(app.sessions().constFirst()->document().filename(), good);
}

// "flashkit nofile.flashkit": the start-up timer fires while the launch alert is open; the
// untitled session comes only once the alert has been answered, so it cannot cover the alert.
TEST_F(AlertsTest, theUntitledSessionWaitsForTheLaunchAlert)
{
    ApplicationController app(&dialogs, &registry);
    app.setUpAfterLoad();
    qsizetype sessionsWhileOpen = -1;
    dialogs.openMilliseconds = Timings::startupDelayMilliseconds + 400;
    dialogs.whileOpen = [&] {
        QTimer::singleShot(Timings::startupDelayMilliseconds + 300, &app, [&] {
            sessionsWhileOpen = app.sessions().size();
        });
    };
    app.openFiles({missing(0)});

    EXPECT_EQ(sessionsWhileOpen, 0) << "a window was made while the alert was open";
    WAIT_FOR(app.sessions().size() == 1);
    EXPECT_EQ(app.sessions().constFirst()->document().filename(), QStringLiteral("Untitled 1"));
    EXPECT_EQ(dialogs.alerts().size(), 1);
}

} // namespace
