#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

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

private:
    FuseValueFile() = default;
    std::unique_ptr<QTemporaryDir> m_dir;
};
