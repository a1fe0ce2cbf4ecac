/*
 * Escapes the characters that could break batch mode's one-message-per-line output, and returns a
 * name without any of them untouched.
 */
#include "batchtext.h"

namespace BatchText {

namespace {

bool needsEscape(char16_t c)
{
    // The characters escaped are the C0 controls, DEL and the C1 controls, the backslash (so the
    // escapes cannot be confused with the name's own text), and U+2028 and U+2029.
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == u'\\' || c == 0x2028 || c == 0x2029;
}

} // namespace

QString printable(const QString &name)
{
    qsizetype first = 0;
    // Scanning for the first character that needs escaping lets the common case return the name
    // itself without building a copy.
    while (first < name.size() && !needsEscape(name.at(first).unicode()))
        ++first;
    if (first == name.size())
        return name;
    QString text = name.left(first);
    for (qsizetype at = first; at < name.size(); ++at) {
        const char16_t c = name.at(at).unicode();
        if (!needsEscape(c)) {
            text += QChar(c);
            continue;
        }
        switch (c) {
        case u'\n':
            text += QLatin1String("\\n");
            break;
        case u'\r':
            text += QLatin1String("\\r");
            break;
        case u'\t':
            text += QLatin1String("\\t");
            break;
        case u'\\':
            text += QLatin1String("\\\\");
            break;
        default:
            text += (c > 0xff ? QLatin1String("\\u") : QLatin1String("\\x"))
                    + QString::number(unsigned(c), 16)
                              .toUpper()
                              .rightJustified(c > 0xff ? 4 : 2, u'0');
            break;
        }
    }
    return text;
}

} // namespace BatchText
