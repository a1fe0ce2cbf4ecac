#include "plistcheck.h"

#include "model/plistfile.h"

#include <QXmlStreamReader>

#include <algorithm>
#include <vector>

namespace {

// Bounds the memory a small binary file can claim: libplist copies an object once for every
// reference to it, so a few hundred bytes of shared references could expand beyond any memory.
constexpr quint64 maxExpandedSize = 16 * 1024 * 1024;

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

using PlistCheck::tooDeepMessage;

// libplist's XML reader is lenient (a key without a value just vanishes) and frees its tree
// recursively, so only well-formed XML with the element structure of a property list and a sane
// depth reaches it. This checks the structure only; libplist reads the values.
class XmlPlistCheck
{
public:
    explicit XmlPlistCheck(const QByteArray &data)
        : m_reader(data)
    {}

    bool run(QString *error)
    {
        while (!m_reader.atEnd()) {
            switch (m_reader.readNext()) {
            case QXmlStreamReader::StartElement:
                if (!startElement())
                    return fail(error);
                break;
            case QXmlStreamReader::EndElement:
                if (!m_stack.empty() && m_stack.back().kind == Kind::Dict
                    && m_stack.back().keyPending) {
                    m_problem = QStringLiteral("a key without a value");
                    return fail(error);
                }
                if (!m_stack.empty())
                    m_stack.pop_back();
                break;
            case QXmlStreamReader::Characters:
                if (!m_stack.empty() && m_stack.back().kind != Kind::Leaf
                    && !m_reader.isWhitespace()) {
                    m_problem = QStringLiteral("text outside a value");
                    return fail(error);
                }
                break;
            default:
                break;
            }
        }
        if (m_reader.hasError()) {
            setError(error,
                     QStringLiteral("The file is not a well-formed XML property list: %1 (line "
                                    "%2).")
                             .arg(m_reader.errorString())
                             .arg(m_reader.lineNumber()));
            return false;
        }
        return true;
    }

private:
    enum class Kind { Plist, Dict, Array, Leaf };
    struct Level
    {
        Kind kind = Kind::Leaf;
        QString name;
        bool keyPending = false;
        int values = 0;
    };

    bool startElement()
    {
        const QStringView name = m_reader.name();
        Level *parent = m_stack.empty() ? nullptr : &m_stack.back();
        Kind kind = Kind::Leaf;
        if (name == u"plist") {
            kind = Kind::Plist;
        } else if (name == u"dict") {
            kind = Kind::Dict;
        } else if (name == u"array") {
            kind = Kind::Array;
        } else if (name != u"key" && name != u"string" && name != u"integer" && name != u"real"
                   && name != u"true" && name != u"false" && name != u"date" && name != u"data") {
            m_problem = QStringLiteral("an unknown element <%1>").arg(name);
            return false;
        }
        if (kind == Kind::Plist && parent) {
            m_problem = QStringLiteral("a <plist> element inside another");
            return false;
        }
        // The <plist> element itself is one level above the values.
        if (m_stack.size() > static_cast<std::size_t>(PlistFile::maxNesting)) {
            m_tooDeep = true;
            return false;
        }
        const bool isKey = name == u"key";
        if (parent) {
            switch (parent->kind) {
            case Kind::Leaf:
                m_problem = QStringLiteral("an element inside <%1>").arg(parent->name);
                return false;
            case Kind::Dict:
                if (isKey == parent->keyPending) {
                    m_problem = isKey ? QStringLiteral("a key without a value")
                                      : QStringLiteral("a value without a key");
                    return false;
                }
                parent->keyPending = isKey;
                break;
            case Kind::Plist:
                if (++parent->values > 1) {
                    m_problem = QStringLiteral("more than one top-level value");
                    return false;
                }
                [[fallthrough]];
            case Kind::Array:
                if (isKey) {
                    m_problem = QStringLiteral("a key outside a dictionary");
                    return false;
                }
                break;
            }
        }
        m_stack.push_back(Level{kind, name.toString()});
        return true;
    }

    bool fail(QString *error) const
    {
        if (m_tooDeep)
            setError(error, tooDeepMessage());
        else
            setError(error,
                     QStringLiteral("The file is not a valid property list: %1 (line %2).")
                             .arg(m_problem)
                             .arg(m_reader.lineNumber()));
        return false;
    }

    QXmlStreamReader m_reader;
    std::vector<Level> m_stack;
    QString m_problem;
    bool m_tooDeep = false;
};

// A binary property list: "bplist00", objects, an offset table and a 32-byte trailer. This walks
// the object graph from the top object without recursion, to refuse cycles, deep nesting and
// expansion bombs that would crash or exhaust libplist's recursive reader. Anything else it
// leaves to libplist.
class BinaryPlistCheck
{
public:
    explicit BinaryPlistCheck(const QByteArray &data)
        : m_data(reinterpret_cast<const unsigned char *>(data.constData()))
        , m_size(static_cast<quint64>(data.size()))
    {}

    bool run(QString *error)
    {
        if (!readTrailer()) {
            setError(error, damaged());
            return false;
        }
        return walk(error);
    }

private:
    static QString damaged() { return QStringLiteral("The binary property list is damaged."); }

    quint64 readBigEndian(quint64 offset, unsigned width) const
    {
        quint64 value = 0;
        for (unsigned i = 0; i < width; ++i)
            value = (value << 8) | m_data[offset + i];
        return value;
    }

