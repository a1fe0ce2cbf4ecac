// avrdude's catalogue in a session window, for listings far past any real avrdude's: the longest
// stall of the main thread, the peak and kept memory, and when the menus have their rows, while a
// listing that never ends, one of 100,000 entries, one of 10 MB and one of as many entries as the
// catalogue takes is read on first use of a menu.
// Each listing runs in a child process of its own, so that its peak memory is its own. Then the
// time to add 10,000 and 100,000 rows to a shown menu. Offscreen.
//
//   bench_catalogue                 every case
//   bench_catalogue --case NAME     one listing case (endless, entries, large, bound) in this
//                                   process; "bound" lists as many entries as the catalogue takes
#include "benchstats.h"
#include "model/catalogues.h"
#include "platform/dialogs.h"
#include "serial/systemportregistry.h"
#include "session/sessioncontroller.h"
#include "session/sessioncontrols.h"
#include "tool/toolcatalogue.h"
#include "ui_sessionwindow.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFocusEvent>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

namespace {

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

class NoHost : public SessionHost
{
public:
    void sessionActivated(SessionController *) override {}
    void sessionClosing(SessionController *) override {}
    void addToRecentFiles(const QString &) override {}
    void installMenus(QMenuBar *) override {}
};

// A line of /proc/self/status in megabytes ("VmHWM", "VmRSS"); 0 when it cannot be read.
double statusMegabytes(const char *key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key) && line.size() > qsizetype(std::strlen(key))
            && line.at(qsizetype(std::strlen(key))) == ':')
            return line.mid(qsizetype(std::strlen(key)) + 1).trimmed().split(' ').first().toDouble()
                   / 1024.0;
    }
    return 0;
}

// The peak resident size starts again from the present one.
void resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// The longest gap between two turns of the main loop while it runs, in milliseconds.
class StallMeter
{
public:
    StallMeter()
    {
        m_tick.setTimerType(Qt::PreciseTimer);
        m_tick.setInterval(2);
        QObject::connect(&m_tick, &QTimer::timeout, [this] {
            m_longest = std::max(m_longest, m_clock.nsecsElapsed() / 1e6);
            m_clock.restart();
        });
        m_clock.start();
        m_tick.start();
    }
    // Counts a stretch that no turn of the loop has ended yet.
    double longest() const { return std::max(m_longest, m_clock.nsecsElapsed() / 1e6); }

private:
    QTimer m_tick;
    QElapsedTimer m_clock;
    double m_longest = 0;
};

void serveUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// A tool that writes the listing file for every question, or the endless line when the file is
// empty.
bool writeTool(const QString &folder, const QString &listing)
{
    QDir().mkpath(folder + QStringLiteral("/bin"));
    QFile tool(folder + QStringLiteral("/bin/avrdude"));
    if (!tool.open(QIODevice::WriteOnly))
        return false;
    const QByteArray body = listing.isEmpty() ? QByteArray(
                                    "exec yes '  endless = a listing that never ends'\n")
                                              : "exec cat '" + QFile::encodeName(listing) + "'\n";
    tool.write("#!/bin/sh\n" + body);
    tool.close();
    return tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

bool writeListing(const QString &path, int entries, int descriptionLength)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray padding(descriptionLength, 'd');
    for (int i = 0; i < entries; ++i)
        file.write("  p" + QByteArray::number(i) + " = Part " + QByteArray::number(i) + ' '
                   + padding + '\n');
    return true;
}

