#include "plistfile.h"

#include "model/plistcheck.h"
#include "model/regularfile.h"

#include <QDateTime>
#include <QSaveFile>

#include <plist/plist.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace {

struct PlistDeleter
{
    void operator()(void *node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

struct FreeDeleter
{
    void operator()(void *memory) const { std::free(memory); }
};

// Property-list dates count seconds from 2001-01-01 00:00:00 UTC.
constexpr qint64 plistEpochMSecs = 978307200LL * 1000;

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

QString tooLargeMessage()
{
    return QStringLiteral("The file is larger than %1 MiB, far too large for a session file.")
            .arg(PlistFile::maxFileSize / (1024 * 1024));
}

using PlistCheck::tooDeepMessage;

// --- libplist to QVariant ------------------------------------------------------------------

// libplist 2.2 keeps every integer in 64 unsigned bits and remembers only in private state
// whether a value above the signed range was written unsigned; its XML form tells.
bool isLargeUnsigned(plist_t node)
{
    PlistPtr copy(plist_copy(node));
    char *xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(static_cast<plist_t>(copy.get()), &xml, &length);
    if (!xml)
        return false;
    const bool negative = QByteArray::fromRawData(xml, static_cast<qsizetype>(length))
                                  .contains("<integer>-");
    plist_to_xml_free(xml);
    return !negative;
}

std::optional<QVariant> toVariant(plist_t node, int depth, QString *error)
{
    if (depth > PlistFile::maxNesting) {
        setError(error, tooDeepMessage());
        return std::nullopt;
    }
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return QVariant(value != 0);
    }
    case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        if (value > static_cast<uint64_t>(std::numeric_limits<qint64>::max())
            && isLargeUnsigned(node))
            return QVariant(static_cast<quint64>(value));
        return QVariant(static_cast<qint64>(value));
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return QVariant(value);
    }
    case PLIST_STRING: {
        uint64_t length = 0;
        const char *text = plist_get_string_ptr(node, &length);
        return QVariant(QString::fromUtf8(text, text ? static_cast<qsizetype>(length) : 0));
    }
    case PLIST_DATE: {
        int32_t seconds = 0;
        int32_t microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        const qint64 msecs = plistEpochMSecs + qint64(seconds) * 1000 + microseconds / 1000;
        return QVariant(QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC));
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char *bytes = plist_get_data_ptr(node, &length);
        return QVariant(QByteArray(bytes, bytes ? static_cast<qsizetype>(length) : 0));
    }
    case PLIST_ARRAY: {
        // An array read from a binary file has no index, so plist_array_get_item would walk
        // the list for every element; the iterator reads it in one pass.
        QVariantList list;
        list.reserve(plist_array_get_size(node));
        plist_array_iter rawIterator = nullptr;
        plist_array_new_iter(node, &rawIterator);
        std::unique_ptr<void, FreeDeleter> iterator(rawIterator);
        for (;;) {
            plist_t element = nullptr;
            plist_array_next_item(node, rawIterator, &element);
            if (!element)
                break;
            std::optional<QVariant> item = toVariant(element, depth + 1, error);
            if (!item)
                return std::nullopt;
            list.append(std::move(*item));
        }
        return QVariant(list);
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter rawIterator = nullptr;
        plist_dict_new_iter(node, &rawIterator);
        std::unique_ptr<void, FreeDeleter> iterator(rawIterator);
        for (;;) {
            char *rawKey = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, rawIterator, &rawKey, &value);
            std::unique_ptr<char, FreeDeleter> key(rawKey);
            if (!value)
                break;
            std::optional<QVariant> item = toVariant(value, depth + 1, error);
            if (!item)
                return std::nullopt;
            map.insert(QString::fromUtf8(key ? key.get() : ""), *item);
        }
        return QVariant(map);
    }
    case PLIST_UID: {
        uint64_t value = 0;
        plist_get_uid_val(node, &value);
        return QVariant(QVariantMap{{QStringLiteral("CF$UID"), static_cast<qint64>(value)}});
    }
    default:
        setError(error, QStringLiteral("The property list holds a value of an unknown kind."));
        return std::nullopt;
    }
}

// --- QVariant to libplist ------------------------------------------------------------------

plist_t newLargeUnsigned(quint64 value)
{
    // plist_new_uint marks every value as signed; the XML reader keeps the unsigned mark.
    const QByteArray xml = "<plist version=\"1.0\"><integer>" + QByteArray::number(value)
                           + "</integer></plist>";
    plist_t node = nullptr;
    plist_from_xml(xml.constData(), static_cast<uint32_t>(xml.size()), &node);
    return node;
}

