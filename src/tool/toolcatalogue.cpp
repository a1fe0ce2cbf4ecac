#include "toolcatalogue.h"

#include "cataloguecache.h"

#include <csignal>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHash>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>

#include <mutex>
#include <optional>
#include <thread>

#include <sys/prctl.h>
#include <unistd.h>

namespace {

// The listings take a fraction of a second; a tool that hangs must not hold the window long.
constexpr int runLimitMs = 5'000;

void stop(QProcess &process)
{
    process.kill();
    process.waitForFinished(1000);
}

// The tool's text on both streams (it lists on standard error), or the problem.
QByteArray runTool(const QString &toolPath, const QStringList &arguments, QString *problem)
{
    QProcess process;
    // The listing dies with Flashkit, as a run does.
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
    });
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(toolPath, arguments);
    if (!process.waitForStarted(runLimitMs)) {
        *problem = QStringLiteral("%1 could not be started: %2")
                           .arg(toolPath, process.errorString());
        return {};
    }
    // Taken as it comes, so that no more than one pipe's worth waits in the process's buffer.
    const QDeadlineTimer deadline(runLimitMs);
    QByteArray text;
    for (;;) {
        text += process.readAll();
        if (text.size() > ToolCatalogue::maxListingBytes) {
            stop(process);
            *problem = QStringLiteral("%1 %2 wrote more than %3 MB, far more than avrdude lists")
                               .arg(toolPath, arguments.join(u' '))
                               .arg(ToolCatalogue::maxListingBytes / (1024 * 1024));
            return {};
        }
        if (process.state() == QProcess::NotRunning)
            return text;
        if (deadline.hasExpired()) {
            stop(process);
            *problem = QStringLiteral("%1 did not answer within %2 s")
                               .arg(toolPath)
                               .arg(runLimitMs / 1000);
            return {};
        }
        // False when the tool has ended (what it wrote last is read above) or its output closed
        // while it goes on: then nothing more can come but its end.
        if (!process.waitForReadyRead(int(deadline.remainingTime()))
            && process.state() != QProcess::NotRunning)
            process.waitForFinished(int(deadline.remainingTime()));
    }
}

// Calls each with every line of the text (without its end) until it returns false.
template<typename Each>
void forEachLine(const QByteArray &text, Each each)
{
    qsizetype from = 0;
    while (from < text.size()) {
        qsizetype end = text.indexOf('\n', from);
        if (end < 0)
            end = text.size();
        if (!each(QByteArrayView(text).sliced(from, end - from)))
            return;
        from = end + 1;
    }
}

// The first count comma-separated fields of the text (fewer when it has fewer).
QStringList firstFields(QStringView text, qsizetype count)
{
    QStringList fields;
    for (const QStringView field : text.tokenize(u',')) {
        if (fields.size() == count)
            break;
        fields.append(field.toString());
    }
    return fields;
}

qint64 number(const QString &text)
{
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok, 0);
    return ok ? value : -1;
}

// avrdude's listings that make a catalogue, in the order they are read.
enum class Listing { Programmers, Parts, PartFacts, ProgrammerDescriptions };

QStringList listingArguments(Listing listing)
{
    switch (listing) {
    case Listing::Programmers:
        return {QStringLiteral("-c"), QStringLiteral("?")};
    case Listing::Parts:
        return {QStringLiteral("-p"), QStringLiteral("?")};
    case Listing::PartFacts:
        return {QStringLiteral("-p"), QStringLiteral("*/d")};
    case Listing::ProgrammerDescriptions:
        break;
    }
    return {QStringLiteral("-c"), QStringLiteral("*/S")};
}

template<typename Listings>
auto &listingText(Listings &listings, Listing listing)
{
    switch (listing) {
    case Listing::Programmers:
        return listings.programmers;
    case Listing::Parts:
        return listings.parts;
    case Listing::PartFacts:
        return listings.partFacts;
    case Listing::ProgrammerDescriptions:
        break;
    }
    return listings.programmerDescriptions;
}

