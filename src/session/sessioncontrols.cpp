#include "sessioncontrols.h"

#include "model/sessionsettings.h"
#include "platform/constants.h"
#include "platform/popup.h"
#include "serial/portdetails.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <limits>

namespace SessionControls {

void fillFromCatalogue(QComboBox *menu, std::span<const CatalogueRow> rows)
{
    menu->clear();
    for (const CatalogueRow &row : rows) {
        if (row.title == nullptr || *row.title == '\0')
            PopUp::addSeparator(menu);
        else
            menu->addItem(QString::fromLatin1(row.title));
    }
}

namespace {
constexpr int identifierRole = Qt::UserRole + 1;
constexpr int speedRole = Qt::UserRole + 2;
} // namespace

void appendRows(QComboBox *menu, const AppendedRows &rows)
{
    for (const AppendedRow &row : rows) {
        if (row.title.isEmpty()) {
            PopUp::addSeparator(menu);
            continue;
        }
        menu->addItem(row.title);
        const int index = menu->count() - 1;
        menu->setItemData(index, row.identifier, identifierRole);
        menu->setItemData(index, row.speed, speedRole);
        if (row.speed > 0)
            menu->setItemData(index,
                              QObject::tr("avrdude's programmer \u201c%1\u201d at %2 bit/s")
                                      .arg(row.identifier)
                                      .arg(row.speed),
                              Qt::ToolTipRole);
        else
            menu->setItemData(index,
                              QObject::tr("avrdude's \u201c%1\u201d").arg(row.identifier),
                              Qt::ToolTipRole);
    }
}

int presetSpeedAt(const QComboBox *menu, int index)
{
    if (index < 0 || index >= menu->count())
        return 0;
    return menu->itemData(index, speedRole).toInt();
}

AppendedRows appendedRows(const QComboBox *menu, int builtInCount)
{
    AppendedRows rows;
    for (int i = builtInCount; i < menu->count(); ++i) {
        if (PopUp::isSeparator(menu, i))
            rows.append({QString(), QString(), 0});
        else
            rows.append({menu->itemData(i, identifierRole).toString(),
                         menu->itemText(i),
                         menu->itemData(i, speedRole).toInt()});
    }
    return rows;
}

void selectTag(QComboBox *menu, std::optional<qint64> value, int divisor)
{
    if (!value) {
        menu->setCurrentIndex(-1);
        return;
    }
    const qint64 tag = *value / divisor;
    if (tag < std::numeric_limits<int>::min() || tag > std::numeric_limits<int>::max()) {
        menu->setCurrentIndex(-1);
        return;
    }
    PopUp::selectByTag(menu, int(tag));
}

void fillLineSettingMenus(QComboBox *baud, QComboBox *bits, QComboBox *parity, QComboBox *stopBits)
{
    static const int rates[] = {300,    600,    1200,   2400,   4800,    9600,    14400,
                                19200,  28800,  38400,  57600,  76800,   115200,  230400,
                                250000, 460800, 500000, 921600, 1000000, 1500000, 2000000};
    for (int rate : rates)
        PopUp::addTaggedItem(baud, QString::number(rate), rate / 100);
    for (int n = 5; n <= 8; ++n)
        PopUp::addTaggedItem(bits, QString::number(n), n);
    PopUp::addTaggedItem(parity, QObject::tr("None"), 0);
    PopUp::addTaggedItem(parity, QObject::tr("Odd"), 1);
    PopUp::addTaggedItem(parity, QObject::tr("Even"), 2);
    PopUp::addTaggedItem(stopBits, QStringLiteral("1"), 1);
    PopUp::addTaggedItem(stopBits, QStringLiteral("2"), 2);
}

LineSettings LineSettingMenus::settings() const
{
    return {qint64(PopUp::tagOfSelectedItem(baud)) * 100,
            qint64(PopUp::tagOfSelectedItem(bits)),
            qint64(PopUp::tagOfSelectedItem(parity)),
            qint64(PopUp::tagOfSelectedItem(stopBits))};
}

void LineSettingMenus::select(const LineSettings &settings) const
{
    selectTag(baud, settings.speed, 100);
    selectTag(bits, settings.dataBits);
    selectTag(parity, settings.parity);
    selectTag(stopBits, settings.stopBits);
}

void fillPortMenu(QComboBox *menu, const QStringList &names, int count, bool withDynamic)
{
    menu->clear();
    for (int i = 0; i < count && i < names.size(); ++i)
        menu->addItem(names.at(i));
    if (withDynamic)
        menu->addItem(Literals::dynamicPort);
}

void describePortEntries(QComboBox *menu,
                         const QList<SerialPort> &ports,
                         PortDetailsSource &details)
{
    for (int i = 0; i < menu->count(); ++i) {
        if (i < ports.size() && menu->itemText(i) == ports.at(i).name)
            menu->setItemData(i,
                              describePort(ports.at(i), details.details(ports.at(i).path)),
                              Qt::ToolTipRole);
        else if (i >= ports.size() && menu->itemText(i) == Literals::dynamicPort)
            menu->setItemData(i,
                              QObject::tr("Waits for a port that appears once the run has "
                                          "started, as a bootloader's does after a reset."),
                              Qt::ToolTipRole);
    }
}

void restoreFrame(QWidget *window, const QVariantMap &dictionary, const QString &key)
{
    if (!dictionary.contains(key))
        return;
    const std::optional<QRect> frame = SessionSettings::frameFromString(
            SessionSettings::stringValue(dictionary, key));
    if (!frame || frame->isEmpty())
        return;
    // A frame saved on a monitor that is no longer there would open the window out of reach.
    const QList<QScreen *> screens = QGuiApplication::screens();
    const bool onScreen = std::any_of(screens.begin(), screens.end(), [&](QScreen *screen) {
        return screen->availableGeometry().intersects(*frame);
    });
    if (onScreen)
        window->setGeometry(*frame);
}

QString frameOf(const QWidget *window)
{
    return SessionSettings::frameToString(window->geometry());
}

} // namespace SessionControls
