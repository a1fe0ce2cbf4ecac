#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QTemporaryDir;

// The file one fuse read leaves its byte in: inside a private temporary directory of its own
// (owner-only rights), removed with the object.
class FuseValueFile
{
public:
    static std::unique_ptr<FuseValueFile> create(); // nothing when no directory can be made
    ~FuseValueFile();
    QString path() const;

    enum class Outcome { Value, Missing, Unreadable };
    struct Reading
    {
        Outcome outcome = Outcome::Missing;
        std::uint8_t value = 0;
        // The value is a serial bootloader's stand-in answer, not the chip's fuse.
        bool fromBootloader = false;
    };
    // Reads the byte from characters 9 and 10 of the first line (at most 119 characters).
    Reading read() const;
    // The same for a file at any path.
    static Reading readFile(const QString &path);

private:
    FuseValueFile() = default;
    std::unique_ptr<QTemporaryDir> m_dir;
};

// The files a read of every fuse byte leaves its values in, one per memory ("lfuse", "lock", ...),
// in a private temporary directory removed with the object.
class FuseValueFolder
{
public:
    static std::unique_ptr<FuseValueFolder> create(); // nothing when no directory can be made
    ~FuseValueFolder();
    QString pathFor(const QString &memory) const;

    struct Readings
    {
        std::vector<std::pair<QString, FuseValueFile::Reading>> values; // in the order read
        // Every value came back 0x00 through a bootloader: it cannot read fuses, and the values
        // are not the chip's.
        bool bootloaderCannotRead = false;
    };
    Readings read(const QStringList &memories) const;

private:
    FuseValueFolder() = default;
    std::unique_ptr<QTemporaryDir> m_dir;
};
