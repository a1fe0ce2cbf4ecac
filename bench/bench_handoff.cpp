// The board's port handed over through the session window, with the real avrdude and the
// emulated board (offscreen):
//  1. the end of an upload (its verdict on the main thread) to the terminal showing the first
//     bytes the board's sketch sent after the run, the terminal having been open on the board;
//  2. the click on Upload (which makes the 1200-baud touch) to the run being requested on the
//     bootloader's port, a link that appears in the watched folder as soon as the touch is seen
//     (within 1 ms); also from the link's appearance. The Arduino tools wait 500 ms after the
//     touch and then poll every 250 ms, so they never use the port before 500 ms.
//   bench_handoff [rounds]      default: 10
#include "benchstats.h"
#include "boardprocess.h"
#include "pty.h"
#include "scripteddialogs.h"
#include "ui_sessionwindow.h"

#include "model/sessionsettings.h"
#include "serial/extraports.h"
#include "serial/linuxportwatch.h"
#include "serial/porteventgate.h"
#include "serial/portmonitor.h"
#include "serial/systemportregistry.h"
#include "session/runfeedbackview.h"
#include "session/sessioncloser.h"
#include "session/sessioncontroller.h"
#include "session/sessionportmenus.h"
#include "session/sessionruns.h"
#include "session/sessionsettingsform.h"
#include "session/sessionterminal.h"
#include "terminal/terminal.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <termios.h>
#include <unistd.h>

namespace {

// Runs the event loop until done() holds or the time is up; false on the time-out.
template<typename Done>
bool runUntil(Done done, int milliseconds = 60000)
{
    // Between event passes, done() is checked again, so the wait ends soon after the condition
    // comes true. The time-out is checked only before each pass, so it can overrun by up to one
    // pass.
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > milliseconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 1);
    }
    return true;
}

// The times are taken by value and moved into spreadOf. An empty set prints "no result" instead of
// statistics.
void report(const char *what, std::vector<double> times, const char *comparison = "")
{
    if (times.empty()) {
        std::printf("%s: no result\n", what);
        return;
    }
    const Spread spread = spreadOf(std::move(times));
    std::printf("%s: min %7.2f  median %7.2f  max %7.2f ms (n=%zu)%s\n",
                what,
                spread.min,
                spread.median,
                spread.max,
                spread.n,
                comparison);
}

// Each of the 1024 bytes is its index modulo 256, so the pattern 0..255 repeats four times.
bool writeImage(const QString &path)
{
    QByteArray image(1024, Qt::Uninitialized);
    for (int i = 0; i < image.size(); ++i)
        image[i] = char(i & 0xff);
    return IntelHex::write(path, image);
}

// This returns B0 when the settings cannot be read, and B0 never equals the B1200 that the board
// timer waits for.
speed_t lineSpeed(int fd)
{
    termios settings = {};
    return ::tcgetattr(fd, &settings) == 0 ? ::cfgetospeed(&settings) : speed_t(B0);
}

// Input and output speeds are both set. If the settings cannot be read, nothing changes and no
// error is reported.
void setLineSpeed(int fd, speed_t speed)
{
    termios settings = {};
    if (::tcgetattr(fd, &settings) != 0)
        return;
    ::cfsetispeed(&settings, speed);
    ::cfsetospeed(&settings, speed);
    ::tcsetattr(fd, TCSANOW, &settings);
}

// symlink returns 0 on success. An existing link at the same path makes it fail.
bool symlinkTo(const QString &target, const QString &link)
{
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData())
           == 0;
}

