#include "toolcatalogue.h"

#include <QHash>
#include <QProcess>
#include <QRegularExpression>

#include <mutex>
#include <thread>

namespace {

// The listings take a fraction of a second; a tool that hangs must not hold the window long.
constexpr int runLimitMs = 5'000;

// The tool's text on both streams (it lists on standard error), or the problem.
QByteArray runTool(const QString &toolPath, const QStringList &arguments, QString *problem)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(toolPath, arguments);
    if (!process.waitForStarted(runLimitMs)) {
        *problem = QStringLiteral("%1 could not be started: %2")
                           .arg(toolPath, process.errorString());
        return {};
    }
    if (!process.waitForFinished(runLimitMs)) {
        process.kill();
        process.waitForFinished(1000);
        *problem = QStringLiteral("%1 did not answer within %2 s")
                           .arg(toolPath)
                           .arg(runLimitMs / 1000);
        return {};
    }
    return process.readAll();
}

qint64 number(const QString &text)
{
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok, 0);
    return ok ? value : -1;
}

} // namespace

bool ToolCatalogue::hasProgrammer(const QString &identifier) const
{
    for (const Entry &entry : programmers)
        if (entry.first == identifier)
            return true;
    return false;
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
    static const QRegularExpression line(
            QStringLiteral("^\\s+([A-Za-z0-9_.+-]+)\\s+=\\s+(.*?)\\s*$"));
    QList<Entry> entries;
    for (const QByteArray &raw : text.split('\n')) {
        const QRegularExpressionMatch match = line.match(QString::fromUtf8(raw));
        if (match.hasMatch())
            entries.append({match.captured(1), listedDescription(match.captured(2))});
    }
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
    QHash<QString, QList<QString>> byDescription;
    for (const QByteArray &raw : text.split('\n')) {
        const QRegularExpressionMatch match = line.match(QString::fromUtf8(raw));
        if (match.hasMatch())
            byDescription.insert(match.captured(1), match.captured(2).split(u','));
    }
    QList<Part> facts;
    for (const Entry &entry : parts) {
        Part part{entry.first, entry.second, {}, -1, -1, {}};
        const auto it = byDescription.constFind(entry.second);
        if (it != byDescription.cend() && it->size() >= 8) {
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
    ToolCatalogue catalogue;
    QString problem;
    catalogue.programmers = parseListing(
            runTool(toolPath, {QStringLiteral("-c"), QStringLiteral("?")}, &problem));
    if (problem.isEmpty())
        catalogue.parts = parseListing(
                runTool(toolPath, {QStringLiteral("-p"), QStringLiteral("?")}, &problem));
    if (problem.isEmpty())
        catalogue.partFacts = parseFacts(runTool(toolPath,
                                                 {QStringLiteral("-p"), QStringLiteral("*/d")},
                                                 &problem),
                                         catalogue.parts);
    if (problem.isEmpty() && catalogue.isEmpty())
        problem = QStringLiteral("%1 listed no programmers and no parts").arg(toolPath);
    catalogue.problem = problem;
    return catalogue;
}

std::shared_future<std::shared_ptr<const ToolCatalogue>> ToolCatalogue::shared(
        const QString &toolPath)
{
    using Future = std::shared_future<std::shared_ptr<const ToolCatalogue>>;
    static std::mutex mutex;
    static QHash<QString, Future> futures;
    std::lock_guard lock(mutex);
    const auto it = futures.constFind(toolPath);
    if (it != futures.cend())
        return *it;
    auto promise = std::make_shared<std::promise<std::shared_ptr<const ToolCatalogue>>>();
    Future future = promise->get_future().share();
    futures.insert(toolPath, future);
    std::thread([promise, toolPath] {
        promise->set_value(std::make_shared<const ToolCatalogue>(read(toolPath)));
    }).detach();
    return future;
}
