// Hot-plug through the whole application: time from a pty link appearing (and vanishing) in a
// watched folder until both port pop-ups of every open session list it (no longer list it), and
// what the idle application with its sessions open and monitoring on costs: CPU time and the
// context switches of all its threads over a quiet period (every wake-up is one).
//   bench_hotplug_app [sessions] [iterations] [idle seconds] [off]    defaults: 8, 30, 60
// With "off", monitoring is stopped before the idle period: the difference is monitoring's.
#include "benchstats.h"
#include "pty.h"
#include "ui_sessionwindow.h"

#include "app/applicationcontroller.h"
#include "platform/dialogs.h"
#include "serial/extraports.h"
#include "serial/linuxportwatch.h"
#include "serial/systemportregistry.h"
#include "session/sessioncloser.h"
#include "session/sessioncontroller.h"
#include "session/sessionportmenus.h"
#include "session/sessionruns.h"
#include "session/sessionsettingsform.h"
#include "session/sessionterminal.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// Answers nothing and counts what it was asked: a benchmark has no user at the dialogs.
class CountingDialogs : public Dialogs
{
public:
    void alert(const QString &, const QString &) override { ++alerts; }
    CloseAnswer askToSave(const QString &) override { return CloseAnswer::DontSave; }
    std::optional<QString> chooseOpenPath(const OpenOptions &) override { return std::nullopt; }
    std::optional<QString> chooseSavePath(const QString &,
                                          const QString &,
                                          const QString &) override
    {
        return std::nullopt;
    }
    int alerts = 0;
};

// Voluntary and involuntary context switches of every thread of this process, those that have
// ended included.
std::pair<long, long> contextSwitches()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {usage.ru_nvcsw, usage.ru_nivcsw};
}

bool lists(const QComboBox *menu, const QString &name)
{
    return menu->findText(name) >= 0;
}

bool everySessionShows(const ApplicationController &app, const QString &name, bool listed)
{
    for (const SessionController *controller : app.sessions()) {
        if (lists(controller->ui()->serialPortMenu, name) != listed
            || lists(controller->ui()->terminalPortMenu, name) != listed)
            return false;
    }
    return true;
}

// Milliseconds until every session's pop-ups show the change, or -1 after 5 s. Checked right
// after each event's handling, which is connected before this.
double waitUntilShown(ApplicationController &app,
                      const QElapsedTimer &clock,
                      const QString &name,
                      bool listed)
{
    QEventLoop loop;
    double at = -1;
    const auto connection = QObject::connect(&app.portMonitor(),
                                             &PortMonitor::portsChanged,
                                             &loop,
                                             [&] {
                                                 if (everySessionShows(app, name, listed)) {
                                                     at = clock.nsecsElapsed() / 1e6;
                                                     loop.quit();
                                                 }
                                             });
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(connection);
    return at;
}

void report(const char *what, std::vector<double> times)
{
    if (times.empty())
        return;
    const Spread spread = spreadOf(std::move(times));
    std::printf("%-34s min %6.2f  median %6.2f  p95 %6.2f  max %6.2f ms  (n=%zu)\n",
                what,
                spread.min,
                spread.median,
                spread.p95,
                spread.max,
                spread.n);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Flashkit-bench"));
    const int sessions = argc > 1 ? std::atoi(argv[1]) : 8;
    const int iterations = argc > 2 ? std::atoi(argv[2]) : 30;
    const int idleSeconds = argc > 3 ? std::atoi(argv[3]) : 60;
    const bool monitoringOff = argc > 4 && std::strcmp(argv[4], "off") == 0;

    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    qputenv(ExtraPorts::environmentVariable, QFile::encodeName(dir.filePath("ttyV*")));

    CountingDialogs dialogs;
    SystemPortRegistry registry;
    auto watch = std::make_unique<LinuxPortWatch>();
    ApplicationController app(&dialogs, &registry, std::move(watch));
    app.setUpAfterLoad();
    app.openSession();
    while (app.sessions().size() < sessions)
        app.newSession();
    QCoreApplication::processEvents();
    std::printf("%lld sessions open; settle delay %d ms\n",
                static_cast<long long>(app.sessions().size()),
                PortMonitor::settleMilliseconds);

    std::vector<double> arrivals;
    std::vector<double> removals;
    int missed = 0;
    for (int i = 0; i < iterations; ++i) {
        PseudoTerminal terminal;
        const QString name = QStringLiteral("ttyV%1").arg(i);
        const QString link = dir.filePath(name);
        QElapsedTimer clock;
        clock.start();
        if (!terminal.linkAs(link))
            return 1;
        const double arrived = waitUntilShown(app, clock, name, true);
        clock.restart();
        ::unlink(QFile::encodeName(link).constData());
        const double removed = waitUntilShown(app, clock, name, false);
        if (arrived < 0 || removed < 0)
            ++missed;
        if (arrived >= 0)
            arrivals.push_back(arrived);
        if (removed >= 0)
            removals.push_back(removed);
    }
    report("link appears -> all pop-ups list it:", arrivals);
    report("link vanishes -> none lists it:", removals);
    std::printf("missed: %d, alerts: %d\n", missed, dialogs.alerts);

    if (monitoringOff)
        app.stopPortMonitoring();
    if (idleSeconds > 0) {
        QCoreApplication::processEvents();
        const auto [voluntaryBefore, involuntaryBefore] = contextSwitches();
        const double cpuBefore = cpuSeconds();
        QEventLoop idle;
        QTimer::singleShot(idleSeconds * 1000, &idle, &QEventLoop::quit);
        idle.exec();
        const auto [voluntaryAfter, involuntaryAfter] = contextSwitches();
        std::printf("idle %d s, %lld sessions, monitoring %s: CPU %.4f s, context switches of all "
                    "threads %ld voluntary, %ld involuntary (the end-of-idle timer accounts for "
                    "about one)\n",
                    idleSeconds,
                    static_cast<long long>(app.sessions().size()),
                    monitoringOff ? "off" : "on",
                    cpuSeconds() - cpuBefore,
                    voluntaryAfter - voluntaryBefore,
                    involuntaryAfter - involuntaryBefore);
    }
    app.stopPortMonitoring();
    return 0;
}
