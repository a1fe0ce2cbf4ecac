/*
 * Builds the shared error texts for PlistFile's limits, and tells a binary property list from XML
 * by its header.
 */
#include "plistcheck.h"

#include "model/plistfile.h"

namespace PlistCheck {

QString tooDeepMessage()
{
    return QStringLiteral("The property list is nested more than %1 levels deep.")
            .arg(PlistFile::maxNesting);
}

QString tooManyObjectsMessage()
{
    return QStringLiteral("The property list holds more than %1 values (counting every use of a "
                          "shared value).")
            .arg(PlistFile::maxObjects);
}

QString tooManyElementsMessage()
{
    return QStringLiteral("An array or dictionary in the property list holds more than %1 "
                          "elements.")
            .arg(PlistFile::maxContainerElements);
}

QString tooManyBytesMessage()
{
    // Whole MiB by integer division: the 2097152-byte limit shows as 2.
    return QStringLiteral("The property list expands to more than %1 MiB of text and data.")
            .arg(PlistFile::maxExpandedBytes / (1024 * 1024));
}

QString tooManyReferencesMessage()
{
    return QStringLiteral("The XML text holds more than %1 entity or character references.")
            .arg(PlistFile::maxReferences);
}

bool isBinary(const QByteArray &data)
{
    // Any other prefix, however short, goes to the XML check in parse.
    return data.startsWith("bplist00");
}

} // namespace PlistCheck
