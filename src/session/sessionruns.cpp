/*
 * Turns the window's requests (upload, memory dump, fuse reads, part detection) into avrdude runs.
 * Each public method wraps its work in a RunRequest closure that captures the settings and tool
 * path at press time and passes it to request(). request() may first wait for avrdude's catalogue
 * through catalogueOrWait, which calls it again once the catalogue arrives. It then checks the
 * port and reset choice, lets the port hand-off take the board's port, and calls start() either at
 * once or after the reset into the bootloader. m_runWaiting blocks further presses while it is
 * nonzero, and runsMayHaveEnded gives the port back once no run is active.
 */
#include "sessionruns.h"

#include "model/catalogues.h"
#include "model/sessionsettings.h"
#include "platform/dialogs.h"
#include "session/eventlooppause.h"
#include "session/porthandoff.h"
#include "session/runfeedbackview.h"
#include "session/sessioncontrols.h"
#include "session/sessionportmenus.h"
#include "tool/runchecks.h"
#include "tool/toolcatalogue.h"

#include <QCheckBox>
#include <QComboBox>
#include <QTimer>

#include <chrono>

// m_operations and m_handOff read m_parts after it has been moved in, which works only because
// m_parts is declared before them in the class; reordering those members would hand them a
// moved-from Parts.
SessionRuns::SessionRuns(Parts parts, QObject *parent)
    : QObject(parent)
    , m_parts(std::move(parts))
    // The port search runs the main loop while it waits, so the window stays alive.
    , m_operations(std::make_unique<ChipOperations>(*m_parts.runner,
                                                    *m_parts.registry,
                                                    m_parts.feedback->portSearchPause()))
    , m_handOff(std::make_unique<PortHandOff>(
              PortHandOff::Parts{m_parts.terminal, m_parts.feedback, &m_parts.ports->details()}))
{
    // Qt calls slots in the order they were connected, so the hand-off check runs before the
    // runEnded connection below forwards the same verdict.
    connect(m_parts.feedback, &RunFeedbackView::verdictReady, this, &SessionRuns::runsMayHaveEnded);
    // Values read from one chip say nothing about another part or another board.
    for (QComboBox *menu : {m_parts.partMenu, m_parts.serialMenu})
        connect(menu, &QComboBox::currentIndexChanged, this, [this] { m_chipFuses.clear(); });
    // Forwards each verdict to the window as runEnded, after runsMayHaveEnded has had its turn.
    connect(m_parts.feedback, &RunFeedbackView::verdictReady, this, &SessionRuns::runEnded);
}

SessionRuns::~SessionRuns() = default;

// std::exchange clears the waiting number and returns the old one. When it was nonzero, a run was
// waiting for the catalogue, so its cancel text is shown, and the pending whenRead callback will
// find no match and drop the run. The feedback and the runner are told either way, so runs already
// in progress are stopped too.
void SessionRuns::abort()
{
    if (std::exchange(m_runWaiting, 0) != 0)
        m_parts.feedback->showNotice(m_cancelledText);
    m_parts.feedback->abortPressed();
    m_parts.runner->sendAbort();
}

bool SessionRuns::isRunning() const
{
    return m_parts.runner->activeRuns() > 0;
}

// Asked with no catalogue, because this decides whether a catalogue must be waited for at all.
bool SessionRuns::needsDescription() const
{
    // The serial bootloaders are what they are without avrdude's word; any other programmer
    // may connect over USB, take a bit clock or not, or not reach the part.
    return !RunChecks::isSerialBootloader(board(nullptr).programmer);
}

