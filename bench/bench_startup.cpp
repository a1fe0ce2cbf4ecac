// Start-up from outside: the real program launched with one and with eight session files, one and
// eight bare Qt windows (a tab widget and a text view each), and one and eight of the session
// window's form alone, interleaved in one run. The bare windows show what Qt itself needs for every
// further window; the forms, what the session window's own widgets cost apart from the program.
// Each is timed from launch to its last window shown and painted, its resident memory and the
// processor time it has used (all its threads) read then. Median of 7 launches each
// (FLASHKIT_BENCH_LAUNCHES sets another count). The processor time tells the program's own work
// apart from waiting on a busy machine. FLASHKIT_BENCH_BASELINE names another build of the program
// to measure in the same run. The children run on the platform of QT_QPA_PLATFORM when it is set;
// else on a private Xvfb server when Xvfb is installed (as on a desktop: an X connection, the xcb
// platform), else offscreen. They run in a private home, configuration and runtime folder, so that
// no running Flashkit or user setting takes part.
#include "benchstats.h"

#include "model/plistfile.h"
#include "model/sessionsettings.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

int launchCount()
{
    bool ok = false;
    const int count = qEnvironmentVariableIntValue("FLASHKIT_BENCH_LAUNCHES", &ok);
    return ok && count > 0 ? count : 7;
}
constexpr int timeoutMs = 30000;

struct Subject
{
    const char *name;
    QString program;
    QStringList arguments;
    int windows;
    std::vector<double> seconds;
    std::vector<double> megabytes;
    std::vector<double> cpuSeconds;
};

double residentMegabytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

// The processor time of every thread of the process so far (the first field of each thread's
// scheduler statistics, in nanoseconds).
double cpuSeconds(qint64 pid)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    double total = 0;
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(task + QStringLiteral("/schedstat")));
        if (stat.open(QIODevice::ReadOnly))
            total += stat.readAll().split(' ').value(0).toDouble() / 1e9;
    }
    return total;
}

// Launches once; false when the windows were not all shown in time.
bool launch(Subject &subject, const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setReadChannel(QProcess::StandardError);
    const QByteArray last = QByteArray("flashkit-window-shown ")
                            + QByteArray::number(subject.windows);
    QElapsedTimer clock;
    clock.start();
    process.start(subject.program, subject.arguments);
    QByteArray errors;
    bool shown = false;
    while (!shown && clock.elapsed() < timeoutMs) {
        if (!process.waitForReadyRead(int(timeoutMs - clock.elapsed())))
            break;
        errors += process.readAllStandardError();
        for (const QByteArray &line : errors.split('\n'))
            shown = shown || line.trimmed() == last;
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    if (shown) {
        subject.seconds.push_back(seconds);
        subject.megabytes.push_back(residentMegabytes(process.processId()));
        subject.cpuSeconds.push_back(cpuSeconds(process.processId()));
    } else {
        std::fprintf(stderr,
                     "%s: windows not shown within %d s:\n%s\n",
                     subject.name,
                     timeoutMs / 1000,
                     errors.constData());
    }
    process.kill();
    process.waitForFinished();
    return shown;
}

// A private X server on a display number of its own choosing; empty when none could be started.
QString startXvfb(QProcess &server)
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty())
        return {};
    server.start(xvfb,
                 {QStringLiteral("-displayfd"),
                  QStringLiteral("1"),
                  QStringLiteral("-screen"),
                  QStringLiteral("0"),
                  QStringLiteral("1920x1080x24"),
                  QStringLiteral("-nolisten"),
                  QStringLiteral("tcp")});
    QByteArray number;
    QElapsedTimer clock;
    clock.start();
    while (!number.contains('\n') && clock.elapsed() < 10000 && server.waitForReadyRead(10000))
        number += server.readAllStandardOutput();
    bool ok = false;
    const int display = number.trimmed().toInt(&ok);
    if (!ok) {
        server.kill();
        server.waitForFinished();
        return {};
    }
    return QStringLiteral(":%1").arg(display);
}