// The catalogue made of the listings' text as text(listing, &problem) gives it, listing by
// listing until one has a problem: the tool's or a bound passed.
template<typename Text>
ToolCatalogue fromListings(const QString &toolPath, Text text)
{
    ToolCatalogue catalogue;
    QString problem;
    const auto tooMany = [&](Listing listing, const QString &what) {
        problem = QStringLiteral("%1 %2 listed more than %3 %4, far more than avrdude has")
                          .arg(toolPath, listingArguments(listing).join(u' '))
                          .arg(ToolCatalogue::maxListingEntries)
                          .arg(what);
    };
    // One listing's entries, or none when the tool could not give them or lists past the bound.
    const auto entries = [&](Listing listing, const QString &what) {
        QList<ToolCatalogue::Entry> entries = ToolCatalogue::parseListing(text(listing, &problem));
        if (entries.size() > ToolCatalogue::maxListingEntries) {
            tooMany(listing, what);
            entries.clear();
        }
        return entries;
    };
    catalogue.programmers = entries(Listing::Programmers, QStringLiteral("programmers"));
    if (problem.isEmpty())
        catalogue.parts = entries(Listing::Parts, QStringLiteral("parts"));
    if (problem.isEmpty())
        catalogue.partFacts = ToolCatalogue::parseFacts(text(Listing::PartFacts, &problem),
                                                        catalogue.parts);
    if (problem.isEmpty()) {
        QList<ProgrammerDescription> descriptions = ToolDescriptions::parseProgrammers(
                text(Listing::ProgrammerDescriptions, &problem));
        if (descriptions.size() > ToolCatalogue::maxListingEntries)
            tooMany(Listing::ProgrammerDescriptions, QStringLiteral("programmer descriptions"));
        else if (problem.isEmpty())
            catalogue.programmerDescriptions = std::move(descriptions);
    }
    if (problem.isEmpty() && catalogue.isEmpty())
        problem = QStringLiteral("%1 listed no programmers and no parts").arg(toolPath);
    catalogue.problem = problem;
    return catalogue;
}

using Catalogue = std::shared_ptr<const ToolCatalogue>;
using Future = std::shared_future<Catalogue>;

// Takes the news that a tool's catalogue has been read to the main thread and calls the waiters
// there. A child of the application object, posted to only under the readings' mutex, and taken
// out of the readings under it when it goes.
class Herald : public QObject
{
public:
    using QObject::QObject;
    ~Herald() override;

    struct Waiter
    {
        QPointer<QObject> context;
        ToolCatalogue::Done done;
    };
    // The main thread's only.
    QHash<QString, QList<Waiter>> waiters;

    void deliver(const QString &toolPath, const Catalogue &catalogue)
    {
        const QList<Waiter> called = waiters.take(toolPath);
        for (const Waiter &waiter : called) {
            if (waiter.context)
                waiter.done(catalogue);
        }
    }
    // Any thread, under the readings' mutex.
    void post(const QString &toolPath, const Catalogue &catalogue)
    {
        QMetaObject::invokeMethod(
                this,
                [this, toolPath, catalogue] { deliver(toolPath, catalogue); },
                Qt::QueuedConnection);
    }
};

// Every tool's reading. Never torn down: a detached read may end while the program exits.
struct Readings
{
    std::mutex mutex;
    QHash<QString, Future> futures;
    Herald *herald = nullptr;
};

Readings &readings()
{
    static auto *all = new Readings;
    return *all;
}

Herald::~Herald()
{
    std::lock_guard lock(readings().mutex);
    if (readings().herald == this)
        readings().herald = nullptr;
}

} // namespace

bool ToolCatalogue::hasProgrammer(const QString &identifier) const
{
    for (const Entry &entry : programmers)
        if (entry.first == identifier)
            return true;
    return false;
}

const ProgrammerDescription *ToolCatalogue::programmerDescription(const QString &id) const
{
    return ToolDescriptions::programmer(programmerDescriptions, id);
}

const ToolCatalogue::Part *ToolCatalogue::part(const QString &identifier) const
{
    for (const Part &part : partFacts)
        if (part.identifier.compare(identifier, Qt::CaseInsensitive) == 0)
            return &part;
    return nullptr;
}

