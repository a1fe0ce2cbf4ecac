#include "sessioncontrols.h"

#include "model/sessionsettings.h"
#include "platform/constants.h"
#include "platform/popup.h"
#include "serial/portdetails.h"
#include "tool/arguments.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIntValidator>
#include <QLineEdit>
#include <QScreen>
#include <QStandardItemModel>
#include <QWidget>

#include <algorithm>
#include <limits>
#include <vector>

namespace SessionControls {

namespace {

// The widest title of a catalogue in a font, in widths of the letter X (rounded up), as a menu
// counts its minimum contents length: measured once a run for each catalogue and font.
int widestTitleInLetters(const QFont &font, std::span<const CatalogueRow> rows)
{
    struct Measure
    {
        const CatalogueRow *rows;
        QString fontKey;
        int letters;
    };
    static std::vector<Measure> measured; // the GUI thread's only
    const QString fontKey = font.key();
    for (const Measure &measure : measured) {
        if (measure.rows == rows.data() && measure.fontKey == fontKey)
            return measure.letters;
    }
    const QFontMetrics metrics(font);
    int widest = 0;
    for (const CatalogueRow &row : rows) {
        if (row.title != nullptr && *row.title != '\0')
            widest = std::max(widest, metrics.boundingRect(QString::fromLatin1(row.title)).width());
    }
    const int letter = std::max(1, metrics.horizontalAdvance(QLatin1Char('X')));
    const int letters = (widest + letter - 1) / letter;
    measured.push_back({rows.data(), fontKey, letters});
    return letters;
}

} // namespace

void fillFromCatalogue(QComboBox *menu, std::span<const CatalogueRow> rows)
{
    menu->clear();
    // The titles between two separators go in at once: one insertion into the menu's model each,
    // rather than one for every title of every window.
    QStringList titles;
    for (const CatalogueRow &row : rows) {
        if (row.title != nullptr && *row.title != '\0') {
            titles << QString::fromLatin1(row.title);
            continue;
        }
        menu->addItems(titles);
        titles.clear();
        PopUp::addSeparator(menu);
    }
    menu->addItems(titles);
    // The menu's minimum width, which it would otherwise find by measuring every title again in
    // every window (its preferred width still does, once, at its first show). Its size policy
    // stays: changing it builds the menu's popup list at once.
    menu->setMinimumContentsLength(widestTitleInLetters(menu->font(), rows));
}

namespace {
constexpr int identifierRole = Qt::UserRole + 1;
constexpr int speedRole = Qt::UserRole + 2;
} // namespace

void appendRows(QComboBox *menu, const AppendedRows &rows)
{
    // All the rows go into the menu's model in one insertion: the menu, and a search's completer,
    // would take up each insertion of its own, thousands of them for avrdude's catalogue.
    QList<QStandardItem *> items;
    items.reserve(rows.size());
    for (const AppendedRow &row : rows) {
        auto *item = new QStandardItem(row.title);
        if (row.title.isEmpty()) {
            // As QComboBox::insertSeparator makes one.
            item->setData(QStringLiteral("separator"), Qt::AccessibleDescriptionRole);
            item->setFlags(item->flags() & ~(Qt::ItemIsSelectable | Qt::ItemIsEnabled));
            items.append(item);
            continue;
        }
        item->setData(row.identifier, identifierRole);
        item->setData(row.speed, speedRole);
        if (row.speed > 0)
            item->setToolTip(QObject::tr("avrdude's programmer \u201c%1\u201d at %2 bit/s")
                                     .arg(row.identifier)
                                     .arg(row.speed));
        else
            item->setToolTip(QObject::tr("avrdude's \u201c%1\u201d").arg(row.identifier));
        items.append(item);
    }
    // A menu's own model is a QStandardItemModel.
    auto *model = qobject_cast<QStandardItemModel *>(menu->model());
    if (!model) {
        qDeleteAll(items);
        return;
    }
    model->invisibleRootItem()->appendRows(items);
}

int presetSpeedAt(const QComboBox *menu, int index)
{
    if (index < 0 || index >= menu->count())
        return 0;
    return menu->itemData(index, speedRole).toInt();
}

Board chosenBoard(const QComboBox *programmerMenu,
                  const QComboBox *partMenu,
                  const QString &typedSpeed)
{
    Board board;
    const int programmerIndex = programmerMenu->currentIndex();
    board.programmer = Catalogues::identifierAt(Catalogues::programmer(),
                                                appendedRows(programmerMenu,
                                                             int(Catalogues::programmer().size())),
                                                programmerIndex)
                               .value_or(QString());
    board.part = Catalogues::identifierAt(Catalogues::part(),
                                          appendedRows(partMenu, int(Catalogues::part().size())),
                                          partMenu->currentIndex())
                         .value_or(QString());
    board.speed = Arguments::runSpeed(typedSpeed, presetSpeedAt(programmerMenu, programmerIndex));
    return board;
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

void followEntriesWidth(QComboBox *menu)
{
    auto *follower = new QObject(menu);
    const auto changed = [menu, follower] {
        // Before the window shows, its first show fits the menu to the entries it has then.
        if (!menu->window()->isVisible())
            return;
        menu->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        follower->deleteLater();
    };
    const QAbstractItemModel *model = menu->model();
    QObject::connect(model, &QAbstractItemModel::rowsInserted, follower, changed);
    QObject::connect(model, &QAbstractItemModel::rowsRemoved, follower, changed);
    QObject::connect(model, &QAbstractItemModel::dataChanged, follower, changed);
    QObject::connect(model, &QAbstractItemModel::modelReset, follower, changed);
}

void fillPortMenu(QComboBox *menu, const QStringList &names, int count, bool withDynamic)
{
    menu->clear();
    for (int i = 0; i < count && i < names.size(); ++i)
        menu->addItem(names.at(i));
    if (withDynamic)
        menu->addItem(Literals::dynamicPort);
}

namespace {

// Gives a port menu's entries their descriptions when the menu's list is about to show rather
// than when the menu is filled: reading what is behind every port costs the opening of a window
// system calls for tooltips that may never be seen.
class PortEntryDescriber : public QObject
{
public:
    static constexpr char name[] = "portEntryDescriber";

    explicit PortEntryDescriber(QComboBox *menu)
        : QObject(menu)
        , m_menu(menu)
    {
        setObjectName(QLatin1String(name));
        // The menu's list is built when it is first needed (asking the menu for it would build
        // it now); the list's frame is polished, and its parent told, before the list shows.
        if (!watchList())
            menu->installEventFilter(this);
    }

    void describeLater(const QList<SerialPort> &ports, PortDetailsSource &details)
    {
        m_ports = ports;
        m_details = &details;
        m_described = false;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_menu) {
            if (event->type() == QEvent::ChildPolished && watchList())
                m_menu->removeEventFilter(this);
        } else if (event->type() == QEvent::Show && !m_described) {
            describe();
        }
        return false;
    }

private:
    // Watches the menu's list once it exists; whether it does.
    bool watchList()
    {
        auto *list = m_menu->findChild<QAbstractItemView *>();
        if (list)
            list->installEventFilter(this);
        return list != nullptr;
    }

    void describe()
    {
        m_described = true;
        for (int i = 0; i < m_menu->count(); ++i) {
            if (i < m_ports.size() && m_menu->itemText(i) == m_ports.at(i).name)
                m_menu->setItemData(i,
                                    describePort(m_ports.at(i),
                                                 m_details->details(m_ports.at(i).path)),
                                    Qt::ToolTipRole);
            else if (i >= m_ports.size() && m_menu->itemText(i) == Literals::dynamicPort)
                m_menu->setItemData(i,
                                    QObject::tr("Waits for a port that appears once the run has "
                                                "started, as a bootloader's does after a reset."),
                                    Qt::ToolTipRole);
        }
    }

    QComboBox *m_menu;
    QList<SerialPort> m_ports;
    PortDetailsSource *m_details = nullptr;
    bool m_described = true;
};

} // namespace

void describePortEntries(QComboBox *menu,
                         const QList<SerialPort> &ports,
                         PortDetailsSource &details)
{
    // Not a Q_OBJECT class, so found by name.
    auto *describer = dynamic_cast<PortEntryDescriber *>(
            menu->findChild<QObject *>(QLatin1String(PortEntryDescriber::name),
                                       Qt::FindDirectChildrenOnly));
    if (!describer)
        describer = new PortEntryDescriber(menu);
    describer->describeLater(ports, details);
}

void restoreFrame(QWidget *window, const QVariantMap &dictionary, const QString &key)
{
    if (!dictionary.contains(key))
        return;
    const std::optional<QRect> frame = SessionSettings::frameFromString(
            SessionSettings::stringValue(dictionary, key));
    if (!frame || frame->isEmpty())
        return;
    // A frame saved on a monitor that is no longer there would open the window out of reach; one
    // saved on a larger screen (or at another scale) is fitted to the screen it lands on.
    QRect landing;
    qint64 landingArea = 0;
    for (const QScreen *screen : QGuiApplication::screens()) {
        const QRect shared = screen->availableGeometry().intersected(*frame);
        const qint64 area = qint64(shared.width()) * shared.height();
        if (!shared.isEmpty() && area > landingArea) {
            landing = screen->availableGeometry();
            landingArea = area;
        }
    }
    if (landingArea > 0)
        window->setGeometry(fitFrame(*frame, landing));
}

QRect fitFrame(const QRect &frame, const QRect &available)
{
    if (available.isEmpty())
        return frame;
    const QSize size = frame.size().boundedTo(available.size());
    // 64-bit sums: a stored frame may hold any int.
    const auto placed = [](int at, int length, int from, int room) {
        return int(std::clamp<qint64>(at, from, qint64(from) + room - length));
    };
    return QRect(placed(frame.x(), size.width(), available.x(), available.width()),
                 placed(frame.y(), size.height(), available.y(), available.height()),
                 size.width(),
                 size.height());
}

QString frameOf(const QWidget *window)
{
    return SessionSettings::frameToString(window->geometry());
}

} // namespace SessionControls
