#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <future>
#include <memory>
#include <utility>

// What the installed avrdude knows: its programmers and parts ({identifier, description}) and,
// per part, the signature and memory sizes from its configuration. Read from avrdude itself, once
// per tool, never on the start-up path.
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
    };

    QList<Entry> programmers;
    QList<Entry> parts;
    QList<Part> partFacts;
    // Why the tool could not be read (not installed, not runnable); empty when it was.
    QString problem;

    bool isEmpty() const { return programmers.isEmpty() && parts.isEmpty(); }
    bool hasProgrammer(const QString &identifier) const;
    const Part *part(const QString &identifier) const;
    // Every part whose signature this is, in the configuration's order.
    QList<const Part *> partsWithSignature(const QByteArray &signature) const;

    // The "  id = description" lines of avrdude's "-c ?" and "-p ?" listings.
    static QList<Entry> parseListing(const QByteArray &text);
    // The per-part lines of avrdude's "-p */d" (description, signature, flash offset and size,
    // page size, EEPROM offset and size, ...), joined to the part listing by description.
    static QList<Part> parseFacts(const QByteArray &text, const QList<Entry> &parts);

    // Runs the tool (three short runs); blocking, for a worker thread or batch mode.
    static ToolCatalogue read(const QString &toolPath);
    // The catalogue of a tool, read on a worker thread on the first request and shared after.
    static std::shared_future<std::shared_ptr<const ToolCatalogue>> shared(const QString &toolPath);
};
