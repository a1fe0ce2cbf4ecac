// The fuse table: looking up a part by avrdude id and by name, and the guard's check of a program
// run's values, against the part catalogue's own title lookup as the baseline; and the named view's
// cost at its first use against creating its session window (the view is not built before then).
#include "benchstats.h"
#include "model/catalogues.h"
#include "platform/dialogs.h"
#include "serial/systemportregistry.h"
#include "session/fusewindow.h"
#include "session/sessioncontroller.h"
#include "tool/fuseguard.h"
#include "tool/fusetable.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>

#include <cstdio>
#include <functional>
#include <vector>

namespace {

// Every dialog returns at once with no choice made, so creating a session never waits for a user.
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

// This host ignores all session callbacks, so sessions can be created and destroyed with no main
// window.
class NoHost : public SessionHost
{
public:
    void sessionActivated(SessionController *) override {}
    void sessionClosing(SessionController *) override {}
    void addToRecentFiles(const QString &) override {}
    void installMenus(QMenuBar *) override {}
};

// Each result is added into this volatile variable, so the compiler cannot drop the lookups as
// unused.
volatile std::uintptr_t sink = 0;

// Microseconds per call, the median of 200 rounds of `calls` calls.
double perCall(int calls, const std::function<std::uintptr_t()> &call)
{
    std::vector<double> rounds;
    for (int round = 0; round < 200; ++round) {
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < calls; ++i)
            sink = sink + call();
        rounds.push_back(double(clock.nsecsElapsed()) / 1000.0 / calls);
    }
    return median(rounds);
}

// Each call of work is timed whole and converted from nanoseconds to milliseconds, and the median
// of count runs is returned.
double milliseconds(int count, const std::function<void()> &work)
{
    std::vector<double> runs;
    for (int i = 0; i < count; ++i) {
        QElapsedTimer clock;
        clock.start();
        work();
        runs.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    return median(runs);
}

} // namespace

int main(int argc, char **argv)
{
    // The platform must be set before QApplication is built, so widgets can be created without a
    // display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    // The last part of the table is the slowest to find; an unknown one walks it all.
    const QString lastId = QLatin1String(FuseTable::parts().back().avrdudeId);
    const QString lastName = QLatin1String(FuseTable::parts().back().name);
    const QString catalogueTitle = QLatin1String(Catalogues::part().back().title);
    // Every timing below is divided by this baseline, so the printed factors compare the fuse
    // table with the catalogue's own lookup of its last row.
    const double baseline = perCall(1000, [&] {
        return std::uintptr_t(Catalogues::indexOfTitle(Catalogues::part(), catalogueTitle));
    });
    const double byId = perCall(1000, [&] { return std::uintptr_t(FuseTable::byId(lastId)); });
    const double byName = perCall(1000,
                                  [&] { return std::uintptr_t(FuseTable::byName(lastName)); });
    // An id that matches no part gives the cost of a lookup that fails.
    const double missing = perCall(1000, [] {
        return std::uintptr_t(FuseTable::byId(QStringLiteral("unknown")));
    });
    // The fuse values are hex text keyed by fuse name. The guard is checked against them for the
    // m328p part.
    const QVariantMap values{{"lFuse", "ff"}, {"hFuse", "de"}, {"eFuse", "fd"}};
    const double guard = perCall(100, [&] {
        return std::uintptr_t(FuseGuard::check(QStringLiteral("m328p"), values).findings.size());
    });
    std::printf("fuse table: %zu parts\n", FuseTable::parts().size());
    std::printf("baseline: catalogue title lookup (last part)   %8.3f us\n", baseline);
    std::printf("fuse table by avrdude id (last part)           %8.3f us  %6.1fx baseline\n",
                byId,
                byId / baseline);
    std::printf("fuse table by name, any case (last part)       %8.3f us  %6.1fx baseline\n",
                byName,
                byName / baseline);
    std::printf("fuse table, unknown id                         %8.3f us  %6.1fx baseline\n",
                missing,
                missing / baseline);
    std::printf("guard check of an Arduino Uno's three fuses    %8.3f us  %6.1fx baseline\n",
                guard,
                guard / baseline);

    // The view at its first use, against creating the session window it belongs to.
    SilentDialogs dialogs;
    NoHost host;
    SystemPortRegistry registry;
    const SessionServices services{&host, &dialogs, &registry};
    int number = 0;
    // The counter gives each window its own title. The delete sits inside the timed work, so each
    // figure includes tearing the session down.
    const double session = milliseconds(20, [&] {
        delete SessionController::createUntitled(QStringLiteral("Untitled %1").arg(++number),
                                                 nullptr,
                                                 QStringLiteral("/usr"),
                                                 services);
    });
    // The menu holds every catalogue title, with ATmega2560 selected, so the window opens on that
    // part.
    QComboBox partMenu;
    for (const CatalogueRow &row : Catalogues::part())
        partMenu.addItem(QString::fromLatin1(row.title));
    partMenu.setCurrentIndex(
            Catalogues::indexOfTitle(Catalogues::part(), QStringLiteral("ATmega2560")));
    QLineEdit fuse, lFuse, hFuse, eFuse, lock;
    // Each run builds a fresh window, shows it, and processes the pending events. The window is
    // destroyed when the lambda returns, still inside the timing.
    const double view = milliseconds(20, [&] {
        FuseWindow window({&partMenu, {&fuse, &lFuse, &hFuse, &eFuse}, &lock, nullptr});
        window.show();
        QCoreApplication::processEvents();
    });
    std::printf("baseline: creating a session window            %8.3f ms\n", session);
    std::printf("named fuse view at first use (ATmega2560)      %8.3f ms  %6.2fx baseline\n",
                view,
                view / session);
    return 0;
}
