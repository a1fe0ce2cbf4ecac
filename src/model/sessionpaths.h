#pragma once

#include <QString>
#include <QVariantMap>

// Where the paths of a session point: a file named on the command line or by the desktop is made
// absolute where it enters, and the image paths and dump folder inside a session are taken
// relative to the session file's folder (home for an untitled session), never to the folder the
// program happened to be started in. The dictionary keeps what the user wrote; only a run sees
// the resolved paths.
namespace SessionPaths {

// The path made absolute against the working directory, with "." and ".." folded. Empty stays
// empty.
QString absoluteFile(const QString &path);

// A leading "~" or "~user" expanded to that home folder; any other path unchanged. "~user" of no
// known user stays as it is.
QString expandHome(const QString &path);

// The folder that relative paths inside a session are taken from.
QString baseFolder(const QString &filename, bool untitled);

// The path as a run uses it: "~" expanded, a relative path taken from base. Empty stays empty.
QString resolved(const QString &path, const QString &base);

// The dictionary with "hexPath", "eepromPath" and "downloadFolder" resolved against base; every
// other entry unchanged.
QVariantMap forRun(const QVariantMap &dictionary, const QString &base);

} // namespace SessionPaths