QList<const ToolCatalogue::Part *> ToolCatalogue::partsWithSignature(
        const QByteArray &signature) const
{
    QList<const Part *> found;
    if (signature.size() != 3)
        return found;
    for (const Part &part : partFacts)
        if (part.signature == signature)
            found.append(&part);
    return found;
}

QList<ToolCatalogue::Entry> ToolCatalogue::parseListing(const QByteArray &text)
{
    // The description is trimmed afterwards: a lazy match before trailing blanks would try every
    // blank of a long run again at each step.
    static const QRegularExpression line(QStringLiteral("^\\s+([A-Za-z0-9_.+-]+)\\s+=\\s+(.*)$"));
    QList<Entry> entries;
    forEachLine(text, [&](QByteArrayView raw) {
        const QRegularExpressionMatch match = line.match(QString::fromUtf8(raw));
        if (match.hasMatch())
            entries.append({match.captured(1), listedDescription(match.captured(2).trimmed())});
        return entries.size() <= maxListingEntries;
    });
    return entries;
}

QStringList ToolCatalogue::listedModes(const QString &description)
{
    // avrdude 8 ends each entry with its programming interfaces: "ATmega328P (SPM, ISP, HVPP,
    // debugWIRE)". A bracket of other words ("Atmel JTAG ICE (mkI)") is part of the description.
    static const QRegularExpression modes(QStringLiteral("\\s\\(([A-Za-z0-9, ]+)\\)$"));
    const QRegularExpressionMatch match = modes.match(description);
    if (!match.hasMatch())
        return {};
    QStringList names = match.captured(1).split(u',');
    for (QString &name : names) {
        name = name.trimmed();
        if (!programmingModes().contains(name))
            return {};
    }
    return names;
}

QString ToolCatalogue::listedDescription(const QString &text)
{
    const QStringList modes = listedModes(text);
    if (modes.isEmpty())
        return text;
    QString description = text.left(text.lastIndexOf(u'(')).trimmed();
    // With its interfaces avrdude 8 also lists a part's other names after its own: "ATmega128,
    // ATmega128L". The first is the name avrdude 7 gave alone, which sessions store.
    if (const qsizetype comma = description.indexOf(QLatin1StringView(", ")); comma > 0)
        description.truncate(comma);
    return description;
}

const QStringList &ToolCatalogue::programmingModes()
{
    static const QStringList names{QStringLiteral("SPM"),
                                   QStringLiteral("TPI"),
                                   QStringLiteral("ISP"),
                                   QStringLiteral("PDI"),
                                   QStringLiteral("UPDI"),
                                   QStringLiteral("HVSP"),
                                   QStringLiteral("HVPP"),
                                   QStringLiteral("debugWIRE"),
                                   QStringLiteral("JTAG"),
                                   QStringLiteral("JTAGmkI"),
                                   QStringLiteral("XMEGAJTAG"),
                                   QStringLiteral("AVR32JTAG"),
                                   QStringLiteral("aWire")};
    return names;
}

