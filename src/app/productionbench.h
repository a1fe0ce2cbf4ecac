#pragma once

#include "app/productionimage.h"
#include "app/productionlog.h"
#include "app/productionplan.h"
#include "platform/refusal.h"
#include "serial/portmonitor.h"
#include "tool/arguments.h"
#include "tool/portsearch.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class PortDetailsSource;

// One board of the bench, as the window and batch mode show it.
struct ProductionBoard
{
    enum class State { Running, Passed, Failed };
    int number = 0; // 1, 2, ... in the order the boards appeared
    QString port;   // the port's name
    QString path;   // the device path avrdude opens
    State state = State::Running;
    ProductionRecord record;
};

// The production bench: armed with a session's settings, it programs every board whose port then
// appears (and matches the session's port rule) with the session's images and fuses, verified,
// each board in a run of its own so that boards plugged together are programmed together. Each
// board may get a serial number, taken from the session file before its run starts. Every board
// ends as a line of the log. A board whose port vanishes during its run has failed, whatever the
// run says. Main thread.
class ProductionBench : public QObject
{
    Q_OBJECT

public:
    // The monitor is started if it is not running; ports present when the bench is armed are
    // never programmed.
    ProductionBench(PortMonitor &monitor,
                    PortRegistry &registry,
                    PortDetailsSource &details,
                    QObject *parent = nullptr);
    ~ProductionBench() override;

    // Asks the user to go ahead despite a warning (the text, the accepting button's title); true
    // to go ahead.
    using Confirm = std::function<bool(const Refusal &text, const QString &accept)>;

    // Checks the session (a saved file, something to program, the checks before a program run,
    // the serial number plan, a log that can be written) and arms the bench, or the refusal. A
    // warning that the session window would ask about is asked once here, through confirm; without
    // one (batch mode) it refuses, and dangerous fuse values need the session file's
    // confirmation. A refusal with an empty message: the user declined. stopRequested is asked
    // while the session's images are read and checked: once it says true, the bench refuses to
    // arm as soon as it can.
    std::optional<Refusal> start(const QString &sessionFile,
                                 const QVariantMap &runDictionary,
                                 const QString &toolPath,
                                 const Confirm &confirm = {},
                                 const MemoryImage::StopRequested &stopRequested = {});
    // No new board is started; stopped() follows once the runs in progress have ended.
    void stop();

    bool isArmed() const { return m_armed; }
    int runningBoards() const { return int(m_active.size()); }
    int passed() const { return m_passed; }
    int failed() const { return m_failed; }
    QString logPath() const { return m_logPath; }
    const ProductionPlan &plan() const { return m_plan; }

signals:
    void boardStarted(const ProductionBoard &board);
    void boardFinished(const ProductionBoard &board);
    // The session file now holds this next serial number (the window keeps its document in step).
    void serialNumberStored(qint64 next);
    // Something beyond one board went wrong: the log could not be written, or no serial number
    // could be taken (the bench then stops).
    void problem(const QString &text);
    // Disarmed and no run left.
    void stopped();

private:
    struct Active;
    class BoardClient;

    void portsChanged(const PortChange &change);
    void startBoard(const SerialPort &port);
    void finishBoard(int number);
    void endBoard(ProductionBoard board);
    void checkStopped();

    PortMonitor &m_monitor;
    PortRegistry &m_registry;
    PortDetailsSource &m_details;
    SleepingPause m_pause;
    QMetaObject::Connection m_connection;

    bool m_armed = false;
    QString m_sessionFile;
    QString m_logPath;
    QString m_toolPath;
    QVariantMap m_dictionary;
    Board m_board;
    ProductionPlan m_plan;
    // The session's image of the memory that takes the serial number (maybe empty).
    MemoryImage m_serialBase;

    int m_boards = 0;
    int m_passed = 0;
    int m_failed = 0;
    std::map<int, std::unique_ptr<Active>> m_active;
    // Ports that appeared again while their previous board was still running.
    QStringList m_waiting;
};
