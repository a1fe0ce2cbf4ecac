// What the session window shows about its runs: the progress bar, the verdict in the status line,
// the stall notice, the summary strip, the "(Dynamic)" wait that keeps the window alive, the port
// permission refusal and the keys. With the stand-in tool, and with Debian's avrdude against the
// emulated board.
#include "boardprocess.h"
#include "manualclock.h"
#include "sessionfixture.h"
#include "ui_sessionwindow.h"

#include "serial/portaccess.h"
#include "serial/porteventgate.h"
#include "session/console.h"
#include "session/consolerunnerclient.h"
#include "session/eventlooppause.h"
#include "session/runfeedbackview.h"
#include "tool/runner.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QLabel>
#include <QMainWindow>
#include <QPalette>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cerrno>

using namespace std::chrono_literals;

namespace {

const QString standin = QStringLiteral(STANDIN_TOOL);

// The view with its widgets, the console, the runner's client and a runner.
struct ViewHarness
{
    explicit ViewHarness(std::chrono::milliseconds timeLimit = Runner::defaultTimeLimit,
                         std::chrono::milliseconds stall = 10s)
        : console(&text)
        , client(ConsoleRunnerClient::create(&console, &abort, &dialogs))
        , view({&bar, &status, &summary, &cancel}, stall)
        , runner(client, timeLimit)
    {
        client->setObserver(&view);
    }
    ~ViewHarness() { client->detach(); }

    std::shared_future<RunResult> run(const QStringList &arguments,
                                      const QString &fuseMemory = QString(),
                                      const QString &tool = standin,
                                      std::optional<FuseValueFile::Reading> reading = {})
    {
        Runner::Request request{tool, arguments, {}};
        if (reading)
            request.afterRun = [reading](RunnerClient &, RunResult &result) {
                result.fuseReading = reading;
            };
        std::shared_future<RunResult> future = runner.request(request);
        view.watch(future, fuseMemory);
        return future;
    }
    bool idle() const { return bar.isHidden() && view.lastVerdict().has_value(); }