// A sketch-sized Intel hex image (bytes of data, 16 to a record), as a user's session names one.
QByteArray intelHex(int bytes)
{
    QByteArray text;
    for (int address = 0; address < bytes; address += 16) {
        const int length = std::min(16, bytes - address);
        QByteArray record;
        record.append(char(length)).append(char(address >> 8)).append(char(address & 0xff));
        record.append(char(0));
        for (int i = 0; i < length; ++i)
            record.append(char((address + i) * 7));
        unsigned sum = 0;
        for (const char byte : record)
            sum += static_cast<unsigned char>(byte);
        record.append(char(-int(sum) & 0xff));
        text += ':' + record.toHex().toUpper() + '\n';
    }
    return text + ":00000001FF\n";
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    QDir(home.path()).mkpath(QStringLiteral("config"));
    QDir(home.path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // Sessions as a user keeps them: an Arduino on its port, its sketch's image, fuses.
    QStringList sessions;
    for (int i = 1; i <= 8; ++i) {
        QVariantMap dictionary = SessionSettings::defaults();
        const QString image = home.filePath(QStringLiteral("board%1.hex").arg(i));
        QFile hex(image);
        if (!hex.open(QIODevice::WriteOnly) || hex.write(intelHex(6000 + 100 * i)) < 0) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(image));
            return 1;
        }
        hex.close();
        dictionary.insert(SessionKeys::hexPath, image);
        dictionary.insert(SessionKeys::avrSerialPort, QStringLiteral("ttyACM0"));
        dictionary.insert(SessionKeys::hFuse, QStringLiteral("DE"));
        const QString path = home.filePath(QStringLiteral("board%1.flashkit").arg(i));
        if (!PlistFile::write(path, dictionary)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        sessions << path;
    }

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("FLASHKIT_REPORT_SHOWN"), QStringLiteral("1"));
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
    QProcess xServer;
    // The X server goes with the benchmark, whichever way it ends.
    struct StopServer
    {
        QProcess &server;
        ~StopServer()
        {
            if (server.state() == QProcess::NotRunning)
                return;
            server.terminate();
            if (!server.waitForFinished(5000))
                server.kill();
            server.waitForFinished();
        }
    } stopServer{xServer};
    QString platform = environment.value(QStringLiteral("QT_QPA_PLATFORM"));
    if (platform.isEmpty()) {
        const QString display = startXvfb(xServer);
        platform = display.isEmpty() ? QStringLiteral("offscreen") : QStringLiteral("xcb");
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        if (!display.isEmpty()) {
            environment.insert(QStringLiteral("DISPLAY"), display);
            platform += QStringLiteral(" on Xvfb ") + display;
        }
    }

    std::vector<Subject> subjects{
            {"bare Qt window", QStringLiteral(BARE_EXECUTABLE), {}, 1, {}, {}, {}},
            {"one session", QStringLiteral(FLASHKIT_EXECUTABLE), sessions.mid(0, 1), 1, {}, {}, {}},
            {"eight sessions", QStringLiteral(FLASHKIT_EXECUTABLE), sessions, 8, {}, {}, {}},
            // What eight windows opened together cost Qt itself: the floor for eight / one.
            {"eight bare", QStringLiteral(BARE_EXECUTABLE), {QStringLiteral("8")}, 8, {}, {}, {}},
            // The session window's form alone, without the program: what its widgets cost.
            {"one form", QStringLiteral(FORM_EXECUTABLE), {}, 1, {}, {}, {}},
            {"eight forms", QStringLiteral(FORM_EXECUTABLE), {QStringLiteral("8")}, 8, {}, {}, {}},
    };
    // Another build of the program (an earlier commit's, say), measured in the same run.
    const QString baseline = qEnvironmentVariable("FLASHKIT_BENCH_BASELINE");
    if (!baseline.isEmpty()) {
        subjects.push_back({"one (baseline)", baseline, sessions.mid(0, 1), 1, {}, {}, {}});
        subjects.push_back({"eight (baseline)", baseline, sessions, 8, {}, {}, {}});
    }
    // One launch of each first, unmeasured, so that every program starts from a warm cache.
    for (Subject &subject : subjects) {
        if (!launch(subject, environment))
            return 1;
        subject.seconds.clear();
        subject.megabytes.clear();
        subject.cpuSeconds.clear();
    }
    // Interleaved, the order turned each round, so that no subject always follows the same one.
    const int launches = launchCount();
    for (int round = 0; round < launches; ++round) {
        for (std::size_t k = 0; k < subjects.size(); ++k) {
            if (!launch(subjects[(k + std::size_t(round)) % subjects.size()], environment))
                return 1;
        }
    }

    std::printf("platform: %s, median of %d launches each\n", qPrintable(platform), launches);
    std::printf("%-16s %10s %10s %10s %12s %10s\n",
                "",
                "median s",
                "min s",
                "max s",
                "RSS MB",
                "CPU s");
    for (const Subject &subject : subjects) {
        const Spread spread = spreadOf(subject.seconds);
        std::printf("%-16s %10.3f %10.3f %10.3f %12.1f %10.3f\n",
                    subject.name,
                    spread.median,
                    spread.min,
                    spread.max,
                    median(subject.megabytes),
                    median(subject.cpuSeconds));
    }
    const auto medianOf = [&subjects](std::size_t k, std::vector<double> Subject::*values) {
        return median(subjects[k].*values);
    };
    const auto ratios = [&medianOf](const char *title, std::size_t one, std::size_t eight) {
        std::printf("%s\n", title);
        std::printf("  one session / bare window:      %.2fx (goal <= 1.10x)\n",
                    medianOf(one, &Subject::seconds) / medianOf(0, &Subject::seconds));
        std::printf("  eight sessions / one session:   %.2fx (goal <= 1.5x)\n",
                    medianOf(eight, &Subject::seconds) / medianOf(one, &Subject::seconds));
        std::printf("  RSS one session / bare window:  %.2fx (goal <= 1.15x)\n",
                    medianOf(one, &Subject::megabytes) / medianOf(0, &Subject::megabytes));
        std::printf("  CPU one session / bare window:  %.2fx\n",
                    medianOf(one, &Subject::cpuSeconds) / medianOf(0, &Subject::cpuSeconds));
        std::printf("  CPU eight sessions / one:       %.2fx\n",
                    medianOf(eight, &Subject::cpuSeconds) / medianOf(one, &Subject::cpuSeconds));
    };
    ratios("this build", 1, 2);
    std::printf("references\n");
    std::printf("  eight bare / one bare:          %.2fx\n",
                medianOf(3, &Subject::seconds) / medianOf(0, &Subject::seconds));
    std::printf("  one form / bare window:         %.2fx (RSS %.2fx)\n",
                medianOf(4, &Subject::seconds) / medianOf(0, &Subject::seconds),
                medianOf(4, &Subject::megabytes) / medianOf(0, &Subject::megabytes));
    std::printf("  eight forms / one form:         %.2fx (CPU %.2fx)\n",
                medianOf(5, &Subject::seconds) / medianOf(4, &Subject::seconds),
                medianOf(5, &Subject::cpuSeconds) / medianOf(4, &Subject::cpuSeconds));
    if (subjects.size() > 6)
        ratios("baseline", 6, 7);
    return 0;
}