QList<ToolCatalogue::Part> ToolCatalogue::parseFacts(const QByteArray &text,
                                                     const QList<Entry> &parts)
{
    // 'ATmega328P' => [0x1E, 0x95, 0x0F, 0x00000000, 0x08000, 0x080, 0x000000, 0x0400, ...
    static const QRegularExpression line(QStringLiteral("^\\s*'([^']+)'\\s*=>\\s*\\[([^\\]]*)\\]"));
    // Only the listed parts' lines are kept, and of each the fields used below: the sizes and
    // signature in the first eight, the programming interfaces in the thirteenth.
    constexpr qsizetype fieldsUsed = 13;
    constexpr qsizetype sizeFields = 8;
    QSet<QString> listed;
    for (const Entry &entry : parts)
        listed.insert(entry.second);
    QHash<QString, QStringList> byDescription;
    forEachLine(text, [&](QByteArrayView raw) {
        const QRegularExpressionMatch match = line.match(QString::fromUtf8(raw));
        if (match.hasMatch() && listed.contains(match.captured(1)))
            byDescription.insert(match.captured(1), firstFields(match.capturedView(2), fieldsUsed));
        return true;
    });
    QList<Part> facts;
    for (const Entry &entry : parts) {
        Part part{entry.first, entry.second, {}, -1, -1, {}};
        const auto it = byDescription.constFind(entry.second);
        if (it != byDescription.cend() && it->size() >= sizeFields) {
            QByteArray signature;
            for (int i = 0; i < 3; ++i) {
                const qint64 byte = number(it->at(i));
                if (byte >= 0 && byte <= 0xff)
                    signature.append(char(byte));
            }
            if (signature.size() == 3)
                part.signature = signature;
            part.flashSize = number(it->at(4));
            part.eepromSize = number(it->at(7));
            // 'PM_SPM | PM_ISP | PM_HVPP | PM_debugWIRE'
            if (it->size() >= 13) {
                for (const QString &mode : it->at(12).split(u'|')) {
                    QString name = mode.trimmed();
                    name.remove(u'\'');
                    if (name.startsWith(QLatin1StringView("PM_")))
                        part.modes.append(name.mid(3));
                }
            }
        }
        facts.append(part);
    }
    return facts;
}

ToolCatalogue ToolCatalogue::read(const QString &toolPath)
{
    return read(toolPath, CatalogueCache::folder());
}

ToolCatalogue ToolCatalogue::read(const QString &toolPath, const QString &cacheFolder)
{
    // Taken before the tool runs: a tool or configuration that changes meanwhile is read afresh
    // next time.
    const QByteArray key = cacheFolder.isEmpty() ? QByteArray() : CatalogueCache::key(toolPath);
    const QString file = key.isEmpty() ? QString()
                                       : CatalogueCache::filePath(cacheFolder, toolPath);
    if (!file.isEmpty()) {
        if (const std::optional<CatalogueCache::Listings> kept = CatalogueCache::load(file, key)) {
            ToolCatalogue catalogue = fromListings(toolPath, [&](Listing listing, QString *) {
                return listingText(*kept, listing);
            });
            if (catalogue.problem.isEmpty())
                return catalogue;
        }
    }
    CatalogueCache::Listings printed;
    ToolCatalogue catalogue = fromListings(toolPath, [&](Listing listing, QString *problem) {
        QByteArray text = runTool(toolPath, listingArguments(listing), problem);
        listingText(printed, listing) = text;
        return text;
    });
    if (catalogue.problem.isEmpty() && !file.isEmpty())
        CatalogueCache::store(file, key, printed);
    return catalogue;
}

std::shared_future<std::shared_ptr<const ToolCatalogue>> ToolCatalogue::shared(
        const QString &toolPath)
{
    Readings &all = readings();
    std::lock_guard lock(all.mutex);
    const auto it = all.futures.constFind(toolPath);
    if (it != all.futures.cend())
        return *it;
    auto promise = std::make_shared<std::promise<Catalogue>>();
    Future future = promise->get_future().share();
    all.futures.insert(toolPath, future);
    std::thread([promise, toolPath] {
        const Catalogue catalogue = std::make_shared<const ToolCatalogue>(read(toolPath));
        promise->set_value(catalogue);
        Readings &all = readings();
        std::lock_guard lock(all.mutex);
        if (all.herald)
            all.herald->post(toolPath, catalogue);
    }).detach();
    return future;
}

std::shared_future<std::shared_ptr<const ToolCatalogue>> ToolCatalogue::ifRead(
        const QString &toolPath)
{
    Readings &all = readings();
    std::lock_guard lock(all.mutex);
    return all.futures.value(toolPath);
}

void ToolCatalogue::whenRead(const QString &toolPath, QObject *context, Done done)
{
    QCoreApplication *application = QCoreApplication::instance();
    if (!application || !context)
        return;
    const Future future = shared(toolPath);
    Readings &all = readings();
    std::lock_guard lock(all.mutex);
    if (!all.herald)
        all.herald = new Herald(application);
    all.herald->waiters[toolPath].append({context, std::move(done)});
    // A read that ended before the waiter was there has posted nothing for it.
    if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        all.herald->post(toolPath, future.get());
}