    QPlainTextEdit text;
    QPushButton abort;
    QProgressBar bar;
    QLabel status;
    QLabel summary;
    QPushButton cancel;
    ScriptedDialogs dialogs;
    Console console;
    std::shared_ptr<ConsoleRunnerClient> client;
    RunFeedbackView view;
    Runner runner;
};

bool touch(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

// Hands every posted event over at once, layouts asking for layouts included, however long the
// machine takes: what the window shows next is laid out.
void settleLayouts()
{
    for (int round = 0; round < 20; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

QColor toneColor(RunFeedbackView::Tone tone)
{
    return RunFeedbackView::colorOf(tone);
}

QColor textColor(const QLabel *label)
{
    return label->palette().color(QPalette::WindowText);
}

TEST(RunFeedbackView, everyRunEndsWithItsVerdictInItsColour)
{
    using Kind = RunVerdict::Kind;
    using Tone = RunFeedbackView::Tone;
    struct Row
    {
        const char *name;
        QStringList arguments;
        QString tool;
        bool abort;
        QString fuse;
        std::optional<FuseValueFile::Reading> reading;
        Kind kind;
        QString textStart;
        QString textPart;
        Tone tone;
    };
    const Row rows[] = {
            {"success",
             {"--stderr", "avrdude: 2 bytes of flash written\n", "--exit", "0"},
             standin,
             false,
             {},
             {},
             Kind::Success,
             "Done in ",
             " s",
             Tone::Success},
            {"failure with its first explaining line",
             {"--stderr",
              "ioctl(\"TIOCMGET\"): Inappropriate ioctl for device\n"
              "avrdude: stk500_recv(): programmer is not responding\n"
              "avrdude: stk500_getsync() attempt 1 of 10: not in sync: resp=0x00\n",
              "--exit",
              "1"},
             standin,
             false,
             {},
             {},
             Kind::Failure,
             "Failed after ",
             ": stk500_recv(): programmer is not responding",
             Tone::Failure},
            {"abort",
             {"--stderr", "Reading | ", "--hang"},
             standin,
             true,
             {},
             {},
             Kind::Aborted,
             "Aborted",
             "",
             Tone::Aborted},
            {"time-out",
             {"--hang"},
             standin,
             false,
             {},
             {},
             Kind::TimedOut,
             "Timed out",
             "",
             Tone::Failure},
            {"launch failure",
             {},
             "/nonexistent/bin/avrdude",
             false,
             {},
             {},
             Kind::NotStarted,
             "avrdude could not be started",
             "",
             Tone::Failure},
            {"fuse value",
             {"--exit", "0"},
             standin,
             false,
             "hfuse",
             FuseValueFile::Reading{FuseValueFile::Outcome::Value, 0xde},
             Kind::Success,
             "High fuse: 0xDE",
             "",
             Tone::Success},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A tool that hangs always outlasts a short limit; every other run gets all the time a
        // busy machine may need.
        ViewHarness h(row.kind == Kind::TimedOut ? 400ms : Runner::defaultTimeLimit);
        h.status.setText(QStringLiteral("verdict of an earlier run"));
        h.run(row.arguments, row.fuse, row.tool, row.reading);
        // Requested, not yet started: the bar says it waits.
        EXPECT_FALSE(h.bar.isHidden());
        EXPECT_EQ(h.bar.format(), "Waiting (1 run queued)");
        if (row.abort) {
            WAIT_FOR(h.bar.format().startsWith("Reading"));
            // The earlier verdict went when the run started.
            EXPECT_EQ(h.status.text(), QString());
            h.view.abortPressed();
            h.runner.sendAbort();
        }
        WAIT_FOR(h.idle());
        const RunVerdict verdict = *h.view.lastVerdict();
        EXPECT_EQ(verdict.kind, row.kind) << verdict.text.toStdString();
        EXPECT_TRUE(verdict.text.startsWith(row.textStart)) << verdict.text.toStdString();
        EXPECT_TRUE(verdict.text.contains(row.textPart)) << verdict.text.toStdString();
        EXPECT_EQ(h.status.text(), verdict.text);
        EXPECT_EQ(textColor(&h.status), toneColor(row.tone));
        EXPECT_EQ(h.status.font().bold(), row.tone != RunFeedbackView::Tone::Warning);
        // The console keeps what it prints: the run-time line, or the launch alert.
        if (row.kind == Kind::NotStarted)
            EXPECT_EQ(h.dialogs.alerts().size(), 1);
        else
            EXPECT_TRUE(h.text.toPlainText().contains("[ Task runtime:"));
    }
}

TEST(RunFeedbackView, progressFollowsTheToolAndCountsQueuedRuns)
{
    ViewHarness h;
    // Every value the bar takes, with its words at that moment.
    QStringList formats;
    QObject::connect(&h.bar, &QProgressBar::valueChanged, [&](int value) {
        const QString format = h.bar.format() + QStringLiteral(" @%1").arg(value);
        if (formats.isEmpty() || formats.last() != format)
            formats << format;
    });
    // Real avrdude text written over 600 ms, then a second run that waits for the first.
    h.run({"--progress", "2000", "600"});
    h.run({"--exit", "0"});
    EXPECT_EQ(h.bar.format(), "Waiting (2 runs queued)");
    WAIT_FOR(h.view.lastVerdict().has_value() && h.bar.isHidden());
    WAIT_FOR(h.runner.activeRuns() == 0);
    const QString all = formats.join(u'\n');
    EXPECT_TRUE(all.contains("Writing flash (1 more waiting): %p% @100")) << all.toStdString();
    EXPECT_TRUE(all.contains("Verifying flash (1 more waiting): %p% @100")) << all.toStdString();
    EXPECT_TRUE(h.bar.isHidden());
}

// The silence is measured on a clock the test moves, so the notice comes when the clock says and
// never because a busy machine was slow to pass the tool's output on.
TEST(RunFeedbackView, silentRunPointsAtAbortUntilOutputComes)
{
    ViewHarness h(Runner::defaultTimeLimit, 150ms);
    ManualClock clock;
    h.view.stallWatch().setClock(clock.source());
    QTemporaryDir dir;
    const QString speak = dir.filePath(QStringLiteral("speak"));
    const QString end = dir.filePath(QStringLiteral("end"));
    h.run({"--wait-file", speak, "--stderr", "avrdude: done\n", "--wait-file", end, "--exit", "0"});
    WAIT_FOR(h.bar.format() == "Starting avrdude");
    clock.advance(149ms);
    QTest::qWait(300);
    EXPECT_EQ(h.status.text(), QString()) << "silent for less than the interval";
    clock.advance(1ms);
    WAIT_FOR(h.status.text().contains("Press Abort (Esc)"));
    EXPECT_TRUE(h.status.text().contains("printed nothing for 1 s"));
    EXPECT_EQ(textColor(&h.status), toneColor(RunFeedbackView::Tone::Warning));

    // Output ends the notice; the run's verdict follows.
    ASSERT_TRUE(touch(speak));
    WAIT_FOR(h.status.text().isEmpty());
    ASSERT_TRUE(touch(end));
    WAIT_FOR(h.view.lastVerdict().has_value());
    EXPECT_TRUE(h.status.text().startsWith("Done in")) << h.status.text().toStdString();
}

// A package folder whose bin/avrdude is a script around the stand-in.
class StandinPackage
{
public:
    explicit StandinPackage(const QString &arguments)
    {
        QDir().mkpath(m_dir.filePath("bin"));
        QFile script(m_dir.filePath("bin/avrdude"));
        if (script.open(QIODevice::WriteOnly)) {
            script.write(
                    QStringLiteral("#!/bin/sh\nexec '%1' %2\n").arg(standin, arguments).toUtf8());
            script.close();
            script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
    }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

class SessionWindowFeedback : public ::testing::Test
{
protected:
    SessionFixture fixture;
};

TEST_F(SessionWindowFeedback, summaryStripFollowsTheMenus)
{
    fixture.registry.setPorts({{QStringLiteral("ttyUSB0"), QStringLiteral("/dev/ttyUSB0")}});
    auto controller = fixture.named(QStringLiteral("/tmp/a.flashkit"),
                                    {{"AVR Serial Port", "ttyUSB0"}});
    Ui::SessionWindow *ui = controller->ui();
    EXPECT_EQ(ui->summaryStrip->text(), "Arduino UNO \u00b7 ATmega328P \u00b7 ttyUSB0");
    const QColor plainColor = textColor(ui->summaryStrip);
    EXPECT_NE(plainColor, toneColor(RunFeedbackView::Tone::Warning));
    // It sits above the tabs, so every tab shows it.
    EXPECT_LT(ui->summaryStrip->geometry().top(), ui->tabMenu->geometry().top());

    ui->serialPortMenu->setCurrentIndex(-1);
    EXPECT_EQ(ui->summaryStrip->text(), "Arduino UNO \u00b7 ATmega328P \u00b7 no port chosen");
    EXPECT_EQ(textColor(ui->summaryStrip), toneColor(RunFeedbackView::Tone::Warning));
    ui->serialPortMenu->setCurrentIndex(ui->serialPortMenu->findText("(Dynamic)"));
    EXPECT_TRUE(ui->summaryStrip->text().endsWith("(Dynamic): waits for the bootloader's port"));
    // Back to the window's own colour once nothing is missing.
    EXPECT_EQ(textColor(ui->summaryStrip), plainColor);
    ui->partNumberMenu->setCurrentIndex(ui->partNumberMenu->findText("ATmega2560"));
    EXPECT_TRUE(ui->summaryStrip->text().contains(" \u00b7 ATmega2560 \u00b7 "));
}

TEST_F(SessionWindowFeedback, portThatMayNotBeOpenedIsRefusedBeforeTheRun)
{
    QTemporaryDir dir;
    const QString device = dir.filePath("ttyDenied");
    {
        QFile file(device);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    fixture.registry.setPorts({{QStringLiteral("ttyDenied"), device}});
    StandinPackage package(QStringLiteral("--exit 0"));
    auto controller = fixture.named(dir.filePath("a.flashkit"),
                                    {{"AVR Serial Port", "ttyDenied"}},
                                    package.path());
    controller->runs().operations().setPortAccess(
            PortAccess([](const QByteArray &) { return EACCES; }));
    controller->runs().upload();
    ASSERT_EQ(fixture.dialogs.alerts().size(), 1);
    EXPECT_EQ(fixture.dialogs.alerts().first().message,
              QStringLiteral("You may not use the serial port %1.").arg(device));
    EXPECT_TRUE(fixture.dialogs.alerts().first().informative.contains("log out and back in"));
    EXPECT_FALSE(controller->runs().isRunning());
    EXPECT_EQ(controller->ui()->textView->toPlainText(), QString());
    EXPECT_TRUE(controller->ui()->runProgress->isHidden());
}

TEST_F(SessionWindowFeedback, ctrlUUploadsAndEscapeAborts)
{
    fixture.registry.setPorts({{QStringLiteral("ttyNull"), QStringLiteral("/dev/null")}});
    StandinPackage package(QStringLiteral("--stderr 'Writing | ###' --hang"));
    // An ISP programmer: a bootloader's is refused a lock value before the run.
    auto controller = fixture.named(QStringLiteral("/tmp/a.flashkit"),
                                    {{"AVR Serial Port", "ttyNull"},
                                     {"programmer", "Atmel STK500 Version 1"}},
                                    package.path());
    QMainWindow *window = controller->window();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    Ui::SessionWindow *ui = controller->ui();
    // Even from a text field, whose own Ctrl+U would clear the line.
    ui->tabMenu->setCurrentWidget(ui->programTab);
    ui->lockField->setFocus();
    QTest::keyClicks(ui->lockField, QStringLiteral("ff"));
    QTest::keyClick(ui->lockField, Qt::Key_U, Qt::ControlModifier);
    EXPECT_EQ(ui->lockField->text(), "ff");
    WAIT_FOR(ui->runProgress->format().startsWith("Writing"));
    EXPECT_TRUE(ui->textView->toPlainText().startsWith(
            "-c stk500v1 -p m328p -P /dev/null -B 8.68 -U lock:w:0xff:m"));
    QTest::keyClick(ui->lockField, Qt::Key_Escape);
    WAIT_FOR(controller->feedback().lastVerdict().has_value());
    EXPECT_EQ(ui->runStatus->text(), "Aborted");
    WAIT_FOR(!controller->runs().isRunning());
}

// "(Dynamic)" waits with the main loop running: a timer keeps firing, the status line counts down
// and the window repaints; Cancel ends the wait at once with no run and no alert; hot-plug events
// stay at the gate until the wait is over. The search counts its pauses, not the clock, so the
// user cancels once the count-down has reached its second step, however long that took.
TEST_F(SessionWindowFeedback, dynamicWaitKeepsTheWindowAliveAndCancels)
{
    fixture.registry.setPorts({{QStringLiteral("ttyS0"), QStringLiteral("/dev/ttyS0")}});
    StandinPackage package(QStringLiteral("--exit 0"));
    auto controller = fixture.named(QStringLiteral("/tmp/a.flashkit"),
                                    {{"AVR Serial Port", "(Dynamic)"}},
                                    package.path());
    Ui::SessionWindow *ui = controller->ui();
    PortEventGate gate;
    int gateOpened = 0;
    QObject::connect(&gate, &PortEventGate::opened, [&] { ++gateOpened; });
    controller->feedback().portSearchPause().setEventGate(&gate);

    int paints = 0;
    struct PaintCounter : QObject
    {
        int *count;
        explicit PaintCounter(int *c)
            : count(c)
        {}
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::Paint)
                ++*count;
            return false;
        }
    } counter(&paints);
    ui->runStatus->installEventFilter(&counter);

    const QString waiting = QStringLiteral(
            "Press the board's reset button now; waiting for its bootloader port\u2026 %1 s left");
    for (const bool byEscape : {false, true}) {
        SCOPED_TRACE(byEscape ? "Escape" : "Cancel button");
        int ticks = 0;
        QStringList statuses;
        bool gateHeld = true;
        bool cancelShown = true;
        bool cancelled = false;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            ++ticks;
            if (!statuses.contains(ui->runStatus->text()))
                statuses << ui->runStatus->text();
            gateHeld = gateHeld && gate.isHeld();
            cancelShown = cancelShown && ui->cancelSearchButton->isVisible();
            if (cancelled || ui->runStatus->text() != waiting.arg(7))
                return;
            cancelled = true;
            if (byEscape) {
                controller->window()->activateWindow();
                QTest::keyClick(controller->window(), Qt::Key_Escape);
            } else {
                ui->cancelSearchButton->click();
            }
        });
        ticker.start(10);
        const int paintsBefore = paints;
        controller->runs().upload(); // returns when the wait ends
        ticker.stop();

        EXPECT_TRUE(cancelled);
        // A second of pauses (13 of them) went by before the cancel, and the loop ran in each.
        EXPECT_GE(ticks, 13);
        EXPECT_GT(paints, paintsBefore);
        EXPECT_TRUE(statuses.contains(waiting.arg(8))) << statuses.join(" | ").toStdString();
        EXPECT_TRUE(statuses.contains(waiting.arg(7))) << statuses.join(" | ").toStdString();
        EXPECT_FALSE(statuses.contains(waiting.arg(6)))
                << "the search went on after the cancel: " << statuses.join(" | ").toStdString();
        EXPECT_TRUE(gateHeld);
        EXPECT_TRUE(cancelShown);
        EXPECT_FALSE(gate.isHeld());
        EXPECT_TRUE(ui->cancelSearchButton->isHidden());
        EXPECT_EQ(ui->runStatus->text(), QString());
        EXPECT_TRUE(fixture.dialogs.alerts().isEmpty());
        EXPECT_FALSE(controller->runs().isRunning());
        EXPECT_EQ(ui->textView->toPlainText(), QString());
    }
    EXPECT_EQ(gateOpened, 2);
}

// The bootloader's port appears on the search's eighth look: the wait ends there and the run
// uses it, the main loop running meanwhile.
TEST_F(SessionWindowFeedback, dynamicWaitEndsWhenThePortAppearsAndRuns)
{
    const SerialPort other{QStringLiteral("ttyS0"), QStringLiteral("/dev/ttyS0")};
    const SerialPort boot{QStringLiteral("ttyACM9"), QStringLiteral("/dev/ttyACM9-boot")};
    fixture.registry.setPorts({other});
    StandinPackage package(QStringLiteral("--stderr 'avrdude done.  Thank you.\n' --exit 0"));
    auto controller = fixture.named(QStringLiteral("/tmp/a.flashkit"),
                                    {{"AVR Serial Port", "(Dynamic)"}},
                                    package.path());
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    constexpr int appearsAtLook = 8;
    const int before = fixture.registry.calls();
    fixture.registry.setScript([&](int call) {
        if (call - before < appearsAtLook)
            return QList<SerialPort>{other};
        return QList<SerialPort>{other, boot};
    });
    int looks = -1;
    QObject::connect(&controller->feedback().portSearchPause(),
                     &EventLoopPause::searchFinished,
                     [&] { looks = fixture.registry.calls() - before; });
    controller->runs().upload();
    ticker.stop();
    // The first look is the baseline; the port came on the eighth after it, a pause before each.
    EXPECT_EQ(looks, appearsAtLook + 1) << "the search ended as the port appeared";
    EXPECT_GE(ticks, appearsAtLook - 1) << "the loop ran in every pause";
    EXPECT_TRUE(controller->ui()->cancelSearchButton->isHidden());
    EXPECT_TRUE(controller->ui()->textView->toPlainText().startsWith(
            "-c arduino -p m328p -P /dev/ttyACM9-boot "));
    WAIT_FOR(controller->feedback().lastVerdict().has_value());
    // The session fills in nothing to write: the run ends well but claims no write.
    EXPECT_TRUE(
            controller->ui()->runStatus->text().startsWith("Chip reached and signature checked in"))
            << controller->ui()->runStatus->text().toStdString();
    EXPECT_TRUE(fixture.dialogs.alerts().isEmpty());
}

} // namespace

// The window's feedback with Debian's avrdude and the emulated board: progress while flashing, a
// verdict for the write, the value of a fuse read, and a failure explained by avrdude's first
// error line.
TEST(SessionWindowFeedbackWithBoard, verdictsOfRealRuns)
{
    if (!QFileInfo(QStringLiteral("/usr/bin/avrdude")).isExecutable())
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    BoardProcess board(
            {QStringLiteral("--fuses"), QStringLiteral("lfuse=f7,hfuse=d9,efuse=fd,lock=ff")});
    ASSERT_TRUE(board.isReady());
    SessionFixture fixture;
    fixture.registry.setPorts({{board.linkName(), board.linkPath()}});
    QTemporaryDir dir;
    QByteArray image(4096, Qt::Uninitialized);
    for (int i = 0; i < image.size(); ++i)
        image[i] = char((i * 13 + 5) & 0xff);
    const QString hex = dir.filePath(QStringLiteral("image.hex"));
    ASSERT_TRUE(IntelHex::write(hex, image));
    auto controller = fixture.named(dir.filePath(QStringLiteral("board.flashkit")),
                                    {{"AVR Serial Port", board.linkName()}, {"hexPath", hex}});
    Ui::SessionWindow *ui = controller->ui();
    RunFeedbackView &feedback = controller->feedback();

    QStringList formats;
    QObject::connect(ui->runProgress, &QProgressBar::valueChanged, [&](int value) {
        const QString format = ui->runProgress->format() + QStringLiteral(" @%1").arg(value);
        if (formats.isEmpty() || formats.last() != format)
            formats << format;
    });
    ui->uploadButton->click();
    WAIT_FOR_MS(feedback.lastVerdict().has_value(), 60000);
    EXPECT_TRUE(ui->runStatus->text().startsWith("Done in")) << ui->runStatus->text().toStdString();
    // The emulated board is fast: a whole bar may come in one chunk with the next, so the window
    // may skip straight to the verify; what it shows is in order and ends verified.
    EXPECT_TRUE(formats.contains("Verifying flash: %p% @100")) << formats.join(" | ").toStdString();
    const qsizetype written = formats.indexOf("Writing flash: %p% @100");
    EXPECT_LT(written, formats.indexOf("Verifying flash: %p% @100"));
    WAIT_FOR(ui->runProgress->isHidden());
    // The console keeps exactly its own text.
    EXPECT_FALSE(ui->textView->toPlainText().contains("Done in"));

    ui->readHFuseButton->click();
    WAIT_FOR_MS(ui->runStatus->text() == "High fuse: 0xD9", 60000);
    EXPECT_EQ(textColor(ui->runStatus), toneColor(RunFeedbackView::Tone::Success));

    // A part whose signature the board does not have.
    ui->partNumberMenu->setCurrentIndex(ui->partNumberMenu->findText("ATmega2560"));
    ui->readLFuseButton->click();
    WAIT_FOR_MS(ui->runStatus->text().startsWith("Failed after"), 60000);
    EXPECT_TRUE(ui->runStatus->text().contains("signature", Qt::CaseInsensitive))
            << ui->runStatus->text().toStdString();
    EXPECT_EQ(textColor(ui->runStatus), toneColor(RunFeedbackView::Tone::Failure));
    WAIT_FOR(!controller->runs().isRunning());
}

// The feedback row of the real form, in a window of the size it opens at: the bar is as wide as its
// words at every phase, and a verdict longer than the window stays on one line and leaves the
// window's width alone.
TEST(RunFeedbackRow, BarFitsItsWordsAndTheVerdictKeepsToOneLine)
{
    QMainWindow window;
    Ui::SessionWindow ui;
    ui.setupUi(&window);
    window.resize(720, 560);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 30000));
    const int windowWidth = window.width();
    ScriptedDialogs dialogs;
    Console console(ui.textView);
    auto client = ConsoleRunnerClient::create(&console, ui.abortButton, &dialogs);
    RunFeedbackView view({ui.runProgress, ui.runStatus, ui.summaryStrip, ui.cancelSearchButton});
    client->setObserver(&view);
    Runner runner(client);
    const auto wordsFit = [&] {
        const QProgressBar *bar = ui.runProgress;
        return bar->isVisible() && bar->fontMetrics().horizontalAdvance(bar->text()) < bar->width();
    };

