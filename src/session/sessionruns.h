#pragma once

#include "serial/portregistry.h"
#include "tool/fuseguard.h"
#include "tool/operations.h"
#include "tool/runverdict.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class Dialogs;
class PortHandOff;
class PortRegistry;
class QCheckBox;
class QComboBox;
class RunFeedbackView;
class SessionPortMenus;
class SessionTerminal;
class ToolCatalogue;

// A session's requests to run avrdude. Each goes through the port hand-off (the terminal lets go
// of the board's port, the board is reset into its bootloader when the session asks for it) to
// the chip operations with the window's selection; a run that starts is watched by the run
// feedback, a refusal is shown, and once no run is left the terminal gets its port back.
class SessionRuns : public QObject
{
    Q_OBJECT
public:
    struct Parts
    {
        Runner *runner = nullptr;
        RunFeedbackView *feedback = nullptr;
        SessionPortMenus *ports = nullptr;
        SessionTerminal *terminal = nullptr;
        Dialogs *dialogs = nullptr;
        PortRegistry *registry = nullptr;
        QComboBox *programmerMenu = nullptr;
        QComboBox *partMenu = nullptr;
        QComboBox *serialMenu = nullptr;
        QCheckBox *resetBox = nullptr; // the 1200-baud reset before each run
        // The settings a run reads, and the tool, as they are when the run is requested.
        std::function<QVariantMap()> dictionary;
        std::function<QString()> toolPath;
    };
    // Everything in parts outlives this object.
    explicit SessionRuns(Parts parts, QObject *parent = nullptr);
    ~SessionRuns() override;

    // After the checks before the run (images, part, bootloader, fuses), which may refuse or ask.
    // Every run is described by avrdude's catalogue (how the programmer connects, what it can
    // program, the part's sizes): while that is still being read, the run goes on once it has
    // been, as requested then; Abort drops it meanwhile.
    void upload();
    void dumpMemory();
    void readFuse(const ChipOperations::FuseKind &kind);
    // Stops the runs in progress (Abort, Escape).
    void abort();
    // Reads every fuse byte and the lock of the part in one run; done gets the values on the main
    // thread once the run has ended (not when it is refused or the tool never started).
    using AllFusesRead = std::function<void(const FuseValueFolder::Readings &)>;
    void readAllFuses(AllFusesRead done);
    // A run that reads the device's signature.
    void detectPart();
    // The last request that came back (requestReturned) started a run.
    bool lastRequestStarted() const { return m_started; }

    bool isRunning() const; // a run is waiting or in progress
    ChipOperations &operations() { return *m_operations; }
    PortHandOff &handOff() { return *m_handOff; }

signals:
    // A request has come back from the chip operations, started or refused (it may have waited
    // in the "(Dynamic)" search meanwhile).
    void requestReturned();
    // A run has ended with this verdict.
    void runEnded(const RunVerdict &verdict);
    // A line for the console under a program run's command line: how an image fits the part.
    void runNote(const QString &text);

private:
    // Makes one run request with the given board.
    using RunRequest = std::function<ChipOperations::Started(const Board &)>;
    void request(const RunRequest &request, const QString &fuseMemory);
    void start(const RunRequest &request, const Board &board, const QString &fuseMemory);
    void runsMayHaveEnded();
    // The catalogue when it has been read, or nothing. When it is needed and being read, then()
    // is called once it has been (unless Abort or a later wait dropped this one) and the status
    // line says what the run waits for; when it is not needed, the run goes on without it.
    std::shared_ptr<const ToolCatalogue> catalogueOrWait(bool needed,
                                                         const QString &what,
                                                         const QString &cancelled,
                                                         std::function<void()> then);
    // Whether a run must wait for avrdude's description of the chosen programmer.
    bool needsDescription() const;
    // The window's choices as a board, described from the catalogue.
    Board board(const ToolCatalogue *catalogue) const;
    // The checks before a program run, the fuse guard's question included; false when refused or
    // not confirmed.
    bool checkBeforeUpload(const QVariantMap &dictionary,
                           const Board &board,
                           const ToolCatalogue *catalogue,
                           QStringList &usage);
    // The number of the run waiting for the catalogue, 0 when none does: a wait that Abort
    // dropped is not taken for a later one when its catalogue comes.
    quint64 m_runWaiting = 0;
    QString m_cancelledText; // what Abort says of the waiting run
    quint64 m_waits = 0;     // the waits so far

    bool m_started = false; // the last request started a run

    void watchAllFuses(const std::shared_future<RunResult> &run, const AllFusesRead &done);
    // The values the last read of every fuse found on the chip.
    FuseGuard::CurrentValues m_chipFuses;

    Parts m_parts;
    std::unique_ptr<ChipOperations> m_operations;
    std::unique_ptr<PortHandOff> m_handOff;
};
