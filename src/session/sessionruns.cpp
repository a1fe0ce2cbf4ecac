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
    connect(m_parts.feedback, &RunFeedbackView::verdictReady, this, &SessionRuns::runsMayHaveEnded);
    // Values read from one chip say nothing about another part or another board.
    for (QComboBox *menu : {m_parts.partMenu, m_parts.serialMenu})
        connect(menu, &QComboBox::currentIndexChanged, this, [this] { m_chipFuses.clear(); });
    connect(m_parts.feedback, &RunFeedbackView::verdictReady, this, &SessionRuns::runEnded);
}

SessionRuns::~SessionRuns() = default;

void SessionRuns::abort()
{
    if (std::exchange(m_uploadWaiting, 0) != 0)
        m_parts.feedback->showNotice(tr("Upload cancelled."));
    m_parts.feedback->abortPressed();
    m_parts.runner->sendAbort();
}

bool SessionRuns::isRunning() const
{
    return m_parts.runner->activeRuns() > 0;
}

void SessionRuns::upload()
{
    // A press while an earlier one waits (for the catalogue or for a port) starts nothing more.
    if (m_uploadWaiting != 0 || m_parts.feedback->isWaitingForPort())
        return;
    const QVariantMap dictionary = m_parts.dictionary();
    std::shared_ptr<const ToolCatalogue> catalogue;
    if (needsCatalogue(dictionary)) {
        const QString toolPath = m_parts.toolPath();
        const auto read = ToolCatalogue::shared(toolPath);
        if (read.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            // The window goes on meanwhile; the Upload comes back once the catalogue is here.
            const quint64 wait = m_uploadWaiting = ++m_waits;
            m_parts.feedback->showNotice(
                    tr("Reading avrdude's list of parts before the upload\u2026"));
            ToolCatalogue::whenRead(toolPath, this, [this, wait](const auto &) {
                if (m_uploadWaiting != wait)
                    return;
                m_uploadWaiting = 0;
                upload();
            });
            return;
        }
        catalogue = read.get();
    }
    // A verify-only run writes no fuses: nothing for the guard to ask about.
    const bool verifyOnly = SessionSettings::boolValue(dictionary, SessionKeys::verifyOnly, false);
    QStringList usage; // how the images fit, said once the run has started
    if (!checkBeforeUpload(dictionary, catalogue.get(), usage)
        || (!verifyOnly && !fusesConfirmed(dictionary)))
        return;
    request(
            [this, dictionary = m_parts.dictionary(), tool = m_parts.toolPath(), usage](
                    const Selection &selection) {
                ChipOperations::Started run = m_operations->upload(selection, dictionary, tool);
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
    request(
            [this, dictionary = m_parts.dictionary(), tool = m_parts.toolPath()](
                    const Selection &selection) {
                return m_operations->dumpMemory(selection, dictionary, tool);
            },
            QString());
}

void SessionRuns::readFuse(const ChipOperations::FuseKind &kind)
{
    const QString memory = QString::fromLatin1(kind.memory);
    request(
            [this,
             memory,
             displayName = QString::fromLatin1(kind.displayName),
             tool = m_parts.toolPath()](const Selection &selection) {
                return m_operations->getFuse(memory, displayName, selection, tool);
            },
            memory);
}

void SessionRuns::detectPart()
{
    request([this, tool = m_parts.toolPath()](
                    const Selection
                            &selection) { return m_operations->detectPart(selection, tool); },
            QString());
}

bool SessionRuns::needsCatalogue(const QVariantMap &dictionary) const
{
    const Selection chosen = selection();
    return Catalogues::identifierAt(Catalogues::part(), chosen.partAppended, chosen.partIndex)
                   .has_value()
           && (!SessionSettings::stringValue(dictionary, SessionKeys::hexPath).isEmpty()
               || !SessionSettings::stringValue(dictionary, SessionKeys::eepromPath).isEmpty());
}

bool SessionRuns::checkBeforeUpload(const QVariantMap &dictionary,
                                    const ToolCatalogue *catalogue,
                                    QStringList &usage)
{
    const Selection chosen = selection();
    RunChecks::Board board;
    board.programmer = Catalogues::identifierAt(Catalogues::programmer(),
                                                chosen.programmerAppended,
                                                chosen.programmerIndex)
                               .value_or(QString());
    board.part = Catalogues::identifierAt(Catalogues::part(), chosen.partAppended, chosen.partIndex)
                         .value_or(QString());
    board.speed = Arguments::parseSpeed(chosen.speed);
    const RunChecks::Outcome outcome = RunChecks::beforeUpload(dictionary, board, catalogue);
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
    usage = outcome.usage;
    return true;
}

void SessionRuns::request(const RunRequest &request, const QString &fuseMemory)
{
    m_started = false;
    // While a port wait runs the main loop, a second request would start inside the first.
    if (m_parts.feedback->isWaitingForPort())
        return;
    const std::optional<SerialPort> board = m_parts.ports->selectedPort();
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
    m_handOff->beforeRun(board);
    if (!reset) {
        start(request, selection(), fuseMemory);
        return;
    }
    const std::optional<Refusal> refusal
            = m_handOff->resetIntoBootloader(*board,
                                             m_parts.ports->currentPorts(),
                                             [this, request, fuseMemory](const SerialPort &port) {
                                                 start(request,
                                                       selection().onlyPort(port.path),
                                                       fuseMemory);
                                             });
    if (refusal) {
        m_parts.dialogs->alert(refusal->message, refusal->informative);
        runsMayHaveEnded();
        emit requestReturned();
    }
}

void SessionRuns::start(const RunRequest &request,
                        const Selection &selection,
                        const QString &fuseMemory)
{
    const ChipOperations::Started run = request(selection);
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

Selection SessionRuns::selection() const
{
    Selection selection;
    selection.programmerIndex = m_parts.programmerMenu->currentIndex();
    selection.partIndex = m_parts.partMenu->currentIndex();
    selection.portIndex = m_parts.serialMenu->currentIndex();
    selection.portMenuCount = m_parts.serialMenu->count();
    selection.portPaths = m_parts.ports->table().currentPaths();
    selection.programmerAppended
            = SessionControls::appendedRows(m_parts.programmerMenu,
                                            int(Catalogues::programmer().size()));
    selection.partAppended = SessionControls::appendedRows(m_parts.partMenu,
                                                           int(Catalogues::part().size()));
    selection.speed
            = Arguments::runSpeed(SessionSettings::numberText(m_parts.dictionary(),
                                                              SessionKeys::programmerSpeed),
                                  SessionControls::presetSpeedAt(m_parts.programmerMenu,
                                                                 selection.programmerIndex));
    return selection;
}

// The fuse guard and the read of every fuse.

bool SessionRuns::fusesConfirmed(const QVariantMap &dictionary)
{
    const FuseGuard::Check check
            = FuseGuard::check(Catalogues::identifierAt(Catalogues::part(),
                                                        m_parts.partMenu->currentIndex())
                                       .value_or(QString()),
                               dictionary,
                               m_chipFuses);
    if (const std::optional<Refusal> refusal = check.refusal()) {
        m_parts.dialogs->alert(refusal->message, refusal->informative);
        return false;
    }
    if (!check.needsConfirmation())
        return true;
    return m_parts.dialogs->confirm(tr("These fuse values can lock the %1 away from its "
                                       "programmer.")
                                            .arg(check.partName),
                                    check.consequences(),
                                    tr("Write the Fuses"));
}

void SessionRuns::readAllFuses(AllFusesRead done)
{
    request(
            [this, tool = m_parts.toolPath(), done = std::move(done)](const Selection &selection) {
                ChipOperations::Started run = m_operations->readAllFuses(selection, tool);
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
        poll->deleteLater();
        poll->stop();
        const RunResult &result = run.get();
        if (!result.allFuses)
            return;
        if (!result.allFuses->bootloaderCannotRead) {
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
