#pragma once

#include <QString>

#include <functional>
#include <optional>

// Why the chosen port may not be used, as an alert's message and informative text.
struct PortRefusal
{
    QString message;
    QString informative;
};

// Checks before a run that this user may open the chosen serial device for reading and writing,
// without opening it (opening a port resets many boards). A device that does not exist is not
// refused here: avrdude names it in its own error.
class PortAccess
{
public:
    // 0 when the effective user may read and write the path, else an errno value.
    using AccessCheck = std::function<int(const QByteArray &path)>;

    PortAccess(); // the real check: faccessat with the effective ids
    explicit PortAccess(AccessCheck check);

    std::optional<PortRefusal> check(const QString &devicePath) const;

    static int effectiveAccess(const QByteArray &path);

private:
    AccessCheck m_check;
};
