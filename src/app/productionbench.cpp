/*
 * Arms a production bench and programs each board whose port appears after arming. start() checks
 * a copy of the session dictionary, prepares the log and stores the settings, then connects to the
 * monitor's portsChanged. Each added port that matches the plan goes to startBoard, which takes a
 * serial number, writes the board's image into a temporary folder, builds avrdude's arguments and
 * starts a Runner with a BoardClient. The client gathers error text under a mutex and queues
 * finishBoard onto the main thread when the run ends. finishBoard decides pass or fail, endBoard
 * counts and logs, and checkStopped emits stopped() once the bench is disarmed and no run remains.
 */
#include "productionbench.h"

#include "app/batchboard.h"
#include "model/catalogues.h"
#include "model/sessionsettings.h"
#include "serial/portdetails.h"
#include "tool/fuseguard.h"
#include "tool/runchecks.h"
#include "tool/runner.h"
#include "tool/runshutdown.h"
#include "tool/runverdict.h"
#include "tool/toolcatalogue.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <QTemporaryDir>

#include <mutex>

// What a board's run reports: avrdude's text is kept only as far as the log needs it (the line
// that explains a failure, the chip's signature); the end of the run is handed to the main thread.
class ProductionBench::BoardClient : public RunnerClient
{
public:
    BoardClient(ProductionBench *bench, int number)
        : m_bench(bench)
        , m_number(number)
    {}

    // Only error text reaches the explainer; normal output is dropped. The lock is needed because
    // explanation() and signature() are read from the main thread.
    void print(TextKind kind, const QString &text) override
    {
        if (kind != TextKind::Error)
            return;
        std::lock_guard lock(m_mutex);
        m_explainer.feed(text);
    }
    void setAbortVisible(bool) override {}
    // Only the first alert is kept, as the message and the informative text joined by one space,
    // or the message alone when the informative text is empty.
    void alert(const QString &message, const QString &informative) override
    {
        std::lock_guard lock(m_mutex);
        if (m_alert.isEmpty())
            m_alert = informative.isEmpty() ? message : message + u' ' + informative;
    }
    void flush() override {}
    void runFinished() override
    {
        // The lambda is queued on the application object, so finishBoard always runs on the main
        // thread. The QPointer is captured by value, so a bench destroyed in the meantime reads as
        // null and the report is dropped.
        QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [bench = m_bench, number = m_number] {
                    if (bench)
                        bench->finishBoard(number);
                },
                Qt::QueuedConnection);
    }

    QString explanation() const
    {
        std::lock_guard lock(m_mutex);
        // A kept alert takes precedence over whatever the explainer made of the error text.
        return m_alert.isEmpty() ? m_explainer.explanation() : m_alert;
    }
    QByteArray signature() const
    {
        std::lock_guard lock(m_mutex);
        return m_explainer.signature();
    }

private:
    QPointer<ProductionBench> m_bench;
    const int m_number;
    mutable std::mutex m_mutex;
    FailureExplainer m_explainer;
    QString m_alert;
};