// The upload port and the terminal port are the same link, so each upload runs while the terminal
// is open on the board.
int terminalHandBack(int rounds, const QString &hex, QTemporaryDir &dir)
{
    BoardProcess board({QStringLiteral("--sketch-output"), QStringLiteral("S\n")});
    if (!board.isReady())
        return 1;
    ScriptedDialogs dialogs;
    SystemPortRegistry registry;
    qputenv(ExtraPorts::environmentVariable, QFile::encodeName(board.linkPath()));
    SessionServices services{nullptr, &dialogs, &registry};
    std::unique_ptr<SessionController> controller(
            SessionController::createNamed(dir.filePath("bench.flashkit"),
                                           {{SessionKeys::avrSerialPort, board.linkName()},
                                            {SessionKeys::terminalSerialPort, board.linkName()},
                                            {SessionKeys::hexPath, hex}},
                                           "/usr",
                                           services));
    // The terminal is opened once before all rounds. If it does not connect, the benchmark ends
    // with 1.
    controller->sessionTerminal().open();
    if (!controller->terminal()->connected())
        return 1;
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        // Any S already shown is counted first. A round ends only when a new S appears, so output
        // from earlier rounds is not counted.
        const int before = controller->terminal()->toPlainText().count(QLatin1Char('S'));
        QElapsedTimer sinceVerdict;
        // The clock starts at the verdict. Text that changes before the verdict is ignored,
        // because sinceVerdict is still invalid then.
        const auto connection = QObject::connect(&controller->feedback(),
                                                 &RunFeedbackView::verdictReady,
                                                 controller.get(),
                                                 [&] { sinceVerdict.start(); });
        double shown = -1;
        const auto seen = QObject::connect(controller->terminal(),
                                           &QPlainTextEdit::textChanged,
                                           controller.get(),
                                           [&] {
                                               // The shown < 0 test keeps the first arrival only;
                                               // later text changes in the same round do not move
                                               // it.
                                               if (shown < 0 && sinceVerdict.isValid()
                                                   && controller->terminal()->toPlainText().count(
                                                              QLatin1Char('S'))
                                                              > before)
                                                   shown = sinceVerdict.nsecsElapsed() / 1e6;
                                           });
        controller->runs().upload();
        const bool ok = runUntil([&] { return shown >= 0; });
        // Both lambdas capture this round's locals by reference, so they are disconnected before
        // those locals go out of scope.
        QObject::disconnect(connection);
        QObject::disconnect(seen);
        // A time-out, a missing verdict or a failed one ends the benchmark, printing the last 2000
        // characters of the run's output.
        if (!ok || !controller->feedback().lastVerdict()
            || !controller->feedback().lastVerdict()->succeeded()) {
            std::printf("round %d failed\n%s\n",
                        i,
                        qPrintable(controller->ui()->textView->toPlainText().right(2000)));
            return 1;
        }
        times.push_back(shown);
    }
    report("run's verdict -> terminal shows the sketch's first byte", times, "  (goal <= 250 ms)");
    qunsetenv(ExtraPorts::environmentVariable);
    return 0;
}