    struct Row
    {
        const char *name;
        QStringList arguments;
        QString words;
    };
    const Row rows[] = {
            {"before avrdude prints", {"--hang"}, "Starting avrdude"},
            {"a phase with its value",
             {"--stderr", "avrdude: writing flash (32768 bytes):\n\nWriting | ####", "--hang"},
             "Writing flash: "},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto run = runner.request({standin, row.arguments, {}});
        view.watch(run, QString());
        WAIT_FOR(ui.runProgress->isVisible() && ui.runProgress->text().startsWith(row.words));
        settleLayouts(); // the layout takes the new width
        EXPECT_TRUE(wordsFit()) << ui.runProgress->text().toStdString() << " in "
                                << ui.runProgress->width() << " px";
        view.abortPressed();
        runner.sendAbort();
        WAIT_FOR(ui.runProgress->isHidden() && runner.activeRuns() == 0);
    }

    const QString longReason(300, QLatin1Char('x'));
    QSignalSpy verdicts(&view, &RunFeedbackView::verdictReady);
    auto failing = runner.request(
            {standin, {"--stderr", "avrdude error: " + longReason + "\n", "--exit", "1"}, {}});
    view.watch(failing, QString());
    WAIT_FOR(ui.runProgress->isHidden() && verdicts.count() == 1);
    settleLayouts();
    EXPECT_TRUE(ui.runStatus->text().startsWith("Failed after "));
    EXPECT_LT(ui.runStatus->height(), 2 * ui.runStatus->fontMetrics().lineSpacing());
    EXPECT_EQ(window.width(), windowWidth);
    EXPECT_EQ(ui.runStatus->toolTip(), ui.runStatus->text());

