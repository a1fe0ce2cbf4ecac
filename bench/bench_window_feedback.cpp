// The session window's run feedback under load. (1) Main-thread latency: a full-speed run of the
// stand-in (avrdude-like progress bars drawn fast, then 100 KiB of text) through a session window
// whose progress bar and status line follow it; the longest gap between two ticks of a 5 ms timer.
// (2) Program + verify of 32 KiB on the emulated board through the session window (Upload, until
// its verdict is shown) against the same avrdude command run bare; median of 9 and the ratio.
#include "benchstats.h"
#include "boardprocess.h"
#include "fakeportregistry.h"
#include "programbench.h"

#include "platform/dialogs.h"
#include "session/console.h"
#include "session/runfeedbackview.h"
#include "session/sessioncloser.h"
#include "session/sessioncontroller.h"
#include "session/sessionhost.h"
#include "session/sessionportmenus.h"
#include "session/sessionruns.h"
#include "session/sessionsettingsform.h"
#include "session/sessionterminal.h"
#include "ui_sessionwindow.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
// Each round times one upload through the window and one bare avrdude run, giving one value to
// each median.
constexpr int rounds = 9;

// Answers every dialog without user input: alerts go to stderr, the save question gets DontSave
// and both file choosers return nothing, so a run never stops on a modal dialog.
class NoDialogs : public Dialogs
{
public:
    void alert(const QString &message, const QString &informative) override
    {
        std::fprintf(stderr, "alert: %s %s\n", qPrintable(message), qPrintable(informative));
    }
    CloseAnswer askToSave(const QString &) override { return CloseAnswer::DontSave; }
    std::optional<QString> chooseOpenPath(const OpenOptions &) override { return {}; }
    std::optional<QString> chooseSavePath(const QString &,
                                          const QString &,
                                          const QString &) override
    {
        return {};
    }
};

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Members are destroyed in reverse order, so the controller goes first, while the dialogs and
// registry that its services point to are still alive.
struct Window
{
    Window(const QString &package, const SerialPort &port, const QVariantMap &settings)
    {
        // The registry lists only the given port, so the session finds that port present.
        registry.setPorts({port});
        SessionServices services{nullptr, &dialogs, &registry};
        QVariantMap dictionary = settings;
        // insert replaces any "AVR Serial Port" entry already in the settings, so the port passed
        // in always wins.
        dictionary.insert(QStringLiteral("AVR Serial Port"), port.name);
        controller.reset(SessionController::createNamed(QStringLiteral("/tmp/bench.flashkit"),
                                                        dictionary,
                                                        package,
                                                        services));
        QCoreApplication::processEvents();
    }
    ~Window() { controller->window()->hide(); }

    // Upload, and serve the event loop until the window shows the run's verdict.
    std::optional<RunVerdict> upload()
    {
        QEventLoop loop;
        std::optional<RunVerdict> verdict;
        // The lambda writes to locals by reference, so the connection is removed before they go
        // out of scope; with the loop as context it cannot outlive the loop either.
        const QMetaObject::Connection connection = QObject::connect(&controller->feedback(),
                                                                    &RunFeedbackView::verdictReady,
                                                                    &loop,
                                                                    [&](const RunVerdict &shown) {
                                                                        verdict = shown;
                                                                        loop.quit();
                                                                    });
        controller->runs().upload();
        loop.exec();
        QObject::disconnect(connection);
        return verdict;
    }

    NoDialogs dialogs;
    FakePortRegistry registry;
    std::unique_ptr<SessionController> controller;
};