namespace {

// Picks the session key of the image that the serial number is written into: hexPath for flash,
// eepromPath for EEPROM.
QString serialImageKey(const SerialNumberPlan &plan)
{
    return plan.memory == SerialNumberPlan::Memory::Flash ? SessionKeys::hexPath
                                                          : SessionKeys::eepromPath;
}

// The number must lie inside the part's memory, as avrdude knows its size, and outside the area
// at the top of flash that the board's bootloader holds.
std::optional<Refusal> serialFits(const SerialNumberPlan &plan,
                                  const Board &board,
                                  const ToolCatalogue &catalogue)
{
    const ToolCatalogue::Part *facts = catalogue.part(board.part);
    // For a part the catalogue does not know, no size is known, so this check gives no refusal.
    if (!facts)
        return std::nullopt;
    const qint64 size = plan.memory == SerialNumberPlan::Memory::Flash ? facts->flashSize
                                                                       : facts->eepromSize;
    if (std::optional<Refusal> refusal = plan.fitsIn(size, facts->description))
        return refusal;
    // A number that fits in the memory is still refused when its bytes overlap the bootloader's
    // area at the top.
    return plan.clearOfBootloader(size,
                                  RunChecks::bootloaderBytes(board),
                                  facts->description,
                                  board.programmer);
}

Refusal stopRefusal()
{
    return Refusal{QStringLiteral("The production bench was not armed."),
                   QStringLiteral("It was asked to stop while it checked the session.")};
}

// The checks before a program run and the fuse guard, asked about once for every board to come.
std::optional<Refusal> checkBoard(const Board &board,
                                  const QVariantMap &dictionary,
                                  const ToolCatalogue &catalogue,
                                  const ProductionBench::Confirm &confirm)
{
    // Without a confirm callback, the decision is left wholly to the batch checks, which are given
    // no way to ask the user.
    if (!confirm)
        return BatchBoard::checkBeforeProgram(board, dictionary, &catalogue, nullptr);
    const RunChecks::Outcome outcome = RunChecks::beforeUpload(dictionary, board, &catalogue);
    if (outcome.refusal)
        return outcome.refusal;
    // Each warning is asked about in turn. The first one declined returns an empty Refusal, which
    // the header defines as the user declining.
    for (const RunChecks::Warning &warning : outcome.warnings)
        if (!confirm(warning.text, warning.accept))
            return Refusal{};
    const FuseGuard::Check &fuses = outcome.fuses;
    // The fuse question is asked only when the guard wants confirmation and the session's
    // confirmation value does not already cover these fuse values.
    if (fuses.needsConfirmation()
        && !FuseGuard::confirms(SessionSettings::stringValue(dictionary,
                                                             FuseGuard::confirmationKey),
                                fuses)
        && !confirm(Refusal{QStringLiteral("Write dangerous fuse values to every board?"),
                            fuses.consequences()},
                    QStringLiteral("Write Them")))
        return Refusal{};
    return std::nullopt;
}

} // namespace

// The record of one board whose run is in progress. It is owned by m_active under the board's
// number until finishBoard takes it out.
struct ProductionBench::Active
{
    ProductionBoard board;
    std::shared_ptr<BoardClient> client;
    std::unique_ptr<Runner> runner;
    std::shared_future<RunResult> future;
    // The board's image with its serial number; removed when the board ends.
    std::unique_ptr<QTemporaryDir> folder;
    // Set when the board's port vanishes, so the abort is sent only once and finishBoard fails the
    // board whatever the run reports.
    bool unplugged = false;
};

ProductionBench::ProductionBench(PortMonitor &monitor,
                                 PortRegistry &registry,
                                 PortDetailsSource &details,
                                 QObject *parent)
    : QObject(parent)
    , m_monitor(monitor)
    , m_registry(registry)
    , m_details(details)
{}

ProductionBench::~ProductionBench()
{
    // Disconnecting first stops new boards from being started while the remaining runs are told to
    // abort.
    QObject::disconnect(m_connection);
    // Runs still going end by themselves; their reports find no bench and are dropped, and the
    // temporary images go with the records here once each runner lets go of the request.
    for (auto &[number, active] : m_active)
        active->runner->sendAbort();
}