// Characters XML 1.0 can carry. libplist writes strings and keys unescaped apart from <, > and &,
// so anything else (control characters, NUL) would make a file that no reader accepts.
bool isXmlText(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c == 0x9 || c == 0xa || c == 0xd || (c >= 0x20 && c < 0xd800)
            || (c >= 0xe000 && c <= 0xfffd))
            continue;
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        return false;
    }
    return true;
}

PlistPtr toNode(const QVariant &value, const QString &key, int depth, QString *error)
{
    const auto fail = [&](const QString &reason) {
        setError(error, QStringLiteral("The value of “%1” %2.").arg(key, reason));
        return PlistPtr();
    };
    if (depth > PlistFile::maxNesting)
        return fail(
                QStringLiteral("is nested more than %1 levels deep").arg(PlistFile::maxNesting));

    switch (value.metaType().id()) {
    case QMetaType::Bool:
        return PlistPtr(plist_new_bool(value.toBool() ? 1 : 0));
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::SChar:
    case QMetaType::Char:
        return PlistPtr(plist_new_uint(static_cast<uint64_t>(value.toLongLong())));
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::ULong:
    case QMetaType::UShort:
    case QMetaType::UChar: {
        const quint64 number = value.toULongLong();
        if (number > static_cast<quint64>(std::numeric_limits<qint64>::max()))
            return PlistPtr(newLargeUnsigned(number));
        return PlistPtr(plist_new_uint(number));
    }
    case QMetaType::Double:
    case QMetaType::Float:
        return PlistPtr(plist_new_real(value.toDouble()));
    case QMetaType::QString: {
        // XML 1.0 cannot carry control characters (libplist would write them raw, making a
        // file no reader accepts, and would cut the text at a NUL). Such a string is kept
        // whole as data holding its UTF-8; the readers of the session keys turn it back.
        const QByteArray utf8 = value.toString().toUtf8();
        if (!isXmlText(value.toString()))
            return PlistPtr(plist_new_data(utf8.constData(), static_cast<uint64_t>(utf8.size())));
        return PlistPtr(plist_new_string(utf8.constData()));
    }
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return PlistPtr(plist_new_data(bytes.constData(), static_cast<uint64_t>(bytes.size())));
    }
    case QMetaType::QDateTime: {
        const QDateTime date = value.toDateTime();
        if (!date.isValid())
            return fail(QStringLiteral("is not a valid date"));
        const qint64 msecs = date.toMSecsSinceEpoch() - plistEpochMSecs;
        const qint64 seconds = msecs / 1000;
        // The library keeps dates in 32-bit seconds from 2001: 1932-12-13 to 2069-01-19.
        if (seconds < std::numeric_limits<int32_t>::min()
            || seconds > std::numeric_limits<int32_t>::max())
            return fail(QStringLiteral("is a date outside the years 1933 to 2068"));
        return PlistPtr(plist_new_date(static_cast<int32_t>(seconds),
                                       static_cast<int32_t>((msecs % 1000) * 1000)));
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        PlistPtr array(plist_new_array());
        const QVariantList list = value.toList();
        for (const QVariant &item : list) {
            PlistPtr child = toNode(item, key, depth + 1, error);
            if (!child)
                return {};
            plist_array_append_item(array.get(), child.release());
        }
        return array;
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        PlistPtr dict(plist_new_dict());
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            if (!isXmlText(it.key()))
                return fail(QStringLiteral("holds a key with characters that an XML property "
                                           "list cannot store"));
            PlistPtr child = toNode(it.value(), key, depth + 1, error);
            if (!child)
                return {};
            plist_dict_set_item(dict.get(), it.key().toUtf8().constData(), child.release());
        }
        return dict;
    }
    default:
        return fail(QStringLiteral("is of a kind a property list cannot hold (%1)")
                            .arg(QString::fromLatin1(
                                    value.metaType().name() ? value.metaType().name() : "none")));
    }
}

// The XML text of a dictionary within the limits that its values alone cannot show: the file
// size and the references.
QByteArray xmlText(const QVariantMap &dictionary, QString *error)
{
    PlistPtr root(plist_new_dict());
    for (auto it = dictionary.cbegin(); it != dictionary.cend(); ++it) {
        if (!isXmlText(it.key())) {
            setError(error,
                     QStringLiteral("The key “%1” holds characters that an XML property list "
                                    "cannot store.")
                             .arg(it.key()));
            return {};
        }
        PlistPtr child = toNode(it.value(), it.key(), 2, error);
        if (!child)
            return {};
        plist_dict_set_item(root.get(), it.key().toUtf8().constData(), child.release());
    }
    char *xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    if (!xml) {
        setError(error, QStringLiteral("The settings could not be converted to XML."));
        return {};
    }
    QByteArray result(xml, static_cast<qsizetype>(length));
    plist_to_xml_free(xml);
    // libplist writes a carriage return raw, which every conforming reader turns into a line
    // feed; its own formatting uses line feeds only, so every CR here is inside a value.
    result.replace('\r', "&#13;");

    if (result.size() > PlistFile::maxFileSize) {
        setError(error,
                 QStringLiteral("The settings take more than %1 MiB as a session file.")
                         .arg(PlistFile::maxFileSize / (1024 * 1024)));
        return {};
    }
    // libplist writes each "&", "<" and ">" as an entity.
    if (result.count('&') > PlistFile::maxReferences) {
        setError(error, PlistCheck::tooManyReferencesMessage());
        return {};
    }
    return result;
}

} // namespace

