/*
 * Runs one operation from a session file without a window. It looks up the action, reads the
 * session file, builds the board from its settings and the current port list, checks a program run
 * before touching hardware, can reset the board into its bootloader, then starts the chip
 * operation and waits for its result. All messages go to standard error through StderrClient,
 * which also times the run and collects the failure explanation used in the closing verdict line;
 * fuse values go to standard output. A stop signal is checked after each blocking step and becomes
 * exit status 128 + signal. Refusals return alertExitStatus, and "produce" is handed to
 * BatchProduce.
 */
#include "batch.h"

#include "app/batchboard.h"
#include "app/batchproduce.h"
#include "app/batchrefusal.h"
#include "app/batchsignals.h"
#include "app/batchtext.h"
#include "model/catalogues.h"
#include "model/sessiondocument.h"
#include "model/sessionsettings.h"
#include "platform/constants.h"
#include "serial/bootloaderportwait.h"
#include "serial/bootloadertouch.h"
#include "serial/findports.h"
#include "serial/portdetails.h"
#include "serial/systemportregistry.h"
#include "tool/fuseguard.h"
#include "tool/operations.h"
#include "tool/packagepath.h"
#include "tool/portsearch.h"
#include "tool/runchecks.h"
#include "tool/runner.h"
#include "tool/runverdict.h"
#include "tool/toolcatalogue.h"

#include <QElapsedTimer>
#include <QStringList>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace Batch {

