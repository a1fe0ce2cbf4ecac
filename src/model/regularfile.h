#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Reading a file that must be a regular file. Opening a serial device can reset the board behind
// it and opening a FIFO can block, so the kind of file is checked before it is opened, and again
// on the descriptor in case the path was swapped in between.
namespace RegularFile {

// The whole file, or nothing with the reason in *error (missing, not a regular file, unreadable,
// or larger than `limit` bytes, which gives `tooLargeMessage`). At most `limit` + 1 bytes are
// read, so that a file that grows while it is read is still refused.
std::optional<QByteArray> read(const QString &path,
                               qint64 limit,
                               const QString &tooLargeMessage,
                               QString *error = nullptr);

} // namespace RegularFile
