#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>

// One emulated board for a test: started with a link to its pseudo-terminal in a private folder,
// ended (and waited for) when the object goes. Reads back what the board holds.
class BoardProcess
{
public:
    explicit BoardProcess(const QStringList &extraArguments = {});
    ~BoardProcess();
    BoardProcess(const BoardProcess &) = delete;
    BoardProcess &operator=(const BoardProcess &) = delete;

    bool isReady() const { return m_ready; }
    QString linkName() const { return QStringLiteral("ttyVboard"); }
    QString linkPath() const { return m_dir.filePath(linkName()); }

    // The board's memories as it last saved them (at start and before answering each
    // LEAVE_PROGMODE, so complete once an avrdude run has ended).
    QByteArray flash() const;
    QByteArray eeprom() const;
    QMap<QString, int> fuses() const;

private:
    QTemporaryDir m_dir;
    pid_t m_pid = -1;
    bool m_ready = false;
};

// Intel hex files for fixtures and for reading dumps back.
namespace IntelHex {
bool write(const QString &path, const QByteArray &data, int offset = 0);
// The image described by the file, with unwritten bytes 0xff, at least `size` long; empty when the
// file cannot be read or a record's checksum is wrong.
QByteArray read(const QString &path, int size);
} // namespace IntelHex
