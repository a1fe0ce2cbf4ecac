#pragma once

#include "platform/constants.h"
#include "serial/portregistry.h"

#include <QStringList>

// Ports that udev does not list (simulators, socat, Bluetooth links): glob patterns from the user
// default "Extra Serial Ports" and from FLASHKIT_EXTRA_PORTS (patterns separated by ':').
namespace ExtraPorts {
inline const QString &settingsKey = AppSettings::extraSerialPorts;
inline const char environmentVariable[] = "FLASHKIT_EXTRA_PORTS";

// What one pattern may cost, in the walk that matches it and in the folders watched for it: a
// pattern that would open more folders or read more names than this (such as "/*/*/*/*") is
// not used at all, and the watch names it in a warning.
inline constexpr int maxFoldersPerPattern = 64;
inline constexpr int maxNamesPerPattern = 20000;

// Settings first, then the environment; empty patterns are dropped.
QStringList patterns();
// The refusal of a pattern that exceeds its bounds, for the warning.
QString refusalOf(const QString &pattern);
// A refused pattern is not walked again for this long (it is reported as refused meanwhile), so
// a pattern over a huge tree costs one walk to its bound now and then, not one at every look.
inline constexpr int refusalHoldMilliseconds = 10000;
bool recentlyRefused(const QString &pattern);
void noteRefused(const QString &pattern);
// The patterns were edited: every one is tried afresh.
void forgetRefusals();
// Every path matching a pattern that is a character device or a link to one, with name = the
// matched path's file name (a link keeps its own name and path). Paths sort in natural order
// within a pattern ("ttyV2" before "ttyV10"), patterns keep their order, and a path matched by
// several patterns is listed once. Only absolute patterns (or ones starting with "~") are used.
// A pattern beyond the bounds above gives no ports and is added to `refused`.
QList<SerialPort> matching(const QStringList &patterns, QStringList *refused = nullptr);
// The folders that matching has opened on the calling thread so far: what a walk cost the thread
// it ran on (the main thread should show none while the port watch runs).
quint64 foldersOpenedOnThisThread();
} // namespace ExtraPorts
