/*
 * Remembers, for each port entry, the title it was last given and the identity of the board behind
 * it, so that a board reappearing under another port name can be followed. Titles set during the
 * session are kept in m_titles and take precedence over the document's. Identities are written
 * straight into the document's dictionary, and into its saved dictionary as well when the chosen
 * title equals the saved one.
 */
#include "boardmemory.h"

#include "model/sessiondocument.h"
#include "model/sessionsettings.h"

const BoardMemory::Entry &BoardMemory::avrPort()
{
    // Built on first use and kept for the whole run, so callers may hold on to the reference.
    static const Entry entry{SessionKeys::avrSerialPort, SessionKeys::avrSerialPortIdentity};
    return entry;
}

const BoardMemory::Entry &BoardMemory::terminalPort()
{
    static const Entry entry{SessionKeys::terminalSerialPort,
                             SessionKeys::terminalSerialPortIdentity};
    return entry;
}

BoardMemory::BoardMemory(SessionDocument &document)
    : m_document(document)
{}

QString BoardMemory::rememberedTitle(const Entry &entry) const
{
    const auto found = m_titles.constFind(entry.titleKey);
    if (found != m_titles.constEnd())
        return *found;
    return SessionSettings::stringValue(m_document.dictionary(), entry.titleKey);
}

void BoardMemory::chosen(const Entry &entry, const QString &title, const PortDetails *details)
{
    m_titles.insert(entry.titleKey, title);
    const QString identity = details ? boardIdentity(*details) : QString();
    QList<QVariantMap *> dictionaries{&m_document.dictionary()};
    // Choosing the port the file already names changes no setting of the user's: the identity
    // goes into the saved settings too, as the window frames do.
    if (SessionSettings::stringValue(m_document.savedDictionary(), entry.titleKey) == title)
        dictionaries.append(&m_document.savedDictionary());
    // Without details, or with an empty identity, the key is removed, so that an old identity
    // cannot lead follow to another board.
    for (QVariantMap *dictionary : dictionaries) {
        if (identity.isEmpty())
            dictionary->remove(entry.identityKey);
        else
            dictionary->insert(entry.identityKey, identity);
    }
}

bool BoardMemory::remembersBoard(const Entry &entry) const
{
    return !rememberedTitle(entry).isEmpty()
           && !SessionSettings::stringValue(m_document.dictionary(), entry.identityKey).isEmpty();
}

std::optional<BoardMemory::Followed> BoardMemory::follow(const Entry &entry,
                                                         const QList<DetailedPort> &ports)
{
    const QString remembered = rememberedTitle(entry);
    if (remembered.isEmpty())
        return std::nullopt;
    const PortChoice choice = choosePort(remembered,
                                         SessionSettings::stringValue(m_document.dictionary(),
                                                                      entry.identityKey),
                                         ports);
    // A listed title is the caller's to select (or, as after a vanished port, to leave alone).
    if (choice.reason != PortChoice::Reason::Identity)
        return std::nullopt;
    // This is reached only when choosePort found the board by identity. The document and m_titles
    // both take the new title, so a later rememberedTitle returns it.
    m_document.portRenamed(entry.titleKey, remembered, choice.title);
    m_titles.insert(entry.titleKey, choice.title);
    return Followed{choice.index, choice.title, choice.renamedText(remembered)};
}
