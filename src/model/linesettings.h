#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

// The serial line of the terminal: speed, data bits, parity (0 none, 1 odd, 2 even) and stop bits,
// as the session dictionary stores them. A value is absent when the dictionary has none that is an
// integer, or when its menu has nothing selected.
struct LineSettings
{
    std::optional<qint64> speed;
    std::optional<qint64> dataBits;
    std::optional<qint64> parity;
    std::optional<qint64> stopBits;

    static LineSettings fromDictionary(const QVariantMap &dictionary);
    // An absent value is stored as 0, as a menu without a selection has always been.
    void writeTo(QVariantMap &dictionary) const;
    // "9600 / 8-N-1"; an absent value shows as 0 (and parity as N).
    QString summary() const;

    bool operator==(const LineSettings &) const = default;
};
