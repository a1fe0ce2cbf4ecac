/*
 * Converts the terminal line settings to and from the session dictionary and formats a short
 * summary. Reading and writing both go through SessionSettings::integerValue, so writeTo compares
 * with exactly what fromDictionary would read back.
 */
#include "linesettings.h"

#include "model/sessionsettings.h"

LineSettings LineSettings::fromDictionary(const QVariantMap &dictionary)
{
    using SessionSettings::integerValue;
    return {integerValue(dictionary, SessionKeys::terminalBaudRate),
            integerValue(dictionary, SessionKeys::terminalBits),
            integerValue(dictionary, SessionKeys::terminalParity),
            integerValue(dictionary, SessionKeys::terminalStopBits)};
}

void LineSettings::writeTo(QVariantMap &dictionary) const
{
    const auto store = [&dictionary](const QString &key, const std::optional<qint64> &value) {
        const qint64 number = value.value_or(0);
        // A key is rewritten only when reading it back would give a different number, so an
        // unchanged dictionary stays untouched.
        if (SessionSettings::integerValue(dictionary, key) != number)
            dictionary.insert(key, number);
    };
    store(SessionKeys::terminalBaudRate, speed);
    store(SessionKeys::terminalBits, dataBits);
    store(SessionKeys::terminalParity, parity);
    store(SessionKeys::terminalStopBits, stopBits);
}

QString LineSettings::summary() const
{
    const qint64 parityValue = parity.value_or(0);
    // Any parity other than 1 or 2, absent included, shows as N. Speed 9600, parity 2, 7 data bits
    // and 2 stop bits give "9600 / 7-E-2".
    const char letter = parityValue == 1 ? 'O' : parityValue == 2 ? 'E' : 'N';
    // As the line is set up: other data bits than 7 run as 8, and 2 or more stop bits as 2.
    const int bits = dataBits == 7 ? 7 : 8;
    const int stops = stopBits.value_or(0) >= 2 ? 2 : 1;
    return QString::asprintf("%lld / %d-%c-%d",
                             static_cast<long long>(speed.value_or(0)),
                             bits,
                             letter,
                             stops);
}