// Writes a bin/avrdude shell script into a temporary package folder that runs the tool with fast
// progress bars and then a 100 KiB text flood. The window gets that folder and /dev/null as its
// port.
void latency()
{
    QTemporaryDir package;
    QDir().mkpath(package.filePath(QStringLiteral("bin")));
    QFile script(package.filePath(QStringLiteral("bin/avrdude")));
    script.open(QIODevice::WriteOnly);
    // Single quotes keep a tool path with spaces as one argument.
    script.write(QStringLiteral("#!/bin/sh\nexec '%1' --progress 65536 300 --flood 102400\n")
                         .arg(QStringLiteral(STANDIN_TOOL))
                         .toUtf8());
    script.close();
    // Without the owner execute bit the script could not be run.
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    Window window(package.path(), {QStringLiteral("ttyNull"), QStringLiteral("/dev/null")}, {});
    int barChanges = 0;
    // Counts every value the run's progress bar takes, to show how often the feedback redraws.
    QObject::connect(window.controller->ui()->runProgress, &QProgressBar::valueChanged, [&](int) {
        ++barChanges;
    });
    std::vector<double> ticks;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(5);
    const auto origin = Clock::now();
    // A tick can only fire when the main thread returns to its event loop, so the widest gap
    // between ticks is its longest stall; it is kept in seconds and printed in ms.
    QObject::connect(&timer, &QTimer::timeout, [&] { ticks.push_back(secondsSince(origin)); });
    timer.start();
    const auto start = Clock::now();
    const std::optional<RunVerdict> verdict = window.upload();
    const double wall = secondsSince(start);
    timer.stop();
    double longest = 0;
    for (size_t i = 1; i < ticks.size(); ++i)
        longest = std::max(longest, ticks[i] - ticks[i - 1]);
    std::printf("latency run:          %.3f s, verdict \"%s\", %d progress-bar updates, "
                "%lld console characters\n",
                wall,
                verdict ? qPrintable(verdict->text) : "none",
                barChanges,
                (long long)window.controller->ui()->textView->toPlainText().size());
    std::printf("timer ticks:          %zu (5 ms interval)\n", ticks.size());
    std::printf("longest gap:          %.1f ms (goal <= 16 ms)\n", longest * 1000);
}

// ratio treats a negative return as a failed run.
double bare(const QStringList &arguments)
{
    return ProgramBench::timedProgram("/usr/bin/avrdude", arguments);
}

// Returns the process exit code: 0 when avrdude is absent or the comparison finished, 1 when the
// board, a run or the final flash check fails.
int ratio()
{
    if (!QFileInfo(QStringLiteral("/usr/bin/avrdude")).isExecutable()) {
        std::printf("ratio: /usr/bin/avrdude not found, skipped\n");
        return 0;
    }
    BoardProcess board;
    if (!board.isReady()) {
        std::fprintf(stderr, "bench_window_feedback: the emulated board did not start\n");
        return 1;
    }
    QTemporaryDir dir;
    const QString hex = ProgramBench::writeImage(dir);
    const QStringList arguments = ProgramBench::arguments(board.linkPath(), hex);
    // In latency the package folder holds bin/avrdude, so /usr points the window at the same
    // /usr/bin/avrdude that the bare runs use, with the same hex image.
    Window window(QStringLiteral("/usr"),
                  {board.linkName(), board.linkPath()},
                  {{QStringLiteral("hexPath"), hex}});

    std::vector<double> throughWindow;
    std::vector<double> direct;
    for (int i = 0; i < rounds; ++i) {
        auto viaWindow = [&] {
            // Clearing the console each round keeps earlier output from adding cost to later runs.
            window.controller->console().clear();
            const auto start = Clock::now();
            const std::optional<RunVerdict> verdict = window.upload();
            const double seconds = secondsSince(start);
            if (!verdict || !verdict->succeeded()) {
                std::fprintf(stderr,
                             "window run: %s\n",
                             verdict ? qPrintable(verdict->text) : "no verdict");
                return -1.0;
            }
            return seconds;
        };
        // Alternate which goes first, so neither always meets a board that has just been used.
        const double a = i % 2 ? bare(arguments) : viaWindow();
        const double b = i % 2 ? viaWindow() : bare(arguments);
        const double w = i % 2 ? b : a;
        const double d = i % 2 ? a : b;
        if (w < 0 || d < 0) {
            std::fprintf(stderr, "bench_window_feedback: a run failed\n");
            return 1;
        }
        throughWindow.push_back(w);
        direct.push_back(d);
    }
    // Reading the flash back after all rounds confirms the uploads really wrote the image, not
    // just that they reported success.
    if (board.flash() != ProgramBench::image()) {
        std::fprintf(stderr, "bench_window_feedback: the board does not hold the image\n");
        return 1;
    }
    const double w = median(throughWindow);
    const double d = median(direct);
    // For example, a window median of 1.010 s against a bare median of 1.000 s gives a ratio of
    // 1.010, within the 1.02 goal.
    std::printf("program+verify 32 KiB, median of %d: window %.3f s, bare avrdude %.3f s, "
                "ratio %.3f (goal <= 1.02)\n",
                rounds,
                w,
                d,
                w / d);
    return 0;
}

} // namespace

// The latency part always runs and only prints; the exit status comes from the comparison.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    latency();
    return ratio();
}
