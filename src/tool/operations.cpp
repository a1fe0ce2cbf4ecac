/*
 * Builds avrdude's arguments for each chip operation and hands them to the runner, with a callback
 * that runs after the tool when there is more to do. Each operation first checks what can be
 * checked without the chip and returns a Refusal naming the setting to correct; only then does
 * commonArguments (which may search for the port) run, and only then are temporary files made. The
 * after-run callbacks own the dump or fuse files through a shared holder: the first call takes the
 * files, reads or commits them and releases them, then prints the outcome and records it in the
 * RunResult.
 */
#include "operations.h"

#include "model/sessionsettings.h"
#include "platform/constants.h"
#include "tool/dumpfiles.h"
#include "tool/fusefile.h"
#include "tool/fusetable.h"
#include "tool/runchecks.h"

#include <QDir>

// By default the USB devices are listed live on each run; setUsbDevices replaces the source.
ChipOperations::ChipOperations(Runner &runner, PortRegistry &registry, PortSearchPause &pause)
    : m_runner(runner)
    , m_registry(registry)
    , m_pause(pause)
    , m_usbDevices([] { return UsbDevices::list(); })
{}

void ChipOperations::setUsbDevices(Arguments::UsbDeviceSource source)
{
    m_usbDevices = std::move(source);
}

void ChipOperations::setPortAccess(PortAccess access)
{
    m_access = std::move(access);
}

// USB programmers have no serial port to check. For the others the value after "-P" is checked; a
// trailing "-P" with no value is left to avrdude. The refusal points at the serial-port setting.
Refusable<QStringList> ChipOperations::commonArguments(const Board &board)
{
    Refusable<QStringList> head = Arguments::setupArguments(board,
                                                            m_registry,
                                                            m_pause,
                                                            m_usbDevices);
    if (!head || board.usesUsb())
        return head;
    // A port this user may not open is explained here rather than deep inside avrdude's text.
    const qsizetype port = head->indexOf(QStringLiteral("-P"));
    if (port >= 0 && port + 1 < head->size()) {
        if (const std::optional<PortRefusal> refusal = m_access.check(head->at(port + 1)))
            return Refusal{refusal->message, refusal->informative, SessionKeys::avrSerialPort};
    }
    return head;
}

ChipOperations::Started ChipOperations::upload(const Board &board,
                                               const QVariantMap &dictionary,
                                               const QString &toolPath)
{
    // The fuse and lock texts are checked first, so a bad one is refused before the port search
    // holds the user up.
    Refusable<QStringList> own = Arguments::programArguments(dictionary);
    if (!own)
        return *own.refusal();
    const Refusable<QStringList> bitClock = Arguments::bitClockArguments(board);
    if (!bitClock)
        return *bitClock.refusal();
    *own = *bitClock + *own;
    const Refusable<QStringList> head = commonArguments(board);
    if (!head)
        return *head.refusal();
    // Without a single "-U" the run still happens, but its verdict must not claim a write.
    if (!own->contains(QStringLiteral("-U"))) {
        // The callback only marks the result; the runner's verdict reads wroteNothing.
        return m_runner.request({toolPath, *head + *own, [](RunnerClient &, RunResult &result) {
                                     result.wroteNothing = true;
                                 }});
    }
    return m_runner.request({toolPath, *head + *own, {}});
}

