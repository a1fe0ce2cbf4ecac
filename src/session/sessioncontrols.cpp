#include "sessioncontrols.h"

#include "model/sessionsettings.h"
#include "platform/constants.h"
#include "platform/popup.h"
#include "serial/portdetails.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QIntValidator>
#include <QLineEdit>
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
    // Any positive rate the line can take may be typed in (74880, 31250, ...); a typed rate that
    // is confirmed counts as a choice from the menu.
    baud->setEditable(true);
    baud->setInsertPolicy(QComboBox::NoInsert);
    baud->setValidator(new QIntValidator(1, std::numeric_limits<int>::max(), baud));
    QObject::connect(baud->lineEdit(), &QLineEdit::editingFinished, baud, [baud] {
        emit baud->activated(baud->currentIndex());
    });
    for (int n = 5; n <= 8; ++n)
        PopUp::addTaggedItem(bits, QString::number(n), n);
    PopUp::addTaggedItem(parity, QObject::tr("None"), 0);
    PopUp::addTaggedItem(parity, QObject::tr("Odd"), 1);
    PopUp::addTaggedItem(parity, QObject::tr("Even"), 2);
    PopUp::addTaggedItem(stopBits, QStringLiteral("1"), 1);
    PopUp::addTaggedItem(stopBits, QStringLiteral("2"), 2);
}

namespace {

// The speed the baud menu shows: its text, when the menu can be typed into, else its item's tag.
std::optional<qint64> shownSpeed(const QComboBox *baud)
{
    if (!baud->isEditable())
        return qint64(PopUp::tagOfSelectedItem(baud)) * 100;
    bool ok = false;
    const qint64 speed = baud->currentText().trimmed().toLongLong(&ok);
    return ok && speed > 0 ? std::optional(speed) : std::nullopt;
}

// Selects the item of the speed, or shows a speed no item has as typed text.
void showSpeed(QComboBox *baud, std::optional<qint64> speed)
{
    if (!baud->isEditable()) {
        selectTag(baud, speed, 100);
        return;
    }
    for (int i = 0; speed && i < baud->count(); ++i) {
        if (qint64(baud->itemData(i).toInt()) * 100 == *speed) {
            baud->setCurrentIndex(i);
            return;
        }
    }
    baud->setCurrentIndex(-1);
    const bool usable = speed && *speed > 0 && *speed <= std::numeric_limits<int>::max();
    baud->setEditText(usable ? QString::number(*speed) : QString());
}

} // namespace

LineSettings LineSettingMenus::settings() const
{
    return {shownSpeed(baud),
            qint64(PopUp::tagOfSelectedItem(bits)),
            qint64(PopUp::tagOfSelectedItem(parity)),
            qint64(PopUp::tagOfSelectedItem(stopBits))};
}

void LineSettingMenus::select(const LineSettings &settings) const
{
    showSpeed(baud, settings.speed);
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
