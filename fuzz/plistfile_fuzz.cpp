// Feeds arbitrary bytes to the session file reader. Besides crashes, hangs and leaks it checks
// the reader's promise: whatever it opens can be saved, and the saved file opens to the same
// values again (one save may turn text with control characters into data, so equality is
// checked from the first save on).
#include "model/plistfile.h"

#include <QDateTime>
#include <QVariant>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// QVariant's own equality says NaN differs from itself and lets 1 equal true.
bool same(const QVariant &a, const QVariant &b)
{
    if (a.metaType() != b.metaType())
        return false;
    switch (a.metaType().id()) {
    case QMetaType::QVariantList: {
        const QVariantList x = a.toList();
        const QVariantList y = b.toList();
        if (x.size() != y.size())
            return false;
        for (qsizetype i = 0; i < x.size(); ++i) {
            if (!same(x[i], y[i]))
                return false;
        }
        return true;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap x = a.toMap();
        const QVariantMap y = b.toMap();
        if (x.keys() != y.keys())
            return false;
        for (auto it = x.cbegin(); it != x.cend(); ++it) {
            if (!same(it.value(), y.value(it.key())))
                return false;
        }
        return true;
    }
    case QMetaType::Double: {
        const double x = a.toDouble();
        const double y = b.toDouble();
        return (std::isnan(x) && std::isnan(y)) || x == y;
    }
    default:
        return a == b;
    }
}

[[noreturn]] void fail(const char *what, const QString &detail)
{
    std::fprintf(stderr, "%s: %s\n", what, detail.toLocal8Bit().constData());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    QString error;
    const std::optional<QVariantMap> opened = PlistFile::parse(bytes, &error);
    if (!opened) {
        if (error.isEmpty())
            fail("refused without a reason", QString());
        return 0;
    }
    const QByteArray saved = PlistFile::toXml(*opened, &error);
    if (saved.isEmpty())
        fail("opened but cannot be saved", error);
    const std::optional<QVariantMap> reopened = PlistFile::parse(saved, &error);
    if (!reopened)
        fail("saved file refused", error);
    const QByteArray savedAgain = PlistFile::toXml(*reopened, &error);
    const std::optional<QVariantMap> again = PlistFile::parse(savedAgain, &error);
    if (!again || !same(QVariant(*reopened), QVariant(*again)))
        fail("second save changed the values", QString::fromUtf8(savedAgain));
    return 0;
}