    // A long notice is not a verdict: it wraps within the window instead of being cut.
    view.showNotice(QStringLiteral("a notice of many words ").repeated(20).trimmed());
    settleLayouts();
    EXPECT_GE(ui.runStatus->height(), 2 * ui.runStatus->fontMetrics().lineSpacing());
    EXPECT_EQ(window.width(), windowWidth);
}

// An upload that had nothing to write ends well for the tool, but is no green success.
TEST(RunFeedbackView, UploadWithNothingToWriteIsNotShownAsASuccess)
{
    ViewHarness h;
    auto run = h.runner.request({standin,
                                 {"--stderr", "avrdude: Device signature = 0x1e950f\n"},
                                 [](RunnerClient &, RunResult &result) {
                                     result.wroteNothing = true;
                                 }});
    h.view.watch(run, QString());
    WAIT_FOR(h.idle());
    EXPECT_EQ(h.view.lastVerdict()->kind, RunVerdict::Kind::NothingWritten);
    EXPECT_TRUE(h.status.text().startsWith("Chip reached and signature checked in "))
            << h.status.text().toStdString();
    EXPECT_TRUE(h.status.text().contains("nothing written"));
    EXPECT_EQ(textColor(&h.status), toneColor(RunFeedbackView::Tone::Warning));
    EXPECT_FALSE(h.status.font().bold());
}