ChipOperations::Started ChipOperations::dumpMemory(const Board &board,
                                                   const QVariantMap &dictionary,
                                                   const QString &toolPath)
{
    const QString folder = Arguments::dumpFolder(dictionary);
    // What stands at the dump names is looked at before the chip is read for seconds.
    if (const QString problem = DumpFiles::namesProblem(folder); !problem.isEmpty()) {
        return Refusal{QStringLiteral("Cannot dump into %1.").arg(folder),
                       QStringLiteral("%1. Nothing was read from the chip.").arg(problem),
                       SessionKeys::downloadFolder};
    }
    const Refusable<QStringList> head = commonArguments(board);
    if (!head)
        return *head.refusal();
    QString error;
    // The files are written in writingFolder and only take the dump names once commit succeeds in
    // the callback.
    std::unique_ptr<DumpFiles> files = DumpFiles::create(folder, &error);
    if (!files) {
        return Refusal{QStringLiteral("Cannot dump into %1.").arg(folder),
                       QStringLiteral("No file can be made in the dump folder: %1").arg(error),
                       SessionKeys::downloadFolder};
    }
    // Only "-v" applies to a dump; the other switches are for writing.
    const QStringList arguments = *head + *Arguments::switchArguments(dictionary, false)
                                  + Arguments::dumpArguments(files->writingFolder());
    // The request's callback must be copyable while unique_ptr is not; the shared holder lets
    // every copy reach the one DumpFiles.
    auto holder = std::make_shared<std::unique_ptr<DumpFiles>>(std::move(files));
    auto afterRun = [holder](RunnerClient &client, RunResult &result) {
        // A second call, from another copy, finds the holder empty and does nothing.
        if (!*holder)
            return;
        // Moved out, the files are released when the callback ends, on every path below.
        const std::unique_ptr<DumpFiles> files = std::move(*holder);
        // A tool that failed has said why; its files, whatever they hold, never replace the
        // previous dump.
        if (!result.launched || result.exitStatus != 0)
            return;
        const std::optional<DumpFiles::Failure> failure = files->commit();
        if (!failure) {
            client.print(RunnerClient::TextKind::Result,
                         QStringLiteral("\nDump saved as %1 and %2 in %3\n\n")
                                 .arg(DumpFiles::flashName,
                                      DumpFiles::eepromName,
                                      files->folder()));
            return;
        }
        // Marking the result failed keeps a successful avrdude run from being reported as a
        // successful dump.
        result.failed = true;
        // An empty keptIn means the previous dump was left as it was; otherwise part of it sits in
        // keptIn.
        if (failure->keptIn.isEmpty()) {
            client.print(RunnerClient::TextKind::Error,
                         QStringLiteral("\nThe dump failed: %1. The previous dump in %2 is "
                                        "unchanged.\n\n")
                                 .arg(failure->problem, files->folder()));
            return;
        }
        client.print(RunnerClient::TextKind::Error,
                     QStringLiteral("\nThe dump failed: %1. The previous dump could not be fully "
                                    "restored in %2; the rest of it is kept in %3.\n\n")
                             .arg(failure->problem, files->folder(), failure->keptIn));
    };
    return m_runner.request({toolPath, arguments, afterRun});
}

ChipOperations::Started ChipOperations::detectPart(const Board &board, const QString &toolPath)
{
    const Refusable<QStringList> head = commonArguments(board);
    if (!head)
        return *head.refusal();
    // Carries no bit clock switches and no callback: avrdude's own output is the report.
    return m_runner.request(
            {toolPath, *head + QStringList{QStringLiteral("-n"), QStringLiteral("-v")}, {}});
}

QString ChipOperations::fuseReport(const QString &displayName,
                                   const FuseValueFile::Reading &reading,
                                   Cut cut)
{
    // A value that was read is reported even from a cut run; only a missing or unreadable value is
    // blamed on the timeout or abort, e.g. Missing with TimedOut reads "was not read: avrdude
    // timed out".
    if (reading.outcome != FuseValueFile::Outcome::Value && cut != Cut::None) {
        return QStringLiteral("\nThe ") + displayName
               + (cut == Cut::TimedOut ? QStringLiteral(" was not read: avrdude timed out\n\n")
                                       : QStringLiteral(" was not read: the run was aborted\n\n"));
    }
    switch (reading.outcome) {
    case FuseValueFile::Outcome::Value:
        // Always two lower-case hex digits: a value of 3 shows as "0x03".
        return QStringLiteral("\nValue of ") + displayName
               + QString::asprintf(" is 0x%02x\n\n", unsigned(reading.value));
    case FuseValueFile::Outcome::Unreadable:
        return QStringLiteral("\nThe value of ") + displayName
               + QStringLiteral(
                       " could not be read: the file written by avrdude holds no byte\n\n");
    case FuseValueFile::Outcome::Missing:
        break;
    }
    // Missing, after an uncut run, means the part has no such memory.
    return QStringLiteral("\nDevice does not have a ") + displayName + QStringLiteral("\n\n");
}

