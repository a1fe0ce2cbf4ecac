#pragma once

#include "serial/portaccess.h"
#include "tool/arguments.h"
#include "tool/fusefile.h"
#include "tool/runner.h"

#include <QString>
#include <QVariantMap>

#include <future>
#include <optional>

class PortRegistry;
class PortSearchPause;

// The operations on the chip, shared by the session window's buttons and batch mode: assemble the
// arguments, then make the run request. Main thread (or batch mode's only thread); each returns the
// run's future, or the refusal for the caller to show.
class ChipOperations
{
public:
    ChipOperations(Runner &runner, PortRegistry &registry, PortSearchPause &pause);
    // The check that the chosen port may be opened before a run (the real one unless replaced).
    void setPortAccess(PortAccess access);
    const PortAccess &portAccess() const { return m_access; }
    // Where the plugged USB devices are read from for a USB programmer's run (sysfs unless
    // replaced).
    void setUsbDevices(Arguments::UsbDeviceSource source);

    using Started = Refusable<std::shared_future<RunResult>>;

    Started upload(const Board &board, const QVariantMap &dictionary, const QString &toolPath);
    Started dumpMemory(const Board &board, const QVariantMap &dictionary, const QString &toolPath);
    Started getFuse(const QString &memory,
                    const QString &displayName,
                    const Board &board,
                    const QString &toolPath);

    // One run that reads every fuse byte of the part and its lock byte, as the fuse table knows
    // them; refused for a part the table does not hold.
    Started readAllFuses(const Board &board, const QString &toolPath);
    // The memories that run reads for the part avrdude knows as partId; empty when unknown.
    static QStringList allFuseMemories(const QString &partId);
    // The console text that reports such a run.
    static QString allFusesReport(const FuseValueFolder::Readings &readings);
    // Display names of memories, as the single reads name them ("Fuse Low Byte"; "Lock Byte").
    static QString fuseDisplayName(const QString &memory);
    // Reads the device's signature and nothing else ("-n -v" with no memory operation): avrdude
    // prints it (avrdude 8 only when verbose), and ends with a mismatch error when it is not the
    // chosen part's.
    Started detectPart(const Board &board, const QString &toolPath);

    struct FuseKind
    {
        const char *memory;
        const char *displayName;
    };
    static constexpr FuseKind fuse{"fuse", "Fuse"};
    static constexpr FuseKind eFuse{"efuse", "Fuse Extended Byte"};
    static constexpr FuseKind hFuse{"hfuse", "Fuse High Byte"};
    static constexpr FuseKind lFuse{"lfuse", "Fuse Low Byte"};

    // How the run of a fuse read was cut short, if it was.
    enum class Cut { None, TimedOut, Aborted };
    // The console line that reports one fuse read. A run that was cut short and left no value
    // says so, rather than blaming the device.
    static QString fuseReport(const QString &displayName,
                              const FuseValueFile::Reading &reading,
                              Cut cut = Cut::None);

private:
    Refusable<QStringList> commonArguments(const Board &board);

    Runner &m_runner;
    PortRegistry &m_registry;
    PortSearchPause &m_pause;
    PortAccess m_access;
    Arguments::UsbDeviceSource m_usbDevices;
};
