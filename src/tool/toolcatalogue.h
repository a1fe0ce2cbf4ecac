#pragma once

#include "tooldescriptions.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <future>
#include <memory>
#include <utility>

class QObject;

// What the installed avrdude knows: its programmers and parts ({identifier, description}), per
// part the signature and memory sizes from its configuration, and per programmer its description
// (how it connects, what it programs). Read from avrdude itself once per installation and kept in
// the user's cache folder until the tool or its configuration changes; never on the start-up path.
class ToolCatalogue
{
public:
    using Entry = std::pair<QString, QString>; // identifier, description

    struct Part
    {
        QString identifier;
        QString description;
        QByteArray signature; // three bytes, or empty when the configuration gives none
        qint64 flashSize = -1;
        qint64 eepromSize = -1;
        QStringList modes; // programming interfaces as avrdude names them: "ISP", "UPDI", ...
    };

    QList<Entry> programmers;
    QList<Entry> parts;
    QList<Part> partFacts;
    // What "-c */S" says of each programmer; empty for an avrdude that does not answer it.
    QList<ProgrammerDescription> programmerDescriptions;
    // Why the tool could not be read (not installed, not runnable); empty when it was.
    QString problem;

    bool isEmpty() const { return programmers.isEmpty() && parts.isEmpty(); }
    bool hasProgrammer(const QString &identifier) const;
    const Part *part(const QString &identifier) const;
    // The description of the programmer with this identifier (any of its names), or nullptr.
    const ProgrammerDescription *programmerDescription(const QString &id) const;
    // Every part whose signature this is, in the configuration's order.
    QList<const Part *> partsWithSignature(const QByteArray &signature) const;

    // What is read of the tool, far above any real avrdude (8.2 writes 120 KB for "-c */S", the
    // longest listing, 7.1 87 KB; 7.1 lists 316 parts): a listing past either bound is not taken,
    // the tool is stopped and the problem says so.
    static constexpr qsizetype maxListingBytes = 4 * 1024 * 1024;
    static constexpr qsizetype maxListingEntries = 10'000;

    // The "  id = description" lines of avrdude's "-c ?" and "-p ?" listings, avrdude 7's form
    // and avrdude 8's, whose description ends in the interfaces and lists a part's other names:
    // "  m128 = ATmega128, ATmega128L (SPM, ISP, HVPP, JTAG, JTAGmkI)" gives "ATmega128". At most
    // maxListingEntries + 1, an entry past the bound saying that the listing goes beyond it.
    static QList<Entry> parseListing(const QByteArray &text);
    // The interfaces at the end of an avrdude 8 listing's description, or none.
    static QStringList listedModes(const QString &description);
    // The description of a listing's entry without what avrdude 8 adds to it.
    static QString listedDescription(const QString &text);
    // The programming interfaces avrdude knows, as it names them in its listings.
    static const QStringList &programmingModes();
    // The per-part lines of avrdude's "-p */d" (description, signature, flash offset and size,
    // page size, EEPROM offset and size, ...), joined to the part listing by description.
    static QList<Part> parseFacts(const QByteArray &text, const QList<Entry> &parts);

    // The catalogue kept in the user's cache folder for this tool and its configuration as they
    // are now, without starting the tool; else runs it (four short runs) and keeps what it printed
    // when it could be read. Blocking, for a worker thread or batch mode.
    static ToolCatalogue read(const QString &toolPath);
    // The same with the cache in cacheFolder; none when it is empty.
    static ToolCatalogue read(const QString &toolPath, const QString &cacheFolder);
    // The catalogue of a tool, read on a worker thread on the first request and shared after.
    static std::shared_future<std::shared_ptr<const ToolCatalogue>> shared(const QString &toolPath);
    // The reading of a tool's catalogue that has begun, or an invalid future when none has: asks
    // nothing of the tool.
    static std::shared_future<std::shared_ptr<const ToolCatalogue>> ifRead(const QString &toolPath);
    // Calls done with the tool's catalogue once it has been read (the read begins now when it has
    // not yet): always in a later turn of the main loop, even when it has been read already, and
    // never once context is gone. Main thread only, context living there; nothing without an
    // application object.
    using Done = std::function<void(const std::shared_ptr<const ToolCatalogue> &)>;
    static void whenRead(const QString &toolPath, QObject *context, Done done);
};
