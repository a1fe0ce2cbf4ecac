#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// What avrdude printed for the catalogue's listings, kept on disk so that an installation is asked
// once, not by every process that needs its catalogue. A stored copy is used only while the tool
// and every configuration file it may read are what they were when it was stored: the key names
// each with its size, modification time and file identity, and a file that is absent as absent.
namespace CatalogueCache {

// avrdude's output for "-c ?", "-p ?", "-p */d" and "-c */S", in that order.
struct Listings
{
    QByteArray programmers;
    QByteArray parts;
    QByteArray partFacts;
    QByteArray programmerDescriptions;

    bool operator==(const Listings &other) const = default;
};

// The user's cache folder for Flashkit ($XDG_CACHE_HOME/flashkit or ~/.cache/flashkit).
QString folder();
// The configuration files avrdude may read when started as this tool (it takes the first of the
// system-wide files that exists, and the user's), found without starting it.
QStringList configurationFiles(const QString &resolvedToolPath);
// What identifies the tool and its configuration now; empty when the tool is not a file here.
QByteArray key(const QString &toolPath);
// The file in folder that holds the tool's listings.
QString filePath(const QString &folder, const QString &toolPath);
// The listings stored in file under key; none when the file is absent, unreadable, damaged, of
// another format, stored under another key or past the listings' bounds.
std::optional<Listings> load(const QString &file, const QByteArray &key);
// Replaces file with the listings under key, all or nothing; false when it could not.
bool store(const QString &file, const QByteArray &key, const Listings &listings);

} // namespace CatalogueCache