int runCase(const QString &name)
{
    QTemporaryDir dir;
    const QString listing = dir.filePath(QStringLiteral("listing.txt"));
    bool made = true;
    if (name == QLatin1String("entries"))
        made = writeListing(listing, 100'000, 12); // 3.4 MB
    else if (name == QLatin1String("bound"))
        made = writeListing(listing, int(ToolCatalogue::maxListingEntries), 40);
    else if (name == QLatin1String("large"))
        made = writeListing(listing, 50'000, 190); // 10 MB
    else if (name != QLatin1String("endless"))
        return 2;
    const QString package = dir.filePath(QStringLiteral("package"));
    made = made && writeTool(package, name == QLatin1String("endless") ? QString() : listing);
    if (!made) {
        std::fprintf(stderr, "could not write the tool\n");
        return 1;
    }

    SilentDialogs dialogs;
    SystemPortRegistry registry;
    NoHost host;
    const SessionServices services{&host, &dialogs, &registry};
    SessionController *controller = SessionController::createUntitled(QStringLiteral("Untitled 1"),
                                                                      nullptr,
                                                                      package,
                                                                      services);
    controller->activate();
    serveUntil([] { return false; }, 300);
    Ui::SessionWindow *ui = controller->ui();
    const int programmersAtOpen = ui->programmerMenu->count();
    const int partsAtOpen = ui->partNumberMenu->count();

    const double baseline = statusMegabytes("VmRSS");
    resetPeak();
    QElapsedTimer clock;
    clock.start();
    StallMeter stall;
    QFocusEvent focus(QEvent::FocusIn);
    QApplication::sendEvent(ui->partSearch, &focus);
    const auto future = ToolCatalogue::shared(package + QStringLiteral("/bin/avrdude"));
    serveUntil(
            [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            60'000);
    const double readMs = clock.nsecsElapsed() / 1e6;
    // The rows are in once neither menu has changed for a second.
    int programmers = -1;
    int parts = -1;
    QElapsedTimer still;
    still.start();
    double addedMs = readMs;
    serveUntil(
            [&] {
                if (ui->programmerMenu->count() != programmers
                    || ui->partNumberMenu->count() != parts) {
                    programmers = ui->programmerMenu->count();
                    parts = ui->partNumberMenu->count();
                    addedMs = clock.nsecsElapsed() / 1e6;
                    still.restart();
                }
                return still.elapsed() > 1000;
            },
            60'000);
    const double longest = stall.longest();
    const double peak = statusMegabytes("VmHWM") - baseline;
    const double kept = statusMegabytes("VmRSS") - baseline;
    const QString problem = future.get()->problem;
    std::printf("%-8s read %7.0f ms, rows in %7.0f ms, longest stall %7.1f ms, peak +%6.1f MB, "
                "kept +%6.1f MB, rows added %d + %d\n         problem: %s\n",
                qPrintable(name),
                readMs,
                addedMs,
                longest,
                peak,
                kept,
                ui->programmerMenu->count() - programmersAtOpen,
                ui->partNumberMenu->count() - partsAtOpen,
                problem.isEmpty() ? "(none)" : qPrintable(problem));
    delete controller;
    return 0;
}

// An Upload pressed while a slow avrdude (2 s a listing) is read for the image's checks: the
// longest stall of the main thread until the catalogue is there and the checks have run.
void uploadWhileReading()
{
    QTemporaryDir dir;
    const QString package = dir.filePath(QStringLiteral("package"));
    QDir().mkpath(package + QStringLiteral("/bin"));
    QFile tool(package + QStringLiteral("/bin/avrdude"));
    if (!tool.open(QIODevice::WriteOnly))
        return;
    tool.write(
            "#!/bin/sh\ncase \"$2\" in '?'|'*/d') sleep 2;; esac\nexec /usr/bin/avrdude \"$@\"\n");
    tool.close();
    tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile hex(dir.filePath(QStringLiteral("sketch.hex")));
    if (!hex.open(QIODevice::WriteOnly))
        return;
    hex.write(":10000000000102030405060708090A0B0C0D0E0F78\n:00000001FF\n");
    hex.close();

    SilentDialogs dialogs;
    SystemPortRegistry registry;
    NoHost host;
    const SessionServices services{&host, &dialogs, &registry};
    SessionController *controller
            = SessionController::createNamed(dir.filePath(QStringLiteral("board.flashkit")),
                                             {{QStringLiteral("hexPath"), hex.fileName()}},
                                             package,
                                             services);
    controller->activate();
    serveUntil([] { return false; }, 300);
    QElapsedTimer clock;
    clock.start();
    StallMeter stall;
    QTimer::singleShot(0, controller->ui()->uploadButton, &QPushButton::click);
    const auto future = ToolCatalogue::shared(package + QStringLiteral("/bin/avrdude"));
    serveUntil(
            [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            60'000);
    serveUntil([] { return false; }, 500);
    std::printf("Upload pressed while a slow avrdude's catalogue is read (%.0f ms): longest stall "
                "%.1f ms\n",
                clock.nsecsElapsed() / 1e6 - 500,
                stall.longest());
    delete controller;
}

// Rows added to a shown part menu that follows its entries' width, as a session's does.
void fillMenu(int count)
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *menu = new QComboBox(&window);
    layout->addWidget(menu);
    SessionControls::fillFromCatalogue(menu, Catalogues::part());
    SessionControls::followEntriesWidth(menu);
    window.show();
    serveUntil([] { return false; }, 200);

    AppendedRows rows;
    rows.append({QString(), QString(), 0});
    for (int i = 0; i < count; ++i)
        rows.append({QStringLiteral("p%1").arg(i), QStringLiteral("Part number %1").arg(i), 0});
    QElapsedTimer clock;
    clock.start();
    StallMeter stall;
    SessionControls::appendRows(menu, rows);
    const double appendMs = clock.nsecsElapsed() / 1e6;
    const int wanted = int(Catalogues::part().size()) + int(rows.size());
    serveUntil([&] { return menu->count() == wanted; }, 120'000);
    serveUntil([] { return false; }, 300);
    std::printf("%d rows into a shown menu: the call %.0f ms, longest stall %.1f ms, all in "
                "after %.0f ms (%d rows)\n",
                count,
                appendMs,
                stall.longest(),
                clock.nsecsElapsed() / 1e6 - 300,
                menu->count());
}

// The offscreen platform's notes on every window raise would hide the figures.
void quiet(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg
        && !message.startsWith(QLatin1String("This plugin does not support"))
        && !message.startsWith(QLatin1String("QStandardPaths:")))
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(quiet);
    QApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--case") == 0)
        return runCase(QString::fromLocal8Bit(argv[2]));

    std::printf("avrdude's catalogue read on first use of a menu, in a shown session window:\n");
    std::fflush(stdout);
    for (const char *name : {"endless", "entries", "large", "bound"}) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--case"), QString::fromLatin1(name)});
        child.waitForFinished(-1);
    }
    fillMenu(10'000);
    fillMenu(100'000);
    if (QFileInfo(QStringLiteral("/usr/bin/avrdude")).isExecutable())
        uploadWhileReading();
    return 0;
}