// The sketch's port is a pseudo-terminal linked as ttyV0. The board timer below swaps it for
// ttyV1, which leads where the bootloader process's link leads.
int touchToRun(int rounds, const QString &hex, QTemporaryDir &dir)
{
    BoardProcess bootloader;
    PseudoTerminal sketch;
    if (!bootloader.isReady() || !sketch.isOpen())
        return 1;
    const QString folder = dir.filePath("ports");
    if (!QDir().mkpath(folder))
        return 1;
    // One pattern covers the whole folder, so both ttyV0 and ttyV1 count as extra ports as they
    // come and go.
    qputenv(ExtraPorts::environmentVariable, QFile::encodeName(folder + "/ttyV*"));
    const QString boardLink = folder + "/ttyV0";
    const QString loaderLink = folder + "/ttyV1";
    const QString loaderTarget = QFileInfo(bootloader.linkPath()).symLinkTarget();
    if (!symlinkTo(sketch.slavePath(), boardLink))
        return 1;

    ScriptedDialogs dialogs;
    SystemPortRegistry registry;
    // The same gate is given to the monitor and to the session's services.
    PortEventGate gate;
    PortMonitor monitor(registry, gate, std::make_unique<LinuxPortWatch>());
    SessionServices services{nullptr, &dialogs, &registry};
    services.portGate = &gate;
    std::unique_ptr<SessionController> controller(
            SessionController::createNamed(dir.filePath("touch.flashkit"),
                                           {{SessionKeys::avrSerialPort, "ttyV0"},
                                            {SessionKeys::hexPath, hex},
                                            {SessionKeys::touchAt1200, true}},
                                           "/usr",
                                           services));
    // Each change the monitor reports is passed to the session with the monitor's current list, so
    // the session's port menus follow the folder.
    QObject::connect(&monitor, &PortMonitor::portsChanged, controller.get(), [&] {
        controller->serialPortsChanged(true, monitor.ports());
    });
    monitor.start();

    std::vector<double> fromClick;
    std::vector<double> fromPort;
    for (int i = 0; i < rounds; ++i) {
        // The speed goes back to 9600 at the start of each round, so the timer reacts only to this
        // round's 1200-baud touch.
        setLineSpeed(sketch.masterFd(), B9600);
        // A request counts as seen when "-c arduino" appears one more time than it did before this
        // round.
        const int echoes = controller->ui()->textView->toPlainText().count("-c arduino");
        QElapsedTimer clock;
        double portAt = -1;
        double requestedAt = -1;
        // The board: resets as soon as it sees 1200 bit/s.
        QTimer board;
        board.setInterval(1);
        // This polls every millisecond. On the first 1200 it sees, it removes the sketch's link
        // and creates the bootloader's, and portAt then blocks any repeat in the same round.
        QObject::connect(&board, &QTimer::timeout, &board, [&] {
            if (portAt >= 0 || lineSpeed(sketch.masterFd()) != speed_t(B1200))
                return;
            ::unlink(QFile::encodeName(boardLink).constData());
            symlinkTo(loaderTarget, loaderLink);
            portAt = clock.nsecsElapsed() / 1e6;
        });
        const auto requested = QObject::connect(
                controller->ui()->textView, &QPlainTextEdit::textChanged, controller.get(), [&] {
                    if (requestedAt < 0
                        && controller->ui()->textView->toPlainText().count("-c arduino") > echoes)
                        requestedAt = clock.nsecsElapsed() / 1e6;
                });
        // The clock starts right before upload(), so both figures are measured from the click.
        board.start();
        clock.start();
        controller->runs().upload();
        // Waiting until the run has also finished means the next round never starts during a run.
        const bool ran = runUntil(
                [&] { return requestedAt >= 0 && !controller->runs().isRunning(); });
        board.stop();
        QObject::disconnect(requested);
        // The run's output must name ttyV1, which shows the run was made on the bootloader's port.
        if (!ran || portAt < 0 || !controller->ui()->textView->toPlainText().contains(loaderLink)) {
            std::printf("touch round %d failed\n%s\n",
                        i,
                        qPrintable(controller->ui()->textView->toPlainText().right(2000)));
            return 1;
        }
        fromClick.push_back(requestedAt);
        // This is the delay after the port appears. For example, a request at 620 ms with the port
        // at 600 ms records 20 ms.
        fromPort.push_back(requestedAt - portAt);
        // The bootloader leaves and the sketch's port comes back for the next round.
        ::unlink(QFile::encodeName(loaderLink).constData());
        symlinkTo(sketch.slavePath(), boardLink);
        // The next round waits until the menu selects ttyV0 again, so every touch starts from the
        // sketch's port.
        if (!runUntil([&] { return controller->ui()->serialPortMenu->currentText() == "ttyV0"; }))
            return 1;
    }
    monitor.stop();
    report("Upload click (touch) -> run requested on the bootloader's port",
           fromClick,
           "  | Arduino tools >= 500 ms");
    report("bootloader's port appears -> run requested on it", fromPort);
    qunsetenv(ExtraPorts::environmentVariable);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // A non-numeric or negative count becomes 1, because atoi gives 0 or less and max raises it.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    // Both tests run the real avrdude at this path, so without it nothing is measured.
    if (!QFileInfo(QStringLiteral("/usr/bin/avrdude")).isExecutable()) {
        std::printf("needs /usr/bin/avrdude\n");
        return 1;
    }
    QTemporaryDir dir;
    const QString hex = dir.filePath("image.hex");
    // Every file, session and port folder is placed in this temporary folder, so nothing stays
    // behind after the run.
    if (!dir.isValid() || !writeImage(hex))
        return 1;
    std::printf("monitor settle delay %d ms\n", PortMonitor::settleMilliseconds);
    // A failure in the first test is returned at once, and the touch test is not run.
    if (const int failed = terminalHandBack(rounds, hex, dir))
        return failed;
    return touchToRun(rounds, hex, dir);
}
