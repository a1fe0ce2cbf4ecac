#include "extraports.h"

#include "serial/devicenode.h"

#include <QFile>
#include <QSet>
#include <QSettings>

#include <algorithm>
#include <memory>
#include <string_view>

#include <glob.h>

namespace {

struct GlobDeleter
{
    void operator()(glob_t *result) const
    {
        globfree(result);
        delete result;
    }
};

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Byte order, except that runs of digits compare by value, so ports numbered past 9 stay in
// numeric order. Independent of the locale, unlike glob's own sorting.
bool naturalLess(std::string_view a, std::string_view b)
{
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t endA = i;
            std::size_t endB = j;
            while (endA < a.size() && isDigit(a[endA]))
                ++endA;
            while (endB < b.size() && isDigit(b[endB]))
                ++endB;
            std::string_view numberA = a.substr(i, endA - i);
            std::string_view numberB = b.substr(j, endB - j);
            const auto trim = [](std::string_view number) {
                const std::size_t first = number.find_first_not_of('0');
                return first == std::string_view::npos ? std::string_view() : number.substr(first);
            };
            const std::string_view valueA = trim(numberA);
            const std::string_view valueB = trim(numberB);
            if (valueA.size() != valueB.size())
                return valueA.size() < valueB.size();
            if (valueA != valueB)
                return valueA < valueB;
            if (numberA.size() != numberB.size()) // "07" and "7": fewer zeros first
                return numberA.size() < numberB.size();
            i = endA;
            j = endB;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

std::vector<std::string> globPaths(const QString &pattern)
{
    std::vector<std::string> paths;
    const QByteArray encoded = QFile::encodeName(pattern);
    std::unique_ptr<glob_t, GlobDeleter> result(new glob_t{});
    if (::glob(encoded.constData(), GLOB_NOSORT | GLOB_TILDE, nullptr, result.get()) != 0)
        return paths;
    paths.reserve(result->gl_pathc);
    for (std::size_t i = 0; i < result->gl_pathc; ++i)
        paths.emplace_back(result->gl_pathv[i]);
    std::sort(paths.begin(), paths.end(), [](const std::string &a, const std::string &b) {
        return naturalLess(a, b);
    });
    return paths;
}

} // namespace

namespace ExtraPorts {

QStringList patterns()
{
    QStringList result;
    const auto add = [&result](const QString &pattern) {
        const QString trimmed = pattern.trimmed();
        if (!trimmed.isEmpty())
            result.append(trimmed);
    };
    const QStringList stored = QSettings().value(settingsKey).toStringList();
    for (const QString &pattern : stored)
        add(pattern);
    const QStringList fromEnvironment = qEnvironmentVariable(environmentVariable)
                                                .split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString &pattern : fromEnvironment)
        add(pattern);
    return result;
}

QList<SerialPort> matching(const QStringList &patterns)
{
    QList<SerialPort> ports;
    QSet<QString> listed;
    for (const QString &pattern : patterns) {
        // A relative pattern would depend on whatever folder the program was started in.
        if (!pattern.startsWith(QLatin1Char('/')) && !pattern.startsWith(QLatin1Char('~')))
            continue;
        for (const std::string &path : globPaths(pattern)) {
            if (path.empty() || path.front() != '/' || !isCharacterDevice(path.c_str()))
                continue;
            const QString decoded = QFile::decodeName(path.c_str());
            if (listed.contains(decoded))
                continue;
            listed.insert(decoded);
            const qsizetype slash = decoded.lastIndexOf(QLatin1Char('/'));
            ports.append({decoded.mid(slash + 1), decoded});
        }
    }
    return ports;
}

} // namespace ExtraPorts