ChipOperations::Started ChipOperations::getFuse(const QString &memory,
                                                const QString &displayName,
                                                const Board &board,
                                                const QString &toolPath)
{
    const Refusable<QStringList> bitClock = Arguments::bitClockArguments(board);
    if (!bitClock)
        return *bitClock.refusal();
    // The temporary file is made before commonArguments, so a refusal there releases its folder as
    // file goes out of scope.
    std::unique_ptr<FuseValueFile> file = FuseValueFile::create();
    if (!file) {
        return Refusal{QStringLiteral("Cannot read the %1.").arg(displayName),
                       QStringLiteral("No private temporary folder could be made in %1 for the "
                                      "value.")
                               .arg(QDir::tempPath()),
                       QStringLiteral("TMPDIR")};
    }
    // Refused here, the file's folder goes with `file`.
    const Refusable<QStringList> head = commonArguments(board);
    if (!head)
        return *head.refusal();

    const QStringList arguments = *head
                                  + Arguments::fuseReadArguments(memory, file->path(), *bitClock);
    // Shared by every copy of the request, so the folder is removed right after the read, however
    // long the runner keeps the request.
    auto holder = std::make_shared<std::unique_ptr<FuseValueFile>>(std::move(file));
    // The programmer is taken from the finished arguments so the callback can tell a bootloader's
    // answer from the chip's.
    const QString programmer = Arguments::optionValue(*head, QStringLiteral("-c"));
    auto afterRun = [holder, displayName, programmer](RunnerClient &client, RunResult &result) {
        if (!*holder)
            return;
        // A tool that never started has already been reported by the launch alert.
        if (!result.launched) {
            holder->reset();
            return;
        }
        const FuseValueFile::Reading reading = (*holder)->read();
        // The folder is removed straight after reading, before anything is printed.
        holder->reset();
        result.fuseReading = reading;
        // A bootloader's stand-in answer is not shown as the chip's value.
        const QString note = reading.outcome == FuseValueFile::Outcome::Value
                                     ? RunChecks::bootloaderFuseNote(programmer,
                                                                     displayName,
                                                                     reading.value)
                                     : QString();
        // A bootloader's answer is printed as an error and recorded as fromBootloader instead of
        // as the chip's value.
        if (!note.isEmpty()) {
            result.fuseReading->fromBootloader = true;
            client.print(RunnerClient::TextKind::Error, note);
            return;
        }
        // A timeout is named before an abort when both are set.
        const Cut cut = result.timedOut ? Cut::TimedOut : result.aborted ? Cut::Aborted : Cut::None;
        client.print(RunnerClient::TextKind::Result, fuseReport(displayName, reading, cut));
    };
    return m_runner.request({toolPath, arguments, afterRun});
}

QStringList ChipOperations::allFuseMemories(const QString &partId)
{
    // Memories follow the table's byte order, with "lock" last when the part has one.
    const PartFuses *part = FuseTable::byId(partId);
    if (!part)
        return {};
    QStringList memories;
    for (const FuseByte &byte : part->bytes())
        memories << FuseTable::memoryName(byte.memory);
    if (part->hasLock)
        memories << QStringLiteral("lock");
    return memories;
}

QString ChipOperations::fuseDisplayName(const QString &memory)
{
    // Unknown names come back unchanged: "efuse" becomes "Fuse Extended Byte", "eeprom" stays
    // "eeprom".
    for (const FuseKind &kind : {fuse, eFuse, hFuse, lFuse})
        if (memory == QLatin1String(kind.memory))
            return QString::fromLatin1(kind.displayName);
    if (memory == QLatin1String("lock"))
        return QStringLiteral("Lock Byte");
    return memory;
}

