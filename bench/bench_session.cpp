// Creating a session window: both port enumerations (real udev plus 32 extra pseudo-terminals),
// filling every menu, showing the window. Median of 50, offscreen.
#include "benchstats.h"
#include "platform/dialogs.h"
#include "serial/extraports.h"
#include "serial/systemportregistry.h"
#include "session/sessioncloser.h"
#include "session/sessioncontroller.h"
#include "session/sessionportmenus.h"
#include "session/sessionruns.h"
#include "session/sessionsettingsform.h"
#include "session/sessionterminal.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <vector>

namespace {

// Answers every dialog without waiting: alerts do nothing, closing never saves, and no path is
// chosen, so no window can block the offscreen loop.
class SilentDialogs : public Dialogs
{
public:
    void alert(const QString &, const QString &) override {}
    CloseAnswer askToSave(const QString &) override { return CloseAnswer::DontSave; }
    std::optional<QString> chooseOpenPath(const OpenOptions &) override { return std::nullopt; }
    std::optional<QString> chooseSavePath(const QString &,
                                          const QString &,
                                          const QString &) override
    {
        return std::nullopt;
    }
};

// A host whose callbacks all do nothing, so the controller has somewhere to report without any
// application behind it.
class NoHost : public SessionHost
{
public:
    void sessionActivated(SessionController *) override {}
    void sessionClosing(SessionController *) override {}
    void addToRecentFiles(const QString &) override {}
    void installMenus(QMenuBar *) override {}
};

} // namespace

int main(int argc, char **argv)
{
    // Set before QApplication is built, since the platform is chosen at construction.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    // 32 pseudo-terminals listed through the extra-ports patterns.
    QTemporaryDir links;
    std::vector<int> masters;
    for (int i = 0; i < 32; ++i) {
        // grantpt and unlockpt make each slave side openable; the masters stay open until the end
        // so the slave devices the links point at keep existing.
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        masters.push_back(master);
        QFile::link(QString::fromLocal8Bit(ptsname(master)),
                    links.filePath(QStringLiteral("ttyV%1").arg(i)));
    }
    // A glob over the links, so the enumeration lists all 32 as extra ports.
    qputenv(ExtraPorts::environmentVariable,
            (links.path() + QStringLiteral("/ttyV*")).toLocal8Bit());

    SilentDialogs dialogs;
    SystemPortRegistry registry;
    NoHost host;
    const SessionServices services{&host, &dialogs, &registry};

    std::vector<double> times;
    for (int i = 0; i < 50; ++i) {
        QElapsedTimer timer;
        timer.start();
        // The timed span covers creation and the processEvents call that follows, which runs
        // queued work such as showing the window.
        SessionController *controller
                = SessionController::createUntitled(QStringLiteral("Untitled %1").arg(i),
                                                    nullptr,
                                                    QStringLiteral("/usr"),
                                                    services);
        QCoreApplication::processEvents();
        times.push_back(timer.nsecsElapsed() / 1e6);
        // Deleted after the time is recorded, so teardown is not measured.
        delete controller;
    }
    std::printf("session window creation (2 enumerations with 32 extra ports, all menus): "
                "median %.2f ms over 50, min %.2f ms, max %.2f ms\n",
                median(times),
                *std::min_element(times.begin(), times.end()),
                *std::max_element(times.begin(), times.end()));
    // Closed only after every round, so each round enumerates the same 32 ports.
    for (int master : masters)
        close(master);
    return 0;
}
