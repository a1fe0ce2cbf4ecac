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
    // An absent value is stored as 0, as a menu without a selection has always been. A value the
    // dictionary holds in another kind that reads as the same number ("115200") is kept as it is.
    void writeTo(QVariantMap &dictionary) const;
    // "9600 / 8-N-1", with the framing the line runs with: 7 data bits, else 8; one stop bit
    // below 2, else two. An absent speed shows as 0, an absent parity as N.
    QString summary() const;

    bool operator==(const LineSettings &) const = default;
};