std::optional<Refusal> ProductionBench::start(const QString &sessionFile,
                                              const QVariantMap &runDictionary,
                                              const QString &toolPath,
                                              const Confirm &confirm,
                                              const MemoryImage::StopRequested &stopRequested)
{
    // A second start while armed gives no refusal and keeps the settings already in use.
    if (m_armed)
        return std::nullopt;
    if (sessionFile.isEmpty() || !QFileInfo(sessionFile).isFile())
        return Refusal{QStringLiteral("Save the session first."),
                       QStringLiteral("The production bench keeps its log and the next serial "
                                      "number beside the session file.")};
    // The refusal's third field names the key to turn off; when both keys are set, noVerify is the
    // one named.
    if (SessionSettings::boolValue(runDictionary, SessionKeys::noVerify, false)
        || SessionSettings::boolValue(runDictionary, SessionKeys::verifyOnly, false))
        return Refusal{QStringLiteral("The production bench writes and verifies every board."),
                       QStringLiteral("Turn off \u201cno verify\u201d and \u201cverify only\u201d "
                                      "on the Programmer tab."),
                       SessionSettings::boolValue(runDictionary, SessionKeys::noVerify, false)
                               ? SessionKeys::noVerify
                               : SessionKeys::verifyOnly};
    if (SessionSettings::boolValue(runDictionary, SessionKeys::touchAt1200, false))
        return Refusal{QStringLiteral("The production bench does not reset boards into their "
                                      "bootloader."),
                       QStringLiteral("Turn off the 1200-baud touch on the Programmer tab; each "
                                      "board is programmed on the port it appears on."),
                       SessionKeys::touchAt1200};

    Refusable<ProductionPlan> plan = ProductionPlan::fromDictionary(runDictionary);
    if (!plan)
        return *plan.refusal();

    std::shared_ptr<const ToolCatalogue> catalogue;
    // The board is built without a port choice. Each board's own port is chosen later in
    // startBoard through onlyPort.
    const Board board = BatchBoard::boardFor(runDictionary,
                                             SerialPortChoice(),
                                             toolPath,
                                             &catalogue);

    // Each board's image of the memory that takes the serial number is the session's image (if
    // any) with the number in bytes of its own, which the image and the bootloader leave free.
    // The checks read the session's image itself; a memory without one is checked with an image
    // of the first number alone.
    const auto stopped = [&stopRequested] {
        return stopRequested && stopRequested();
    };
    // The checks work on a copy, so the sample image's temporary path never reaches m_dictionary.
    QVariantMap checked = runDictionary;
    MemoryImage base;
    QTemporaryDir sampleFolder;
    if (plan->serial) {
        if (std::optional<Refusal> refusal = serialFits(*plan->serial, board, *catalogue))
            return refusal;
        const QString key = serialImageKey(*plan->serial);
        const QString image = SessionSettings::stringValue(runDictionary, key);
        if (!image.isEmpty()) {
            Refusable<MemoryImage> read = MemoryImage::readIntelHex(image, stopRequested);
            if (stopped())
                return stopRefusal();
            // The refusal carries the key, so the image's field can be pointed at.
            if (!read)
                return Refusal{read.refusal()->message, read.refusal()->informative, key};
            base = std::move(*read);
            if (std::optional<Refusal> refusal = plan->serial->clearOfImage(base, image))
                return refusal;
        } else {
            // With no session image, a sample holding only the first number is written out so that
            // the checks see an image for that memory. It lives in sampleFolder, which is deleted
            // when start returns.
            MemoryImage sample;
            sample.place(plan->serial->address, plan->serial->bytes(plan->serial->start));
            const QString samplePath = sampleFolder.filePath(QStringLiteral("sample.hex"));
            QString error;
            if (!sampleFolder.isValid() || !sample.writeIntelHex(samplePath, &error))
                return Refusal{QStringLiteral("The image with the serial number cannot be made."),
                               sampleFolder.isValid() ? error : sampleFolder.errorString(),
                               QStringLiteral("TMPDIR")};
            checked[key] = samplePath;
        }
    }
    std::optional<Refusal> checkRefusal = checkBoard(board, checked, *catalogue, confirm);
    // A stop request is tested before the check's refusal, so a stop that came during a dialog
    // wins over the check's answer.
    if (stopped())
        return stopRefusal();
    if (checkRefusal)
        return checkRefusal;
    const Refusable<QStringList> program = Arguments::programArguments(checked);
    if (!program)
        return *program.refusal();
    // With no -U operation among the arguments, avrdude would write nothing to the board.
    if (!program->contains(QStringLiteral("-U")))
        return Refusal{QStringLiteral("Nothing to program."),
                       QStringLiteral("The session fills in no image, fuse or lock, and writes "
                                      "no serial number.")};

    const QString logPath = ProductionLog::pathFor(sessionFile);
    // The log is prepared before arming, so an unwritable log refuses here instead of failing
    // after a board has run.
    if (const std::optional<QString> why = ProductionLog::prepare(logPath))
        return Refusal{QStringLiteral("The production log cannot be written."),
                       QStringLiteral("%1: %2").arg(logPath, *why)};

    // The bench's state is stored only after every check has passed, so a refused start leaves it
    // untouched.
    m_sessionFile = QFileInfo(sessionFile).absoluteFilePath();
    m_logPath = logPath;
    m_toolPath = toolPath;
    m_dictionary = runDictionary;
    m_board = board;
    m_plan = *plan;
    m_serialBase = std::move(base);
    m_waiting.clear();
    m_armed = true;
    if (!m_monitor.isRunning())
        m_monitor.start();
    // Disconnecting before connecting keeps repeated arming from connecting the slot twice.
    QObject::disconnect(m_connection);
    m_connection = connect(&m_monitor,
                           &PortMonitor::portsChanged,
                           this,
                           &ProductionBench::portsChanged);
    return std::nullopt;
}

