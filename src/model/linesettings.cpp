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
    dictionary.insert(SessionKeys::terminalBaudRate, speed.value_or(0));
    dictionary.insert(SessionKeys::terminalBits, dataBits.value_or(0));
    dictionary.insert(SessionKeys::terminalParity, parity.value_or(0));
    dictionary.insert(SessionKeys::terminalStopBits, stopBits.value_or(0));
}

QString LineSettings::summary() const
{
    const qint64 parityValue = parity.value_or(0);
    const char letter = parityValue == 1 ? 'O' : parityValue == 2 ? 'E' : 'N';
    return QString::asprintf("%lld / %lld-%c-%lld",
                             static_cast<long long>(speed.value_or(0)),
                             static_cast<long long>(dataBits.value_or(0)),
                             letter,
                             static_cast<long long>(stopBits.value_or(0)));
}
