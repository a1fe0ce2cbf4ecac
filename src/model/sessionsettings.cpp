#include "sessionsettings.h"

#include <QMetaType>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>

#include <cmath>
#include <limits>

namespace {

// Every integer kind a property list or a caller may produce. Booleans are another kind; a real
// without a fraction and text that holds a whole number are read as the integer they spell.
bool isIntegerType(int typeId)
{
    switch (typeId) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

// A whole number written as text ("115200", " -3 "); nothing for any other text.
std::optional<qint64> integerInText(const QString &text)
{
    bool ok = false;
    const qint64 number = text.trimmed().toLongLong(&ok);
    return ok ? std::optional(number) : std::nullopt;
}

// A real without a fraction, within qint64 (a property-list editor may store 7 as <real>7</real>).
std::optional<qint64> integerInReal(double number)
{
    if (!std::isfinite(number) || std::trunc(number) != number)
        return std::nullopt;
    // 2^63 is exactly representable; everything below it converts without overflow.
    if (number < -9223372036854775808.0 || number >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<qint64>(number);
}

// The boolean words of property lists written by hand or by other tools; nothing for others.
std::optional<bool> booleanInText(const QString &text)
{
    const QString word = text.trimmed().toLower();
    static const QStringList yes{QStringLiteral("yes"),
                                 QStringLiteral("y"),
                                 QStringLiteral("true"),
                                 QStringLiteral("t"),
                                 QStringLiteral("1")};
    static const QStringList no{QStringLiteral("no"),
                                QStringLiteral("n"),
                                QStringLiteral("false"),
                                QStringLiteral("f"),
                                QStringLiteral("0")};
    if (yes.contains(word))
        return true;
    if (no.contains(word))
        return false;
    return std::nullopt;
}

std::optional<qint64> asInteger(const QVariant &value)
{
    const int typeId = value.metaType().id();
    if (typeId == QMetaType::QString)
        return integerInText(value.toString());
    if (typeId == QMetaType::Double || typeId == QMetaType::Float)
        return integerInReal(value.toDouble());
    if (!isIntegerType(typeId))
        return std::nullopt;
    if (typeId == QMetaType::ULongLong || typeId == QMetaType::ULong) {
        const qulonglong unsignedValue = value.toULongLong();
        if (unsignedValue > static_cast<qulonglong>(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return static_cast<qint64>(unsignedValue);
    }
    return value.toLongLong();
}

constexpr HexTable makeHexTable()
{
    HexTable table{};
    for (int c = '0'; c <= '9'; ++c)
        table[c] = c - '0';
    for (int c = 'a'; c <= 'f'; ++c)
        table[c] = c - 'a' + 10;
    for (int c = 'A'; c <= 'F'; ++c)
        table[c] = c - 'A' + 10;
    return table;
}

constexpr HexTable theHexTable = makeHexTable();

const QStringList &textKeys()
{
    static const QStringList keys{SessionKeys::hexPath,
                                  SessionKeys::eepromPath,
                                  SessionKeys::downloadFolder,
                                  SessionKeys::avrDevice,
                                  SessionKeys::programmer,
                                  SessionKeys::avrSerialPort,
                                  SessionKeys::fuse,
                                  SessionKeys::eFuse,
                                  SessionKeys::hFuse,
                                  SessionKeys::lFuse,
                                  SessionKeys::lock,
                                  SessionKeys::terminalSerialPort,
                                  SessionKeys::windowFrame,
                                  SessionKeys::terminalWindowFrame};
    return keys;
}

} // namespace

namespace SessionSettings {

QVariantMap defaults()
{
    // Integers are qint64 so that a dictionary read back from a file compares equal to this one.
    return {
            {SessionKeys::hexPath, QString()},
            {SessionKeys::eepromPath, QString()},
            {SessionKeys::downloadFolder, QStringLiteral("~")},
            {SessionKeys::avrDevice, QStringLiteral("ATmega328P")},
            {SessionKeys::programmer, QStringLiteral("Arduino UNO")},
            {SessionKeys::avrSerialPort, QString()},
            {SessionKeys::fuse, QString()},
            {SessionKeys::eFuse, QString()},
            {SessionKeys::hFuse, QString()},
            {SessionKeys::lFuse, QString()},
            {SessionKeys::lock, QString()},
            {SessionKeys::terminalSerialPort, QString()},
            {SessionKeys::terminalBaudRate, qint64(9600)},
            {SessionKeys::terminalBits, qint64(8)},
            {SessionKeys::terminalStopBits, qint64(1)},
            {SessionKeys::terminalParity, qint64(0)},
            {SessionKeys::terminalSendCrlf, true},
    };
}

QVariantMap overlay(const QVariantMap *fileDictionary)
{
    QVariantMap dictionary = defaults();
    if (!fileDictionary)
        return dictionary;
    dictionary.insert(*fileDictionary);
    // A session file stores text that XML cannot carry (a control character) as data holding
    // its UTF-8; the keys that hold text take it back as the text it was.
    for (const QString &key : textKeys()) {
        const auto it = dictionary.find(key);
        if (it == dictionary.end() || it->metaType().id() != QMetaType::QByteArray)
            continue;
        const QByteArray bytes = it->toByteArray();
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(bytes);
        if (!decoder.hasError())
            *it = text;
    }
    return dictionary;
}

QString stringValue(const QVariantMap &dictionary, const QString &key, const QString &fallback)
{
    const auto it = dictionary.constFind(key);
    if (it == dictionary.constEnd() || it->metaType().id() != QMetaType::QString)
        return fallback;
    return it->toString();
}

std::optional<qint64> integerValue(const QVariantMap &dictionary, const QString &key)
{
    const auto it = dictionary.constFind(key);
    if (it == dictionary.constEnd())
        return std::nullopt;
    return asInteger(*it);
}

QString numberText(const QVariantMap &dictionary, const QString &key, const QString &fallback)
{
    const auto it = dictionary.constFind(key);
    if (it == dictionary.constEnd())
        return fallback;
    if (it->metaType().id() == QMetaType::QString)
        return it->toString();
    if (const std::optional<qint64> number = asInteger(*it))
        return QString::number(*number);
    return fallback;
}

bool boolValue(const QVariantMap &dictionary, const QString &key, bool fallback)
{
    const auto it = dictionary.constFind(key);
    if (it == dictionary.constEnd())
        return fallback;
    if (it->metaType().id() == QMetaType::Bool)
        return it->toBool();
    if (it->metaType().id() == QMetaType::QString)
        return booleanInText(it->toString()).value_or(fallback);
    if (it->metaType().id() == QMetaType::Double || it->metaType().id() == QMetaType::Float)
        return it->toDouble() != 0.0;
    // An integer where a boolean belongs reads as the number's truth, as a plist number would.
    if (const std::optional<qint64> number = asInteger(*it))
        return *number != 0;
    if (isIntegerType(it->metaType().id()))
        return true; // an unsigned value too large for qint64 is still non-zero
    return fallback;
}

QString frameToString(const QRect &frame)
{
    return QStringLiteral("%1 %2 %3 %4")
            .arg(frame.x())
            .arg(frame.y())
            .arg(frame.width())
            .arg(frame.height());
}

std::optional<QRect> frameFromString(const QString &text)
{
    const QStringList parts = text.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() != 4)
        return std::nullopt;
    int values[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        values[i] = parts.at(i).toInt(&ok);
        if (!ok)
            return std::nullopt;
    }
    // A frame without area cannot be shown; the sum must not overflow QRect's right/bottom edges.
    if (values[2] <= 0 || values[3] <= 0)
        return std::nullopt;
    constexpr qint64 limit = std::numeric_limits<int>::max();
    if (qint64(values[0]) + values[2] > limit || qint64(values[1]) + values[3] > limit)
        return std::nullopt;
    return QRect(values[0], values[1], values[2], values[3]);
}

std::optional<qint64> integerOrHexValue(const QVariantMap &dictionary, const QString &key)
{
    const auto it = dictionary.constFind(key);
    if (it == dictionary.constEnd())
        return std::nullopt;
    if (it->metaType().id() == QMetaType::QString) {
        const QString text = it->toString().trimmed();
        static const QRegularExpression hex(QStringLiteral("^0[xX]([0-9A-Fa-f]+)$"));
        if (const QRegularExpressionMatch match = hex.match(text); match.hasMatch()) {
            bool ok = false;
            const qint64 number = match.captured(1).toLongLong(&ok, 16);
            return ok ? std::optional(number) : std::nullopt;
        }
    }
    return integerValue(dictionary, key);
}

} // namespace SessionSettings

const HexTable &hexTable()
{
    return theHexTable;
}