// Runs in progress go on to their end; stopped() is emitted at once only when none is left.
void ProductionBench::stop()
{
    if (!m_armed)
        return;
    m_armed = false;
    m_waiting.clear();
    checkStopped();
}

void ProductionBench::checkStopped()
{
    if (!m_armed && m_active.empty()) {
        QObject::disconnect(m_connection);
        emit stopped();
    }
}

void ProductionBench::portsChanged(const PortChange &change)
{
    // Removals are handled even when disarmed, so runs on vanished ports are still aborted.
    for (const QString &name : change.removed) {
        m_waiting.removeAll(name);
        for (auto &[number, active] : m_active) {
            // The board is gone: its run cannot succeed, so it is ended rather than left to
            // wait out the tool's time-outs.
            if (active->board.port == name && !active->unplugged) {
                active->unplugged = true;
                active->runner->sendAbort();
            }
        }
    }
    // Only ports added after arming are looked at, so ports already present are never programmed.
    if (!m_armed)
        return;
    const QList<SerialPort> ports = m_monitor.ports();
    for (const QString &name : change.added) {
        for (const SerialPort &port : ports) {
            if (port.name != name)
                continue;
            // A port is busy when any running board has the same device path or port name. For
            // example, a board swapped on one port before the previous run there has ended waits
            // in m_waiting.
            bool busy = false;
            for (const auto &[number, active] : m_active)
                busy = busy || active->board.path == port.path || active->board.port == name;
            if (busy) {
                if (!m_waiting.contains(name))
                    m_waiting.append(name);
            } else {
                startBoard(port);
            }
            // Once the name is found the search ends; a name that is no longer in the monitor's
            // list starts nothing.
            break;
        }
    }
}

void ProductionBench::startBoard(const SerialPort &port)
{
    const PortDetails details = m_details.details(port.path);
    // A port outside the plan's rule is ignored, with no board number used and no log line.
    if (!m_plan.ports.matches(port.name, port.path, details))
        return;
    ProductionBoard board;
    // Numbers count up from 1 and are given only to matching ports.
    board.number = ++m_boards;
    board.port = port.name;
    board.path = port.path;
    board.record.time = QDateTime::currentDateTime();
    board.record.port = port.name;
    board.record.usbSerial = details.serial;

    QVariantMap dictionary = m_dictionary;
    auto folder = std::make_unique<QTemporaryDir>();
    if (m_plan.serial) {
        const Refusable<SerialNumberStore::Taken> taken = SerialNumberStore::take(m_sessionFile,
                                                                                  *m_plan.serial);
        // Without a stored number the whole bench disarms. This board is logged as failed, and
        // stopped() follows once the other runs end.
        if (!taken) {
            // Without a stored number no board may be programmed: the bench stops.
            board.record.error = taken.refusal()->message + u' ' + taken.refusal()->informative;
            emit problem(board.record.error);
            m_armed = false;
            endBoard(std::move(board));
            checkStopped();
            return;
        }
        board.record.serialNumber = taken->number;
        emit serialNumberStored(qint64(taken->next));
        // Each board gets a copy of the session's image with its own number placed in it, written
        // as <memory name>.hex in its temporary folder.
        MemoryImage image = m_serialBase;
        image.place(m_plan.serial->address, m_plan.serial->bytes(taken->number));
        QString error;
        const QString path = folder->filePath(m_plan.serial->memoryName() + QStringLiteral(".hex"));
        if (!folder->isValid() || !image.writeIntelHex(path, &error)) {
            board.record.error = QStringLiteral("The image with the serial number could not be "
                                                "written: %1")
                                         .arg(folder->isValid() ? error : folder->errorString());
            // Failing to write the image fails this board only; the bench stays armed.
            endBoard(std::move(board));
            return;
        }
        dictionary[serialImageKey(*m_plan.serial)] = path;
    }

    // The setup arguments are limited to this board's device path.
    const Refusable<QStringList> head = Arguments::setupArguments(m_board.onlyPort(port.path),
                                                                  m_registry,
                                                                  m_pause,
                                                                  [] {
                                                                      return UsbDevices::list();
                                                                  });
    Refusable<QStringList> program = Arguments::programArguments(dictionary);
    const Refusable<QStringList> bitClock = Arguments::bitClockArguments(m_board);
    // The bit-clock arguments go in front of the program arguments.
    if (program && bitClock)
        *program = *bitClock + *program;
    // The first refusal in the order setup, bit clock, program decides the error text.
    const Refusal *refused = !head       ? head.refusal()
                             : !bitClock ? bitClock.refusal()
                                         : program.refusal();
    if (refused) {
        board.record.error = refused->message + u' ' + refused->informative;
        endBoard(std::move(board));
        return;
    }

    auto active = std::make_unique<Active>();
    active->board = board;
    active->client = std::make_shared<BoardClient>(this, board.number);
    active->runner = std::make_unique<Runner>(active->client);
    active->folder = std::move(folder);
    Active *running = active.get();
    // finishBoard is reached only through a queued call on this thread, so it cannot read the
    // future before it is assigned on the next line.
    m_active.emplace(board.number, std::move(active));
    running->future = running->runner->request({m_toolPath, *head + *program, {}});
    emit boardStarted(board);
}

