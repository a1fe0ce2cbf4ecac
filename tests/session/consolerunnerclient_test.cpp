// Runs of the stand-in tool reported into a real console and abort button, with the main thread
// serving the run thread's hand-offs; and a window that goes away while its run goes on.
#include "eventloopwait.h"
#include "scripteddialogs.h"
#include "session/console.h"
#include "session/consolerunnerclient.h"
#include "tool/runner.h"

#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextCursor>
#include <QVBoxLayout>

#include <chrono>

using namespace std::chrono_literals;

namespace {

const QString standin = QStringLiteral(STANDIN_TOOL);

// Serves the main thread until the run has finished: the run thread waits for it at every report.
bool finishes(const std::shared_future<RunResult> &future)
{
    return QTest::qWaitFor([&] { return future.wait_for(0s) == std::future_status::ready; },
                           2 * eventCeilingMs);
}

// A session window in miniature: the console view and the abort button.
struct Window
{
    Window()
    {
        auto *layout = new QVBoxLayout(widget);
        layout->addWidget(view);
        layout->addWidget(abortButton);
        abortButton->hide();
        widget->resize(400, 300);
        widget->show();
    }

    QWidget *widget = new QWidget;
    QPlainTextEdit *view = new QPlainTextEdit;
    QPushButton *abortButton = new QPushButton(QStringLiteral("Abort"));
};

QTextCharFormat formatAt(QPlainTextEdit *view, qsizetype position)
{
    QTextCursor cursor(view->document());
    cursor.setPosition(int(position) + 1);
    return cursor.charFormat();
}

} // namespace

TEST(ConsoleRunnerClientTest, ARunReachesTheConsoleAndTheAbortButton)
{
    Window window;
    std::unique_ptr<QWidget> owner(window.widget);
    Console console(window.view);
    ScriptedDialogs dialogs;
    Runner runner(ConsoleRunnerClient::create(&console, window.abortButton, &dialogs));

    auto future = runner.request(
            {standin,
             {"--stdout", "never shown", "--stderr", "oops\n", "--sleep", "100"},
             [](RunnerClient &client, const RunResult &) {
                 client.print(RunnerClient::TextKind::Result, "Fuse Low Byte = 0xff\n");
             }});
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.abortButton->isVisible(); }, eventCeilingMs));
    ASSERT_TRUE(finishes(future));
    EXPECT_FALSE(window.abortButton->isVisible());

    const QString text = window.view->toPlainText();
    const QString echo = "--stdout never shown --stderr oops\n --sleep 100 \n\n";
    ASSERT_TRUE(text.startsWith(echo + "oops\n[ Task runtime: ")) << qPrintable(text);
    ASSERT_TRUE(text.endsWith(" seconds ]\nFuse Low Byte = 0xff\n")) << qPrintable(text);
    EXPECT_EQ(text.count("never shown"), 1) << "only in the echo";

    EXPECT_EQ(formatAt(window.view, 0).foreground().color(), Console::plainColor());
    const QTextCharFormat error = formatAt(window.view, echo.size());
    EXPECT_EQ(error.foreground().color(), Console::errorColor());
    EXPECT_TRUE(error.fontItalic());
    const QTextCharFormat runtime = formatAt(window.view, text.indexOf("[ Task"));
    EXPECT_EQ(runtime.foreground().color(), Console::plainColor());
    EXPECT_FALSE(runtime.fontItalic());
    const QTextCharFormat result = formatAt(window.view, text.indexOf("Fuse Low"));
    EXPECT_EQ(result.foreground().color(), Console::resultColor());
    EXPECT_TRUE(result.fontItalic());
    EXPECT_TRUE(dialogs.alerts().isEmpty());
}

TEST(ConsoleRunnerClientTest, LaunchFailureAlertsThroughTheDialogs)
{
    Window window;
    std::unique_ptr<QWidget> owner(window.widget);
    Console console(window.view);
    ScriptedDialogs dialogs;
    Runner runner(ConsoleRunnerClient::create(&console, window.abortButton, &dialogs));

    const QString tool = "/nonexistent-flashkit-package/bin/avrdude";
    auto future = runner.request({tool, {"-c", "arduino"}, {}});
    ASSERT_TRUE(finishes(future));

    ASSERT_EQ(dialogs.alerts().size(), 1);
    EXPECT_EQ(dialogs.alerts().first().message, "Task cannot be launched?");
    EXPECT_EQ(dialogs.alerts().first().informative,
              "Please check that the path /nonexistent-flashkit-package/bin/avrdude exists.");
    EXPECT_FALSE(window.abortButton->isVisible());
    EXPECT_EQ(window.view->toPlainText(), "-c arduino \n\n");
}

// The window (and with it the console view and the abort button), the console and the Runner go
// away while the run goes on; the run ends normally, its reports do nothing, and the client is
// deleted on the main thread afterwards. Run under ASan to see that nothing touches freed memory.
TEST(ConsoleRunnerClientTest, RunOutlivesItsWindow)
{
    struct Row
    {
        const char *name;
        bool detach;
        bool deleteConsole;
    };
    const Row rows[] = {
            {"detached, then everything deleted", true, true},
            {"window and console deleted", false, true},
            {"window deleted, console kept", false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto *window = new Window;
        auto *console = new Console(window->view);
        ScriptedDialogs dialogs;
        auto client = ConsoleRunnerClient::create(console, window->abortButton, &dialogs);
        QPointer<ConsoleRunnerClient> watch(client.get());
        auto *runner = new Runner(client);
        auto future = runner->request(
                {standin, {"--stderr", "first\n", "--sleep", "300", "--stderr", "second\n"}, {}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->view->toPlainText().contains("first"); },
                                    eventCeilingMs));

        if (row.detach)
            client->detach();
        delete window->widget;
        delete window;
        if (row.deleteConsole)
            delete console;
        delete runner;
        client.reset();

        ASSERT_TRUE(finishes(future));
        EXPECT_TRUE(future.get().launched);
        EXPECT_FALSE(future.get().timedOut);
        EXPECT_EQ(future.get().exitStatus, 0);
        EXPECT_TRUE(QTest::qWaitFor(
                [&] {
                    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                    return watch.isNull();
                },
                eventCeilingMs))
                << "the client is deleted once the run has let go of it";
        if (!row.deleteConsole) {
            console->appendPlain("still usable\n"); // its view is gone: nothing happens
            delete console;
        }
    }
}

// The user scrolled up to an earlier run; a new request through the runner brings the console
// back to the end, where the new run's echo and output appear.
TEST(ConsoleRunnerClientTest, ANewRunScrollsTheConsoleToItsOwnText)
{
    Window window;
    std::unique_ptr<QWidget> owner(window.widget);
    Console console(window.view);
    ScriptedDialogs dialogs;
    Runner runner(ConsoleRunnerClient::create(&console, window.abortButton, &dialogs));
    for (int i = 0; i < 200; ++i)
        console.appendPlain(QStringLiteral("earlier %1\n").arg(i));
    QScrollBar *bar = window.view->verticalScrollBar();
    bar->triggerAction(QAbstractSlider::SliderToMinimum);
    ASSERT_EQ(bar->value(), 0);

    auto future = runner.request({standin, {"--stderr", "new run output\n"}, {}});
    ASSERT_TRUE(finishes(future));
    EXPECT_TRUE(window.view->toPlainText().contains("new run output")) << "the run printed";
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
}