    bool readTrailer()
    {
        constexpr quint64 headerSize = 8;
        constexpr quint64 trailerSize = 32;
        if (m_size < headerSize + trailerSize)
            return false;
        const quint64 trailer = m_size - trailerSize;
        m_offsetWidth = m_data[trailer + 6];
        m_refWidth = m_data[trailer + 7];
        m_objectCount = readBigEndian(trailer + 8, 8);
        m_topObject = readBigEndian(trailer + 16, 8);
        m_tableOffset = readBigEndian(trailer + 24, 8);
        if (m_offsetWidth < 1 || m_offsetWidth > 8 || m_refWidth < 1 || m_refWidth > 8)
            return false;
        if (m_objectCount == 0 || m_objectCount > m_size || m_topObject >= m_objectCount)
            return false;
        if (m_tableOffset < headerSize || m_tableOffset > trailer)
            return false;
        return m_objectCount <= (trailer - m_tableOffset) / m_offsetWidth;
    }

    // The children of object `index` (references), its own payload size, or false if its bytes
    // lie outside the object area.
    bool inspect(quint64 index, std::vector<quint64> &children, quint64 &payload) const
    {
        children.clear();
        payload = 0;
        const quint64 offset = readBigEndian(m_tableOffset + index * m_offsetWidth, m_offsetWidth);
        if (offset < 8 || offset >= m_tableOffset)
            return false;
        const unsigned marker = m_data[offset];
        const unsigned type = marker >> 4;
        quint64 count = marker & 0x0f;
        quint64 position = offset + 1;
        const bool counted = type == 0x4 || type == 0x5 || type == 0x6 || type == 0xa || type == 0xc
                             || type == 0xd;
        if (counted && count == 0x0f) {
            if (position >= m_tableOffset || (m_data[position] >> 4) != 0x1)
                return false;
            const unsigned width = 1u << (m_data[position] & 0x0f);
            if (width > 8 || position + 1 + width > m_tableOffset)
                return false;
            count = readBigEndian(position + 1, width);
            position += 1 + width;
        }
        if (count > m_size)
            return false;
        switch (type) {
        case 0x4: // data
        case 0x5: // ASCII string
            payload = count;
            break;
        case 0x6: // UTF-16 string
            payload = count * 2;
            break;
        case 0xa:   // array
        case 0xc:   // set
        case 0xd: { // dictionary: keys, then values
            const quint64 references = type == 0xd ? count * 2 : count;
            if (references > (m_tableOffset - position) / m_refWidth)
                return false;
            children.reserve(references);
            for (quint64 i = 0; i < references; ++i) {
                const quint64 child = readBigEndian(position + i * m_refWidth, m_refWidth);
                if (child >= m_objectCount)
                    return false;
                children.push_back(child);
            }
            break;
        }
        default:
            payload = 8;
            break;
        }
        return true;
    }

    bool walk(QString *error)
    {
        enum State : unsigned char { Unvisited, Open, Done };
        struct Frame
        {
            quint64 index;
            std::vector<quint64> children;
            std::size_t next = 0;
        };
        std::vector<State> state(m_objectCount, Unvisited);
        std::vector<quint64> cost(m_objectCount, 0); // expanded size, counted once per reference
        std::vector<Frame> stack;

        const auto open = [&](quint64 index) {
            Frame frame{index, {}, 0};
            quint64 payload = 0;
            if (!inspect(index, frame.children, payload))
                return false;
            cost[index] = 1 + payload;
            state[index] = Open;
            stack.push_back(std::move(frame));
            return true;
        };

        if (!open(m_topObject)) {
            setError(error, damaged());
            return false;
        }
        while (!stack.empty()) {
            Frame &frame = stack.back();
            if (frame.next == frame.children.size()) {
                const quint64 done = frame.index;
                state[done] = Done;
                stack.pop_back();
                if (!stack.empty()) {
                    quint64 &parentCost = cost[stack.back().index];
                    parentCost = std::min(parentCost + cost[done], maxExpandedSize + 1);
                }
                if (cost[done] > maxExpandedSize) {
                    setError(error,
                             QStringLiteral("The binary property list expands to more than %1 "
                                            "MiB of values.")
                                     .arg(maxExpandedSize / (1024 * 1024)));
                    return false;
                }
                continue;
            }
            const quint64 child = frame.children[frame.next++];
            if (state[child] == Done) {
                quint64 &parentCost = cost[frame.index];
                parentCost = std::min(parentCost + cost[child], maxExpandedSize + 1);
                continue;
            }
            if (state[child] == Open) {
                setError(error,
                         QStringLiteral("The binary property list refers to itself in a loop."));
                return false;
            }
            // The stack holds the containers enclosing the child; the <plist> level does not
            // exist in a binary file.
            if (stack.size() >= static_cast<std::size_t>(PlistFile::maxNesting)) {
                setError(error, tooDeepMessage());
                return false;
            }
            if (!open(child)) {
                setError(error, damaged());
                return false;
            }
        }
        return true;
    }

    const unsigned char *m_data = nullptr;
    quint64 m_size = 0;
    unsigned m_offsetWidth = 0;
    unsigned m_refWidth = 0;
    quint64 m_objectCount = 0;
    quint64 m_topObject = 0;
    quint64 m_tableOffset = 0;
};

} // namespace

namespace PlistCheck {

QString tooDeepMessage()
{
    return QStringLiteral("The property list is nested more than %1 levels deep.")
            .arg(PlistFile::maxNesting);
}

bool isBinary(const QByteArray &data)
{
    return data.startsWith("bplist00");
}

bool checkXml(const QByteArray &data, QString *error)
{
    return XmlPlistCheck(data).run(error);
}

bool checkBinary(const QByteArray &data, QString *error)
{
    return BinaryPlistCheck(data).run(error);
}

} // namespace PlistCheck
