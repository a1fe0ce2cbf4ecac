#include "model/plistcheck.h"

#include "model/plistfile.h"

#include <QXmlStreamReader>

#include <algorithm>
#include <vector>

namespace {

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

using PlistCheck::tooDeepMessage;
using PlistCheck::tooManyBytesMessage;
using PlistCheck::tooManyElementsMessage;
using PlistCheck::tooManyObjectsMessage;

// libplist's XML reader is lenient (a key without a value just vanishes), skips a DOCTYPE's
// internal subset by searching for the first "]>" and honours quotes inside "<?...?>", so it can
// read a file differently from a conforming reader. This reads the file with a conforming
// reader, checks the element structure and the cost, and writes what it read as plain XML for
// libplist; libplist reads the values from that.
class XmlPlistCheck
{
public:
    XmlPlistCheck(const QByteArray &data, QByteArray *canonical)
        : m_reader(data)
        , m_out(canonical)
    {}

    bool run(QString *error)
    {
        if (m_out) {
            m_out->clear();
            m_out->reserve(1024);
            m_out->append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
        }
        while (!m_reader.atEnd()) {
            switch (m_reader.readNext()) {
            case QXmlStreamReader::DTD:
                // A session file names the public DTD at most; an internal subset could declare
                // entities, and libplist would skip it differently.
                if (m_reader.text().contains(u'[')) {
                    m_problem = QStringLiteral("a DTD with an internal subset");
                    return fail(error);
                }
                break;
            case QXmlStreamReader::EntityReference:
                m_problem = QStringLiteral("an undeclared entity “&%1;”").arg(m_reader.name());
                return fail(error);
            case QXmlStreamReader::StartElement:
                if (!startElement())
                    return fail(error);
                break;
            case QXmlStreamReader::EndElement:
                if (!endElement())
                    return fail(error);
                break;
            case QXmlStreamReader::Characters:
                if (!m_stack.empty() && m_stack.back().kind == Kind::Leaf) {
                    m_text.append(m_reader.text());
                    if (m_text.size() > PlistFile::maxExpandedBytes) {
                        m_problem = QStringLiteral("a value longer than the file limit");
                        return fail(error);
                    }
                } else if (!m_reader.isWhitespace()) {
                    m_problem = QStringLiteral("text outside a value");
                    return fail(error);
                }
                break;
            default: // comments and processing instructions carry nothing and are dropped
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
        qint64 values = 0;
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
            m_limit = PlistCheck::tooDeepMessage();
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
                if (parent->values >= 1) {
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
            if (!isKey && ++parent->values > PlistFile::maxContainerElements) {
                m_limit = PlistCheck::tooManyElementsMessage();
                return false;
            }
        }
        // Keys count as values, as they do in a binary file: each costs a node in libplist.
        if (kind != Kind::Plist && ++m_objects > PlistFile::maxObjects) {
            m_limit = PlistCheck::tooManyObjectsMessage();
            return false;
        }
        m_stack.push_back(Level{kind, name.toString()});
        m_text.clear();
        if (kind == Kind::Plist)
            write("<plist version=\"1.0\">\n");
        else if (kind != Kind::Leaf)
            write('<' + m_stack.back().name.toLatin1() + ">\n");
        return true;
    }

    bool endElement()
    {
        if (m_stack.empty())
            return true; // the reader itself reports a stray end tag
        const Level &level = m_stack.back();
        if (level.kind == Kind::Dict && level.keyPending) {
            m_problem = QStringLiteral("a key without a value");
            return false;
        }
        if (level.kind == Kind::Plist && level.values == 0) {
            m_problem = QStringLiteral("a <plist> element without a value");
            return false;
        }
        if (level.kind == Kind::Leaf) {
            const QByteArray tag = level.name.toLatin1();
            // libplist 2.2 refuses "<key/>", so only the booleans are written empty.
            if (tag == "true" || tag == "false") {
                write('<' + tag + "/>\n");
            } else {
                m_bytes += m_text.size();
                if (m_bytes > PlistFile::maxExpandedBytes) {
                    m_limit = PlistCheck::tooManyBytesMessage();
                    return false;
                }
                write('<' + tag + '>' + escaped(m_text) + "</" + tag + ">\n");
            }
        } else {
            write("</" + level.name.toLatin1() + ">\n");
        }
        m_stack.pop_back();
        return true;
    }

    // libplist takes text between tags byte for byte, except that it resolves entities, with a
    // copy of the rest of the text for each one (so 500,000 of them take many seconds). Text
    // holding "&" or "<" goes into CDATA sections, which it takes as they stand.
    static QByteArray escaped(const QString &text)
    {
        QByteArray utf8 = text.toUtf8();
        if (!utf8.contains('&') && !utf8.contains('<'))
            return utf8;
        return "<![CDATA[" + utf8.replace("]]>", "]]]]><![CDATA[>") + "]]>";
    }

    void write(const QByteArray &bytes)
    {
        if (m_out)
            m_out->append(bytes);
    }

    bool fail(QString *error) const
    {
        if (!m_limit.isEmpty())
            setError(error, m_limit);
        else
            setError(error,
                     QStringLiteral("The file is not a valid property list: %1 (line %2).")
                             .arg(m_problem)
                             .arg(m_reader.lineNumber()));
        return false;
    }

    QXmlStreamReader m_reader;
    QByteArray *m_out = nullptr;
    std::vector<Level> m_stack;
    QString m_text;
    qint64 m_objects = 0;
    qint64 m_bytes = 0;
    QString m_problem;
    QString m_limit;
};

} // namespace

namespace PlistCheck {

bool checkXml(const QByteArray &data, QString *error, QByteArray *canonical)
{
    // Counted in the raw text, CDATA and comments included: cheap, and a session file holds a
    // handful.
    if (data.count('&') > PlistFile::maxReferences) {
        setError(error, tooManyReferencesMessage());
        return false;
    }
    return XmlPlistCheck(data, canonical).run(error);
}

} // namespace PlistCheck