// A needed catalogue goes through shared(), an optional one through ifRead(). An invalid future
// from either gives nothing, and a ready one is returned at once.
std::shared_ptr<const ToolCatalogue> SessionRuns::catalogueOrWait(bool needed,
                                                                  const QString &what,
                                                                  const QString &cancelled,
                                                                  std::function<void()> then)
{
    const QString toolPath = m_parts.toolPath();
    const auto read = needed ? ToolCatalogue::shared(toolPath) : ToolCatalogue::ifRead(toolPath);
    if (!read.valid())
        return nullptr;
    // wait_for with zero time only polls, so this never blocks the main thread.
    if (read.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        return read.get();
    // If the catalogue is optional and not yet read, the run goes on without it; board() then
    // describes the board with a null catalogue.
    if (!needed)
        return nullptr;
    // The window goes on meanwhile; the run comes back once the catalogue is here.
    const quint64 wait = m_runWaiting = ++m_waits;
    m_cancelledText = cancelled;
    m_parts.feedback->showNotice(what);
    // then() runs the original request again, which now finds the catalogue ready and goes past
    // the wait.
    ToolCatalogue::whenRead(toolPath, this, [this, wait, then = std::move(then)](const auto &) {
        if (m_runWaiting != wait)
            return;
        m_runWaiting = 0;
        then();
    });
    return nullptr;
}

void SessionRuns::upload()
{
    // A press while an earlier one waits (for the catalogue or for a port) starts nothing more.
    if (m_runWaiting != 0 || m_parts.feedback->isWaitingForPort())
        return;
    // The retry through then() calls upload() again, so it reads the dictionary anew at that
    // point.
    const QVariantMap dictionary = m_parts.dictionary();
    // The part's sizes are needed for an image.
    const bool images = !SessionSettings::stringValue(dictionary, SessionKeys::hexPath).isEmpty()
                        || !SessionSettings::stringValue(dictionary, SessionKeys::eepromPath)
                                    .isEmpty();
    // A programmer that needs describing always makes the catalogue required. Images make it
    // required only when a part is chosen, because the part's sizes come from the catalogue.
    std::shared_ptr<const ToolCatalogue> catalogue
            = catalogueOrWait(needsDescription() || (images && !board(nullptr).part.isEmpty()),
                              tr("Reading avrdude's list of parts before the upload\u2026"),
                              tr("Upload cancelled."),
                              [this] { upload(); });
    // The guard above ensured m_runWaiting was 0 on entry, so a nonzero value here means this call
    // has just started a wait and the retry will come through then().
    if (m_runWaiting != 0)
        return;
    // usage is filled only when the checks pass, and its lines are emitted only if the run
    // actually starts.
    QStringList usage; // how the images fit, said once the run has started
    if (!checkBeforeUpload(dictionary, board(catalogue.get()), catalogue.get(), usage))
        return;
    // The closure carries this press's dictionary and tool, so a retry inside request() after a
    // catalogue wait uses the same values.
    request(
            [this, dictionary, tool = m_parts.toolPath(), usage](const Board &board) {
                ChipOperations::Started run = m_operations->upload(board, dictionary, tool);
                if (run) {
                    for (const QString &line : usage)
                        emit runNote(line + QLatin1Char('\n'));
                }
                return run;
            },
            QString());
}

void SessionRuns::dumpMemory()
{
    request([this, dictionary = m_parts.dictionary(), tool = m_parts.toolPath()](
                    const Board
                            &board) { return m_operations->dumpMemory(board, dictionary, tool); },
            QString());
}

void SessionRuns::readFuse(const ChipOperations::FuseKind &kind)
{
    const QString memory = QString::fromLatin1(kind.memory);
    // The fuse's memory name is passed as fuseMemory, so feedback->watch() in start() receives it
    // along with the run.
    request(
            [this,
             memory,
             displayName = QString::fromLatin1(kind.displayName),
             tool = m_parts.toolPath()](const Board &board) {
                return m_operations->getFuse(memory, displayName, board, tool);
            },
            memory);
}

void SessionRuns::detectPart()
{
    request([this, tool = m_parts.toolPath()](
                    const Board &board) { return m_operations->detectPart(board, tool); },
            QString());
}

// The checks run in order: a refusal stops with an alert, then each warning needs confirming and
// the first one declined stops. The fuse guard's question comes last. m_chipFuses holds the values
// from the last full fuse read.
bool SessionRuns::checkBeforeUpload(const QVariantMap &dictionary,
                                    const Board &board,
                                    const ToolCatalogue *catalogue,
                                    QStringList &usage)
{
    const RunChecks::Outcome outcome = RunChecks::beforeUpload(dictionary,
                                                               board,
                                                               catalogue,
                                                               m_chipFuses);
    if (outcome.refusal) {
        m_parts.dialogs->alert(outcome.refusal->message, outcome.refusal->informative);
        return false;
    }
    for (const RunChecks::Warning &warning : outcome.warnings) {
        if (!m_parts.dialogs->confirm(warning.text.message,
                                      warning.text.informative,
                                      warning.accept))
            return false;
    }
    const FuseGuard::Check &fuses = outcome.fuses;
    if (fuses.needsConfirmation()
        && !m_parts.dialogs->confirm(tr("These fuse values can lock the %1 away from its "
                                        "programmer.")
                                             .arg(fuses.partName),
                                     fuses.consequences(),
                                     tr("Write the Fuses")))
        return false;
    usage = outcome.usage;
    return true;
}

void SessionRuns::request(const RunRequest &request, const QString &fuseMemory)
{
    // Reset first, so lastRequestStarted() is false for any request that returns early.
    m_started = false;
    // While a port wait runs the main loop, a second request would start inside the first.
    if (m_parts.feedback->isWaitingForPort())
        return;
    if (m_runWaiting != 0)
        return;
    // this-> is needed because the parameter named request hides the member function.
    const std::shared_ptr<const ToolCatalogue> catalogue
            = catalogueOrWait(needsDescription(),
                              tr("Reading avrdude's list of programmers before the run\u2026"),
                              tr("Run cancelled."),
                              [this, request, fuseMemory] { this->request(request, fuseMemory); });
    if (m_runWaiting != 0)
        return;
    const Board chosen = board(catalogue.get());
    // A USB programmer does not go through the board's serial port: no reset, no hand-off.
    const std::optional<SerialPort> board = chosen.usesUsb() ? std::nullopt
                                                             : m_parts.ports->selectedPort();
    const bool reset = board && m_parts.resetBox->isChecked();
    if (reset && isRunning()) {
        // A reset now would break the run going on.
        m_parts.feedback->showNotice(tr("The board is reset before each run: start the next run "
                                        "once this one has ended."));
        return;
    }
    if (reset) {
        // A port this user may not open deserves the refusal that says how to fix it, before
        // the touch would fail on it.
        if (const std::optional<PortRefusal> refused = m_operations->portAccess().check(
                    board->path)) {
            m_parts.dialogs->alert(refused->message, refused->informative);
            return;
        }
    }
    // Called even when the port is empty, and before any reset, so the terminal lets go of the
    // port ahead of the touch.
    m_handOff->beforeRun(board);
    if (!reset) {
        start(request, chosen, fuseMemory);
        return;
    }
    // On success, start() is deferred to the callback, and the run is limited to the port the
    // bootloader appeared on. On refusal, the port goes back if nothing runs, and requestReturned
    // still tells waiting callers that this request came back.
    const std::optional<Refusal> refusal = m_handOff->resetIntoBootloader(
            *board,
            m_parts.ports->currentPorts(),
            [this, request, fuseMemory, chosen](const SerialPort &port) {
                start(request, chosen.onlyPort(port.path), fuseMemory);
            });
    if (refusal) {
        m_parts.dialogs->alert(refusal->message, refusal->informative);
        runsMayHaveEnded();
        emit requestReturned();
    }
}

void SessionRuns::start(const RunRequest &request, const Board &board, const QString &fuseMemory)
{
    // Calls the closure built by the public method, which performs the ChipOperations call.
    const ChipOperations::Started run = request(board);
    if (const Refusal *refusal = run.refusal()) {
        // A search the user cancelled is refused without words.
        if (!refusal->message.isEmpty())
            m_parts.dialogs->alert(refusal->message, refusal->informative);
    } else {
        m_parts.feedback->watch(*run, fuseMemory);
        m_started = true;
    }
    // A refused request starts nothing: the terminal has its port back at once.
    runsMayHaveEnded();
    emit requestReturned();
}

void SessionRuns::runsMayHaveEnded()
{
    if (!isRunning())
        m_handOff->runsEnded(m_parts.ports->currentPorts());
}

Board SessionRuns::board(const ToolCatalogue *catalogue) const
{
    // The speed comes from the dictionary, and the serial menu's index and count, together with
    // the port table's current paths, locate the port; describe() then fills in the rest, with or
    // without a catalogue.
    const QVariantMap dictionary = m_parts.dictionary();
    Board board = SessionControls::chosenBoard(
            m_parts.programmerMenu,
            m_parts.partMenu,
            SessionSettings::numberText(dictionary, SessionKeys::programmerSpeed));
    board.port.index = m_parts.serialMenu->currentIndex();
    board.port.menuCount = m_parts.serialMenu->count();
    board.port.paths = m_parts.ports->table().currentPaths();
    Boards::describe(board, catalogue, dictionary);
    return board;
}

void SessionRuns::readAllFuses(AllFusesRead done)
{
    request(
            [this, tool = m_parts.toolPath(), done = std::move(done)](const Board &board) {
                ChipOperations::Started run = m_operations->readAllFuses(board, tool);
                if (run)
                    watchAllFuses(*run, done);
                return run;
            },
            QString());
}

void SessionRuns::watchAllFuses(const std::shared_future<RunResult> &run, const AllFusesRead &done)
{
    // The run ends on its own thread; its values are taken up here, on the main thread.
    auto *poll = new QTimer(this);
    poll->setInterval(std::chrono::milliseconds(50));
    connect(poll, &QTimer::timeout, this, [this, poll, run, done] {
        if (run.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return;
        // deleteLater defers destruction until control returns to the event loop, so deleting the
        // timer from its own timeout is fine, and stop() prevents another tick until then.
        poll->deleteLater();
        poll->stop();
        const RunResult &result = run.get();
        // A result without allFuses neither updates the values nor calls done.
        if (!result.allFuses)
            return;
        if (!result.allFuses->bootloaderCannotRead) {
            // Only known memory names with an actual value are stored. Memories missing from this
            // read keep their earlier entries, because the map is cleared only when the part or
            // port menu changes.
            for (const auto &[memory, reading] : result.allFuses->values) {
                const std::optional<FuseMemory> fuse = FuseTable::memoryFromName(memory);
                if (fuse && reading.outcome == FuseValueFile::Outcome::Value)
                    m_chipFuses[*fuse] = reading.value;
            }
        }
        if (done)
            done(*result.allFuses);
    });
    poll->start();
}