namespace {

std::mutex &stderrMutex()
{
    // A function-local static, so the mutex exists on first use from any thread.
    static std::mutex mutex;
    return mutex;
}

void writeError(const QString &text)
{
    // Converts the text to the local 8-bit encoding, then writes and flushes it under the mutex,
    // so texts from the runner's threads and this one never interleave.
    const QByteArray bytes = text.toLocal8Bit();
    std::lock_guard lock(stderrMutex());
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

void writeRefusal(const Refusal &refusal)
{
    // A refusal becomes its single formatted line on standard error.
    writeError(BatchRefusal::line(refusal));
}

// The console of batch mode: every report goes straight to standard error, from whichever thread.
// It also keeps what the verdict needs: the line that explains a failure and the run's time.
class StderrClient : public RunnerClient
{
public:
    void print(TextKind kind, const QString &text) override
    {
        // Every text goes to standard error. Only error-kind text feeds the explainer, and that
        // happens under m_mutex because print can come from another thread.
        writeError(text);
        if (kind == TextKind::Error) {
            std::lock_guard lock(m_mutex);
            m_explainer.feed(text);
        }
    }
    // Shown exactly while the run holds the gate: from just before the launch to its end.
    void setAbortVisible(bool visible) override
    {
        std::lock_guard lock(m_mutex);
        // Showing starts the clock; hiding stores the elapsed seconds, so 2350 ms elapsed gives
        // 2.35. Hiding before any start leaves m_seconds at 0.
        if (visible)
            m_clock.start();
        else if (m_clock.isValid())
            m_seconds = double(m_clock.elapsed()) / 1000.0;
    }
    void alert(const QString &message, const QString &informative) override
    {
        // An alert is handled as a refusal: it is written as a refusal line and counted, so run
        // then returns alertExitStatus.
        refuse(Refusal{message, informative});
    }
    void refuse(const Refusal &refusal) override
    {
        writeRefusal(refusal);
        // Atomic because a refusal can come from the runner's thread while run reads alerted
        // afterwards.
        m_alerted = true;
    }
    // Every text is already written and flushed at once, so there is nothing to flush.
    void flush() override {}

    bool alerted() const { return m_alerted; }
    QString explanation() const
    {
        std::lock_guard lock(m_mutex);
        return m_explainer.explanation();
    }
    QByteArray signature() const
    {
        std::lock_guard lock(m_mutex);
        return m_explainer.signature();
    }
    double seconds() const
    {
        std::lock_guard lock(m_mutex);
        return m_seconds;
    }

private:
    std::atomic<bool> m_alerted = false;
    mutable std::mutex m_mutex;
    FailureExplainer m_explainer;
    QElapsedTimer m_clock;
    double m_seconds = 0;
};

// The port search's pause in batch mode: a stop signal cancels the search after the pause it
// arrives in, as the window's Cancel does.
class CancelOnSignal : public PortSearchPause
{
public:
    explicit CancelOnSignal(PortSearchPause &inner)
        : m_inner(inner)
    {}
    // Every call is forwarded to the wrapped pause; only cancelled adds the check for a received
    // signal.
    void pause(int milliseconds) override { m_inner.pause(milliseconds); }
    void searchStarted(int polls, int milliseconds) override
    {
        m_inner.searchStarted(polls, milliseconds);
    }
    void searchEnded() override { m_inner.searchEnded(); }
    bool cancelled() const override { return m_inner.cancelled() || BatchSignals::received(); }

private:
    PortSearchPause &m_inner;
};

// The program's pause: it sleeps, but a stop signal ends the sleep at once.
class SignalWaitPause : public PortSearchPause
{
public:
    // Only pause is overridden, so a signal cuts a sleep short; the other calls keep
    // PortSearchPause's behaviour.
    void pause(int milliseconds) override { BatchSignals::waitFor(milliseconds); }
};

struct Action
{
    // The batch action name matched on the command line; memory and displayName are set only for
    // the single fuse reads.
    const char *name;
    const char *memory; // a fuse read, or nullptr
    const char *displayName;
};

// "program" and "dump" have no memory, so run picks their work by name. "produce" is not listed,
// because the three-argument run diverts it before this table is consulted.
constexpr Action actions[] = {
        {"program", nullptr, nullptr},
        {"dump", nullptr, nullptr},
        {"fuse", ChipOperations::fuse.memory, ChipOperations::fuse.displayName},
        {"efuse", ChipOperations::eFuse.memory, ChipOperations::eFuse.displayName},
        {"hfuse", ChipOperations::hFuse.memory, ChipOperations::hFuse.displayName},
        {"lfuse", ChipOperations::lFuse.memory, ChipOperations::lFuse.displayName},
};

const Action *findAction(const QString &name)
{
    // Exact, case-sensitive match; returns null for an unknown name.
    for (const Action &action : actions)
        if (name == QLatin1String(action.name))
            return &action;
    return nullptr;
}

// The port menu as the session window would build it from the same enumeration, with the item of
// the stored title chosen.
SerialPortChoice portChoiceFor(const QVariantMap &dictionary, const QList<SerialPort> &ports)
{
    // The menu has one item per port plus a trailing dynamic item. With ports A and B and a stored
    // title of B, menuCount is 3 and index 1; the dynamic title gives index 2; a title matching no
    // port gives -1.
    SerialPortChoice choice;
    const QString port = SessionSettings::stringValue(dictionary, SessionKeys::avrSerialPort);
    const int count = int(ports.size());
    choice.menuCount = count + 1;
    choice.index = port == Literals::dynamicPort ? count : -1;
    for (int i = 0; i < count; ++i) {
        choice.paths.append(ports.at(i).path);
        // The first port whose name matches wins, so with a duplicate name the earlier port is
        // chosen.
        if (choice.index < 0 && ports.at(i).name == port)
            choice.index = i;
    }
    return choice;
}

// The session's reset into the bootloader before the run, as the window makes it: the port is
// touched at 1200 bit/s, then the ports are polled as the "(Dynamic)" search polls them until the
// bootloader's port appears. Returns the path to run on: the bootloader's, or the board's own
// when no new port appeared.
Refusable<QString> resetIntoBootloader(const QString &boardPath,
                                       const QList<SerialPort> &before,
                                       PortRegistry &registry,
                                       PortSearchPause &pause,
                                       const PortAccess &access)
{
    // Checked first: a port this user may not open deserves the refusal that says how to fix it.
    if (const std::optional<PortRefusal> refused = access.check(boardPath))
        return Refusal{refused->message, refused->informative, SessionKeys::avrSerialPort};
    SystemPortDetails details;
    // The deadline given to the wait is twice the poll loop's total pause time, so the poll count
    // below, not the deadline, ends the wait.
    BootloaderPortWait wait(details);
    // The polls bound the wait; there is no event loop for the wait's own deadline.
    wait.start({QString(), boardPath},
               before,
               PortSearch::pollLimit * PortSearch::pauseMilliseconds * 2);
    // The wait is started with the enumeration from before the touch and ahead of it. A failed
    // touch stops the wait and refuses with the port setting named as the field.
    const TouchResult touched = touchAt1200(boardPath);
    if (!touched.ok) {
        wait.stop();
        return Refusal{touched.message, touched.informative, SessionKeys::avrSerialPort};
    }
    writeError(QStringLiteral("flashkit: the board on %1 was reset; waiting for its bootloader's "
                              "port\n")
                       .arg(BatchText::printable(boardPath)));
    // Each poll pauses first, then checks for cancellation, then enumerates again. The loop ends
    // after pollLimit polls, when the wait stops waiting, or on a cancel or signal.
    for (int poll = 0; poll < PortSearch::pollLimit && wait.isWaiting(); ++poll) {
        pause.pause(PortSearch::pauseMilliseconds);
        if (pause.cancelled() || BatchSignals::received())
            break;
        wait.update(listPorts(registry));
    }
    // Any result other than Found, including none, falls back to the board's own path; run checks
    // for a signal afterwards.
    const std::optional<BootloaderPortResult> result = wait.result();
    wait.stop();
    if (result && result->outcome == BootloaderPortResult::Outcome::Found) {
        writeError(QStringLiteral("flashkit: the bootloader's port is %1\n")
                           .arg(BatchText::printable(result->port.path)));
        return result->port.path;
    }
    writeError(QStringLiteral("flashkit: no new port appeared; the run uses %1\n")
                       .arg(BatchText::printable(boardPath)));
    return boardPath;
}

// The values of a read of every fuse, one line each on standard output ("lfuse=0x62").
void printAllFuses(const FuseValueFolder::Readings &readings)
{
    // When the bootloader cannot read fuses, nothing is printed.
    if (readings.bootloaderCannotRead)
        return;
    QByteArray lines;
    for (const auto &[memory, reading] : readings.values) {
        // Only readings that hold a value are printed, each as two lower-case hex digits, so a
        // value of 98 prints as lfuse=0x62.
        if (reading.outcome != FuseValueFile::Outcome::Value)
            continue;
        lines += (memory + QString::asprintf("=0x%02x\n", unsigned(reading.value))).toLatin1();
    }
    // All the lines go out in one write to standard output, then a flush.
    std::fwrite(lines.constData(), 1, std::size_t(lines.size()), stdout);
    std::fflush(stdout);
}

} // namespace

QString usage()
{
    // The text that follows an unknown action's error line.
    return QStringLiteral(
            "Batch mode: flashkit --batch ACTION SESSION_FILE\n"
            "Runs one operation with the settings of the session file, without a window, and\n"
            "writes avrdude's messages to standard error. ACTION is one of:\n"
            "  program   write the flash and EEPROM images and the fuse and lock values\n"
            "  dump      read flash and EEPROM into avrFlashFile.hex and avrEepromFile.hex\n"
            "            in the session's dump folder\n"
            "  fuse      read every fuse byte and the lock byte of the part in one run and\n"
            "            print each value on standard output, one line each (lfuse=0x62);\n"
            "            for a part Flashkit knows no fuses of, read the single fuse byte\n"
            "  efuse, hfuse, lfuse\n"
            "            read one fuse byte and print its value\n"
            "  produce   the production bench: program every board whose port appears from\n"
            "            now on, each with the next serial number when the session sets one,\n"
            "            log it in SESSION-production.csv beside the session file and print\n"
            "            PASS or FAIL with the port on standard output, until SIGINT or\n"
            "            SIGTERM; the exit status is then the number of failed boards (at\n"
            "            most 125)\n"
            "A program run that writes fuse values which lock the chip away from its\n"
            "programmer is refused unless the session file confirms exactly those values\n"
            "with the key confirmedFuses (the refusal says the text it needs).\n"
            "A session that resets its board with a 1200-baud touch does so before the run.\n"
            "The exit status is avrdude's; 1 when avrdude reported success but the dump files\n"
            "are not complete (the previous dump is kept); 2 when the operation could not be\n"
            "started, with one line \"flashkit: refused (FIELD): ...\" naming the setting at\n"
            "fault; 128 + the signal when SIGINT, SIGTERM or SIGHUP stopped it.\n");
}

int run(const QString &action,
        const QString &sessionFile,
        const QString &packagePath,
        PortRegistry &registry,
        PortSearchPause &searchPause,
        const PortAccess &access)
{
    // The caller's pause is wrapped so that a stop signal also cancels a port search.
    CancelOnSignal pause(searchPause);
    const Action *found = findAction(action);
    if (!found) {
        writeError(QStringLiteral("flashkit: unknown batch action \u201c%1\u201d\n\n")
                           .arg(BatchText::printable(action))
                   + usage());
        return alertExitStatus;
    }

    QString error;
    const std::optional<SessionDocument> document = SessionDocument::open(sessionFile, &error);
    if (!document) {
        writeError(QStringLiteral("flashkit: cannot read the session file %1: %2\n")
                           .arg(BatchText::printable(sessionFile), BatchText::printable(error)));
        return alertExitStatus;
    }
    const QVariantMap dictionary = document->runDictionary();
    // One enumeration, taken before anything runs, serves both as the port choice for the board
    // and as the before list for the bootloader reset.
    const QList<SerialPort> ports = listPorts(registry);
    const QString toolPath = PackagePath::toolPath(packagePath);
    std::shared_ptr<const ToolCatalogue> catalogue;
    // boardFor also hands back the tool catalogue that the program checks use.
    Board board = BatchBoard::boardFor(dictionary,
                                       portChoiceFor(dictionary, ports),
                                       toolPath,
                                       &catalogue);
    // The images, the bootloader's limits and fuse values that lock the chip away are checked
    // before anything touches the board, the reset into its bootloader included.
    if (action == QLatin1String("program")) {
        QString confirmed;
        const std::optional<Refusal> refusal = BatchBoard::checkBeforeProgram(board,
                                                                              dictionary,
                                                                              catalogue.get(),
                                                                              &confirmed);
        // Any note the check produces is written even when a refusal follows.
        if (!confirmed.isEmpty())
            writeError(confirmed);
        if (refusal) {
            writeRefusal(*refusal);
            return alertExitStatus;
        }
    }
    // The reset applies only to a board that does not use USB, whose port gives a listed path, and
    // whose session sets touchAt1200 (false by default).
    const std::optional<QString> listed = board.usesUsb() ? std::nullopt : board.port.listedPort();
    if (listed && SessionSettings::boolValue(dictionary, SessionKeys::touchAt1200, false)) {
        const Refusable<QString> runPath = resetIntoBootloader(*listed,
                                                               ports,
                                                               registry,
                                                               pause,
                                                               access);
        if (const Refusal *refusal = runPath.refusal()) {
            writeRefusal(*refusal);
            return alertExitStatus;
        }
        // A signal during the bootloader wait ends the batch before any run starts.
        if (const int signal = BatchSignals::received())
            return 128 + signal;
        // The run then uses only the path the reset returned.
        board = board.onlyPort(*runPath);
    }

    // The client is shared with the Runner, and this handle is kept so the time, explanation and
    // signature can be read after the run.
    auto client = std::make_shared<StderrClient>();
    Runner runner(client);
    ChipOperations operations(runner, registry, pause);
    operations.setPortAccess(access);

    // Started begins as an empty refusal, and every branch below replaces it.
    ChipOperations::Started started = Refusal{};
    // "fuse" reads every fuse in one run only when the part has a known list of fuse memories.
    // Otherwise it falls through to the single fuse byte from the table.
    const bool readAll = action == QLatin1String("fuse")
                         && !ChipOperations::allFuseMemories(board.part).isEmpty();
    if (readAll) {
        started = operations.readAllFuses(board, toolPath);
    } else if (found->memory) {
        started = operations.getFuse(QString::fromLatin1(found->memory),
                                     QString::fromLatin1(found->displayName),
                                     board,
                                     toolPath);
    } else if (action == QLatin1String("program")) {
        // The window starts a run that writes nothing; a script asking to program must hear
        // that nothing was there to program (an empty path, or values not stored as text).
        const Refusable<QStringList> own = Arguments::programArguments(dictionary);
        // The refusal here applies only when arguments were built and contain no -U. When
        // programArguments itself refuses, upload still runs.
        if (own && !own->contains(QStringLiteral("-U"))) {
            writeRefusal({QStringLiteral("Nothing to program."),
                          QStringLiteral("The session file fills in none of hexPath, eepromPath, "
                                         "fuse, eFuse, hFuse, lFuse and lock as text, so the run "
                                         "would write nothing to the chip."),
                          QStringList{SessionKeys::hexPath,
                                      SessionKeys::eepromPath,
                                      SessionKeys::fuse,
                                      SessionKeys::eFuse,
                                      SessionKeys::hFuse,
                                      SessionKeys::lFuse,
                                      SessionKeys::lock}
                                  .join(u'/')});
            return alertExitStatus;
        }
        started = operations.upload(board, dictionary, toolPath);
    } else {
        // Only "dump" reaches this branch.
        started = operations.dumpMemory(board, dictionary, toolPath);
    }
    if (const Refusal *refusal = started.refusal()) {
        // A signal during the port search cancels it; the signal is what stopped us.
        if (const int signal = BatchSignals::received())
            return 128 + signal;
        writeRefusal(*refusal);
        return alertExitStatus;
    }

    // Blocks until the run ends.
    const RunResult result = started->get();
    if (const int signal = BatchSignals::received())
        return 128 + signal;
    // Batch mode has no Abort: a run ends by itself, by its time-out or by a signal from outside.
    std::optional<FuseOutcome> fuse;
    // After a full read the values go to standard output. A single fuse read instead passes its
    // reading, or a default one when none came, to the verdict.
    if (readAll && result.allFuses)
        printAllFuses(*result.allFuses);
    else if (found->memory)
        fuse = FuseOutcome{QString::fromLatin1(found->memory),
                           result.fuseReading.value_or(FuseValueFile::Reading{})};
    const RunVerdict verdict = runVerdict(RunEnd::from(result, false, client->seconds()),
                                          client->explanation(),
                                          fuse);
    // On failure, the verdict text is extended with the part detected from the explainer's
    // signature.
    writeError((verdict.succeeded() ? verdict.text
                                    : BatchBoard::withDetectedPart(verdict.text,
                                                                   client->signature(),
                                                                   board.part,
                                                                   toolPath))
               + u'\n');
    // A run that never launched, or any alert, gives alertExitStatus. A failure that avrdude
    // reported with status 0 gives failedRunExitStatus; otherwise avrdude's own status is
    // returned.
    if (!result.launched || client->alerted())
        return alertExitStatus;
    if (result.failed && result.exitStatus == 0)
        return failedRunExitStatus;
    return result.exitStatus;
}

int run(const QString &action, const QString &sessionFile, const QString &packagePath)
{
    // "produce" runs its own loop; every other action uses the system registry, a pause that a
    // signal cuts short, and default port access.
    if (action == QLatin1String("produce"))
        return BatchProduce::run(sessionFile, packagePath);
    SystemPortRegistry registry;
    SignalWaitPause pause;
    return run(action, sessionFile, packagePath, registry, pause, PortAccess());
}

} // namespace Batch