namespace PlistFile {

std::optional<QVariantMap> read(const QString &path, QString *error)
{
    const std::optional<QByteArray> data = RegularFile::read(path,
                                                             maxFileSize,
                                                             tooLargeMessage(),
                                                             error);
    if (!data)
        return std::nullopt;
    return parse(*data, error);
}

std::optional<QVariantMap> parse(const QByteArray &data, QString *error)
{
    if (data.isEmpty()) {
        setError(error, QStringLiteral("The file is empty."));
        return std::nullopt;
    }
    if (data.size() > maxFileSize) {
        setError(error, tooLargeMessage());
        return std::nullopt;
    }
    // libplist reads XML only in the plain form the check wrote, never the file's own bytes.
    const bool binary = PlistCheck::isBinary(data);
    QByteArray canonical;
    if (binary ? !PlistCheck::checkBinary(data, error)
               : !PlistCheck::checkXml(data, error, &canonical))
        return std::nullopt;

    plist_t raw = nullptr;
    if (binary)
        plist_from_bin(data.constData(), static_cast<uint32_t>(data.size()), &raw);
    else
        plist_from_xml(canonical.constData(), static_cast<uint32_t>(canonical.size()), &raw);
    const PlistPtr root(raw);
    if (!root) {
        setError(error, QStringLiteral("The file is not a property list."));
        return std::nullopt;
    }
    // libplist's XML reader turns a top-level dictionary {"CF$UID": integer} into a UID; it is
    // the dictionary the file holds.
    if (plist_get_node_type(raw) != PLIST_DICT
        && !(!binary && plist_get_node_type(raw) == PLIST_UID)) {
        setError(error,
                 QStringLiteral("The top-level object of the property list is not a "
                                "dictionary."));
        return std::nullopt;
    }
    std::optional<QVariant> value = toVariant(raw, 1, error);
    if (!value)
        return std::nullopt;
    QVariantMap dictionary = value->toMap();
    // What is opened must be savable: shared values of a binary file, or a compact XML file,
    // can grow past the file limit once written out as XML. Within that size the saved text is
    // within every other limit too, since it holds the same values as were just read.
    QString refusal;
    if (xmlText(dictionary, &refusal).isEmpty()) {
        setError(error,
                 QStringLiteral("The file could not be saved again once opened: %1").arg(refusal));
        return std::nullopt;
    }
    return dictionary;
}

QByteArray toXml(const QVariantMap &dictionary, QString *error)
{
    QByteArray xml = xmlText(dictionary, error);
    // Never write a file that reading would refuse.
    QString refusal;
    if (!xml.isEmpty() && !PlistCheck::checkXml(xml, &refusal)) {
        setError(error, QStringLiteral("The settings could not be saved: %1").arg(refusal));
        return {};
    }
    return xml;
}

bool write(const QString &path, const QVariantMap &dictionary, QString *error)
{
    const QByteArray xml = toXml(dictionary, error);
    if (xml.isEmpty())
        return false;
    // QSaveFile writes a temporary file beside the target and renames it over the target only
    // when everything has been written, so a failure leaves the old file as it was. Unbuffered,
    // because Qt reports a buffered write cut short at the flush (disk full, file size limit) as
    // success and would then put the truncated file in place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        setError(error,
                 QStringLiteral("The file could not be created: %1.").arg(file.errorString()));
        return false;
    }
    const qint64 written = file.write(xml);
    const int reason = errno;
    if (written != xml.size() || file.size() != xml.size()) {
        setError(error,
                 QStringLiteral("The file could not be written completely (%1 of %2 bytes): %3.")
                         .arg(std::max<qint64>(written, 0))
                         .arg(xml.size())
                         .arg(written < 0 ? file.errorString()
                                          : QString::fromLocal8Bit(std::strerror(reason))));
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        setError(error, QStringLiteral("The file could not be saved: %1.").arg(file.errorString()));
        return false;
    }
    return true;
}

} // namespace PlistFile