void ProductionBench::finishBoard(int number)
{
    const auto found = m_active.find(number);
    // A number that is no longer in m_active is ignored.
    if (found == m_active.end())
        return;
    std::unique_ptr<Active> active = std::move(found->second);
    m_active.erase(found);
    const RunResult result = active->future.get();
    ProductionBoard board = active->board;
    const RunVerdict verdict = runVerdict(RunEnd::from(result, false, result.seconds),
                                          active->client->explanation());
    board.record.seconds = result.seconds;
    board.record.signature = active->client->signature();
    // A board passes only when the verdict succeeded and the run was neither failed nor aborted,
    // and its port never vanished.
    const bool passed = verdict.succeeded() && !active->unplugged && !result.failed
                        && !result.aborted;
    if (passed) {
        board.state = ProductionBoard::State::Passed;
        board.record.passed = true;
    } else if (active->unplugged) {
        const QString explanation = active->client->explanation();
        // For example: "the board was unplugged during its run: " followed by the client's
        // explanation, when there is one.
        board.record.error = QStringLiteral("the board was unplugged during its run")
                             + (explanation.isEmpty() ? QString()
                                                      : QStringLiteral(": ") + explanation);
    } else {
        const QString explanation = active->client->explanation();
        // The client's explanation is preferred to the verdict's general text.
        board.record.error = explanation.isEmpty() ? verdict.text : explanation;
    }
    // Resetting deletes the runner, the client and the temporary image folder before the board is
    // logged.
    active.reset();
    endBoard(std::move(board));

    // A port that came back while its previous board ran is programmed now, if still there.
    if (m_armed && !m_waiting.isEmpty()) {
        // The list is taken out whole; a name no longer among the monitor's ports is dropped
        // instead of being kept waiting.
        const QStringList waiting = std::exchange(m_waiting, {});
        const QList<SerialPort> ports = m_monitor.ports();
        for (const QString &name : waiting)
            for (const SerialPort &port : ports)
                if (port.name == name)
                    startBoard(port);
    }
    // After a stop, this is where stopped() is emitted once the last run ends.
    checkStopped();
}

void ProductionBench::endBoard(ProductionBoard board)
{
    // The state follows record.passed, so boards ended inside startBoard count as failed.
    board.state = board.record.passed ? ProductionBoard::State::Passed
                                      : ProductionBoard::State::Failed;
    if (board.record.passed)
        ++m_passed;
    else
        ++m_failed;
    // A log write failure is reported as a problem, but the board is still counted and reported as
    // finished.
    if (const std::optional<QString> why = ProductionLog::append(m_logPath, board.record))
        emit problem(QStringLiteral("The production log %1 could not be written: %2")
                             .arg(m_logPath, *why));
    emit boardFinished(board);
}