QString ChipOperations::allFusesReport(const FuseValueFolder::Readings &readings)
{
    // This verdict replaces every per-memory line, since none of the values is the chip's.
    if (readings.bootloaderCannotRead) {
        return QStringLiteral("\nThe bootloader answered 0x00 for every fuse and the lock byte: it "
                              "cannot read them, and these are not the chip's values. Read the "
                              "fuses with an ISP programmer.\n\n");
    }
    QString text;
    for (const auto &[memory, reading] : readings.values) {
        // The single reads' lines without their blank lines between them.
        QString line = fuseReport(fuseDisplayName(memory), reading);
        // trimmed strips fuseReport's leading and trailing newlines; with no cut given, a missing
        // value is put down to the device.
        text += line.trimmed() + u'\n';
    }
    return u'\n' + text + u'\n';
}

ChipOperations::Started ChipOperations::readAllFuses(const Board &board, const QString &toolPath)
{
    const QStringList memories = allFuseMemories(board.part);
    // An empty part is let through here so that commonArguments gives its own refusal; only a
    // named part the table lacks is refused.
    if (!board.part.isEmpty() && memories.isEmpty()) {
        return Refusal{QStringLiteral("Cannot read every fuse of this part."),
                       QStringLiteral("Flashkit does not know the fuse bytes of the %1. Read them "
                                      "one at a time on the Dump tab.")
                               .arg(board.partLabel()),
                       SessionKeys::avrDevice};
    }
    const Refusable<QStringList> bitClock = Arguments::bitClockArguments(board);
    if (!bitClock)
        return *bitClock.refusal();
    std::unique_ptr<FuseValueFolder> folder = FuseValueFolder::create();
    if (!folder) {
        return Refusal{QStringLiteral("Cannot read the fuses."),
                       QStringLiteral("No private temporary folder could be made in %1 for the "
                                      "values.")
                               .arg(QDir::tempPath()),
                       QStringLiteral("TMPDIR")};
    }
    // The programmer, part and port are checked as for every run (no part: its refusal).
    const Refusable<QStringList> head = commonArguments(board);
    if (!head)
        return *head.refusal();
    // The raw pointer stays valid after the unique_ptr moves into holder below, because moving the
    // unique_ptr does not move the folder object.
    const FuseValueFolder *files = folder.get();
    const QStringList arguments
            = *head
              + Arguments::allFusesReadArguments(memories,
                                                 *bitClock,
                                                 [files](const QString &memory) {
                                                     return files->pathFor(memory);
                                                 });
    // An Arduino bootloader answers every byte it cannot read with 0x00.
    const bool throughBootloader = board.programmer == QStringLiteral("arduino");
    auto holder = std::make_shared<std::unique_ptr<FuseValueFolder>>(std::move(folder));
    auto afterRun = [holder, memories, throughBootloader](RunnerClient &client, RunResult &result) {
        if (!*holder)
            return;
        if (!result.launched) {
            holder->reset();
            return;
        }
        FuseValueFolder::Readings readings = (*holder)->read(memories);
        holder->reset();
        if (throughBootloader) {
            // Starts false for no values, so an empty reading is never put down to the bootloader.
            // All must be read and zero: lfuse, hfuse, efuse and lock all 0x00 give true; one
            // missing value gives false.
            bool allZero = !readings.values.empty();
            for (const auto &value : readings.values)
                allZero = allZero && value.second.outcome == FuseValueFile::Outcome::Value
                          && value.second.value == 0;
            readings.bootloaderCannotRead = allZero;
        }
        // Printed before readings is moved into the result, because the report reads them.
        client.print(RunnerClient::TextKind::Result, allFusesReport(readings));
        result.allFuses = std::move(readings);
    };
    return m_runner.request({toolPath, arguments, afterRun});
}
