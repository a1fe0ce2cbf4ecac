/*
 * Runs the production bench from batch mode. It opens the session file, connects the bench's
 * signals to console output, arms the bench, and then runs the Qt event loop until a stop signal
 * stops the bench. Progress and problems go to standard error, while each finished board's line
 * goes to standard output, so a script can read only the results. A timer polls the flag set by
 * the signal thread, because the signals are taken on another thread rather than delivered to the
 * event loop.
 */
#include "batchproduce.h"

#include "app/batchrefusal.h"
#include "app/batchsignals.h"
#include "app/batchtext.h"
#include "app/productionbench.h"
#include "model/sessiondocument.h"
#include "serial/linuxportwatch.h"
#include "serial/porteventgate.h"
#include "serial/portmonitor.h"
#include "serial/systemportregistry.h"
#include "tool/packagepath.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace BatchProduce {

namespace {

void writeTo(FILE *stream, const QString &text)
{
    // Text is written in the local 8-bit encoding and flushed at once, so each line shows up as
    // soon as it is written, even through a pipe.
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
    std::fflush(stream);
}

// The board's line: its outcome, port, serial number, time and, for a failure, the reason (on
// one line, whatever the port is called and the tool printed).
QString boardLine(const ProductionBoard &board)
{
    QString line = board.record.passed ? QStringLiteral("PASS ") : QStringLiteral("FAIL ");
    line += BatchText::printable(board.port);
    // The serial number is optional; a board without one gets no "serial" part.
    if (board.record.serialNumber)
        line += QStringLiteral(" serial %1").arg(quint64(*board.record.serialNumber));
    // Seconds are given with two decimals: 3.214 gives "3.21 s".
    line += QStringLiteral(" %1 s").arg(board.record.seconds, 0, 'f', 2);
    if (!board.record.passed && !board.record.error.isEmpty()) {
        QString reason = board.record.error;
        // Line breaks in the error become blanks before escaping, so the reason reads as text on
        // the board's line rather than as "\n" escapes.
        reason.replace(u'\n', u' ').replace(u'\r', u' ');
        line += QStringLiteral(": ") + BatchText::printable(reason);
    }
    return line + u'\n';
}

} // namespace

int run(const QString &sessionFile,
        const QString &packagePath,
        PortRegistry &registry,
        std::unique_ptr<PortWatch> watch)
{
    QString error;
    const std::optional<SessionDocument> document = SessionDocument::open(sessionFile, &error);
    if (!document) {
        writeTo(stderr,
                QStringLiteral("flashkit: cannot read the session file %1: %2\n")
                        .arg(BatchText::printable(sessionFile), BatchText::printable(error)));
        // The same status as batch mode's alert status.
        return 2;
    }
    // The gate, monitor and details are handed to the bench by reference. They are declared before
    // it, so they are destroyed after it.
    PortEventGate gate;
    PortMonitor monitor(registry, gate, std::move(watch));
    SystemPortDetails details;
    ProductionBench bench(monitor, registry, details);
    QObject::connect(&bench, &ProductionBench::boardStarted, [](const ProductionBoard &board) {
        writeTo(stderr,
                QStringLiteral("flashkit: programming the board on %1%2\n")
                        .arg(BatchText::printable(board.port),
                             board.record.serialNumber
                                     ? QStringLiteral(" with serial number %1")
                                               .arg(quint64(*board.record.serialNumber))
                                     : QString()));
    });
    QObject::connect(&bench, &ProductionBench::boardFinished, [](const ProductionBoard &board) {
        writeTo(stdout, boardLine(board));
    });
    QObject::connect(&bench, &ProductionBench::problem, [](const QString &text) {
        writeTo(stderr, QStringLiteral("flashkit: %1\n").arg(BatchText::printable(text)));
    });
    // The bench's stopped signal ends the event loop entered below, which lets run go on to its
    // summary.
    QObject::connect(&bench, &ProductionBench::stopped, [] { QCoreApplication::quit(); });

    // A signal while the session's images are read ends the reading: the program exits as the
    // signal asks, without the refusal.
    const auto signalled = [] {
        return BatchSignals::received() != 0;
    };
    // The empty braces pass a default-constructed argument. signalled lets the bench give up
    // reading the images once a stop signal has come.
    if (const std::optional<Refusal> refusal = bench.start(document->filename(),
                                                           document->runDictionary(),
                                                           PackagePath::toolPath(packagePath),
                                                           {},
                                                           signalled)) {
        // A refusal that came with a signal is put down to the signal: SIGINT (2) gives status
        // 130.
        if (const int signal = BatchSignals::received())
            return 128 + signal;
        writeTo(stderr, BatchRefusal::line(*refusal));
        return 2;
    }
    writeTo(stderr,
            QStringLiteral("flashkit: production bench armed: programming %1; log %2; stop with "
                           "Ctrl+C\n")
                    .arg(BatchText::printable(bench.plan().ports.describe()),
                         BatchText::printable(bench.logPath())));

    // The signals are taken by a thread of their own (which also ends the runs in progress);
    // the bench stops once it hears of one.
    QTimer signalCheck;
    // The flag is checked every 20 ms, so a signal that arrives during the event loop stops the
    // bench within about that time.
    signalCheck.setInterval(20);
    QObject::connect(&signalCheck, &QTimer::timeout, [&bench] {
        if (BatchSignals::received())
            bench.stop();
    });
    signalCheck.start();
    // The timer only fires once the loop runs, so a signal that came while the bench was arming is
    // caught here, and the bench is stopped without entering the loop.
    if (!BatchSignals::received())
        QCoreApplication::exec();
    else
        bench.stop();
    monitor.stop();
    writeTo(stderr,
            QStringLiteral("flashkit: production bench stopped: %1 passed, %2 failed\n")
                    .arg(bench.passed())
                    .arg(bench.failed()));
    // With 200 failures the status is 125, which stays below the 128-and-above range used for
    // signals.
    return std::min(bench.failed(), maxExitStatus);
}

int run(const QString &sessionFile, const QString &packagePath)
{
    SystemPortRegistry registry;
    // The Linux hot-plug watch is handed over to the monitor, which takes ownership of it.
    return run(sessionFile, packagePath, registry, std::make_unique<LinuxPortWatch>());
}

} // namespace BatchProduce
