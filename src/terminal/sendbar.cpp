/*
 * Builds the data sent to the port from a text field, an ending menu and a hex switch. sendLine
 * turns the field into bytes (UTF-8, or hex pairs read by parseHex), appends the ending, records
 * the text in a history and emits send with the bytes and the text to echo. Up and Down in the
 * field, caught by an event filter, walk that history and keep what was being typed as a draft. A
 * parse error colors the field and sets its tool tip until the text is edited or the hex switch is
 * toggled.
 */
#include "sendbar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

namespace {

// This is the menu's item order: ending() maps the current index back through it, and setEnding
// takes the enum's value as the index, so the enum and this table must keep the same order.
constexpr SendBar::Ending endings[] = {SendBar::Ending::None,
                                       SendBar::Ending::Cr,
                                       SendBar::Ending::Lf,
                                       SendBar::Ending::CrLf};

int hexDigit(QChar c)
{
    // Returns -1 for anything but 0-9, a-f and A-F.
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

} // namespace

SendBar::SendBar(QWidget *parent)
    : QWidget(parent)
    , m_field(new QLineEdit(this))
    , m_ending(new QComboBox(this))
    , m_hex(new QCheckBox(tr("Hex"), this))
    , m_sendButton(new QPushButton(tr("Send"), this))
{
    m_field->setPlaceholderText(tr("Line to send"));
    m_field->setClearButtonEnabled(true);
    m_field->installEventFilter(this);
    for (const Ending ending : endings)
        m_ending->addItem(endingName(ending));
    m_ending->setToolTip(tr("Line ending sent after the line"));
    m_hex->setToolTip(tr("Send bytes written as hex pairs (55 AA 0D)"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->addWidget(m_field, 1);
    layout->addWidget(m_ending);
    layout->addWidget(m_hex);
    layout->addWidget(m_sendButton);
    connect(m_field, &QLineEdit::returnPressed, this, &SendBar::sendLine);
    connect(m_sendButton, &QPushButton::clicked, this, &SendBar::sendLine);
    connect(m_field, &QLineEdit::textEdited, this, [this] { showError(QString()); });
    connect(m_ending, &QComboBox::activated, this, &SendBar::optionsChanged);
    connect(m_hex, &QCheckBox::toggled, this, [this] {
        showError(QString());
        emit optionsChanged();
    });
}

SendBar::Ending SendBar::ending() const
{
    const int index = m_ending->currentIndex();
    // An index of -1 (no item) or one out of range reads as no ending.
    return index >= 0 && index < int(std::size(endings)) ? endings[index] : Ending::None;
}

void SendBar::setEnding(Ending ending)
{
    m_ending->setCurrentIndex(int(ending));
}

bool SendBar::hexMode() const
{
    return m_hex->isChecked();
}

void SendBar::setHexMode(bool on)
{
    m_hex->setChecked(on);
}

// Builds each byte as the high digit times 16 plus the low digit. For example, "0x55, AA:0d" gives
// 55 AA 0D, with the 0x and the separators passed over.
std::optional<QByteArray> SendBar::parseHex(const QString &text, QString *error)
{
    QByteArray bytes;
    int high = -1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A 0x before a pair is allowed, as are spaces, commas and colons between pairs.
        if (high < 0 && c == u'0' && i + 1 < text.size()
            && (text.at(i + 1) == u'x' || text.at(i + 1) == u'X')) {
            // A 0x is skipped only between pairs. In "00x1" the second 0 is a low digit, so the x
            // is then rejected as no hex digit.
            ++i;
            continue;
        }
        if (c.isSpace() || c == u',' || c == u':') {
            // Leaving the loop with a digit pending falls to the pair error below, so "5 5" is
            // refused rather than read as 55.
            if (high >= 0)
                break; // a lone digit before the separator
            continue;
        }
        const int digit = hexDigit(c);
        if (digit < 0) {
            if (error)
                *error = tr("“%1” is not a hex digit.").arg(c);
            return std::nullopt;
        }
        if (high < 0) {
            high = digit;
        } else {
            bytes.append(char(high * 16 + digit));
            high = -1;
        }
    }
    if (high >= 0) {
        if (error)
            *error = tr("Hex bytes are written as pairs of digits.");
        return std::nullopt;
    }
    return bytes;
}

QByteArray SendBar::endingBytes(Ending ending)
{
    switch (ending) {
    case Ending::None:
        return {};
    case Ending::Cr:
        return "\r";
    case Ending::Lf:
        return "\n";
    case Ending::CrLf:
        return "\r\n";
    }
    return {};
}

QString SendBar::endingName(Ending ending)
{
    switch (ending) {
    case Ending::None:
        return QStringLiteral("None");
    case Ending::Cr:
        return QStringLiteral("CR");
    case Ending::Lf:
        return QStringLiteral("LF");
    case Ending::CrLf:
        return QStringLiteral("CR LF");
    }
    return {};
}

std::optional<SendBar::Ending> SendBar::endingFromName(const QString &name)
{
    for (const Ending ending : endings) {
        if (endingName(ending) == name)
            return ending;
    }
    return std::nullopt;
}

bool SendBar::sendLine()
{
    const QString text = m_field->text();
    QByteArray bytes;
    QString shown;
    if (hexMode()) {
        QString error;
        const std::optional<QByteArray> parsed = parseHex(text, &error);
        if (!parsed) {
            showError(error);
            return false;
        }
        bytes = *parsed;
        // The echo is the hex text as typed, trimmed, not the parsed bytes.
        shown = text.trimmed();
    } else {
        bytes = text.toUtf8();
        shown = text;
    }
    const QByteArray ending = endingBytes(this->ending());
    bytes += ending;
    // The echo ends its line when an ending is sent, and always in hex mode, so the next echo
    // starts on a line of its own.
    if (!ending.isEmpty() || hexMode())
        shown += QLatin1Char('\n');
    // Empty text is not kept, nor text equal to the last entry kept; past historyLimit the oldest
    // entry goes.
    if (!text.isEmpty() && (m_history.isEmpty() || m_history.constLast() != text)) {
        m_history.append(text);
        if (m_history.size() > historyLimit)
            m_history.removeFirst();
    }
    // Puts the index one past the last entry, where walking starts, so Up first shows the newest
    // line.
    m_historyIndex = m_history.size();
    m_draft.clear();
    m_field->clear();
    emit send(bytes, shown);
    return true;
}

bool SendBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_field && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        // The filter takes Up and Down, so the line edit never sees them; other keys pass on.
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            walkHistory(key == Qt::Key_Up ? -1 : 1);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SendBar::walkHistory(int step)
{
    // m_historyIndex runs from 0 to m_history.size(), and the top value means the draft. With two
    // lines kept, Up, Up, Down, Down goes 2, 1, 0, 1, 2: the text typed before the first Up is
    // saved when leaving 2 and shown again on return. Steps past either end are ignored.
    const qsizetype next = m_historyIndex + step;
    if (next < 0 || next > m_history.size())
        return;
    if (m_historyIndex == m_history.size())
        m_draft = m_field->text();
    m_historyIndex = next;
    m_field->setText(next == m_history.size() ? m_draft : m_history.at(next));
}

void SendBar::showError(const QString &error)
{
    m_field->setToolTip(error);
    // An empty error restores the field's normal look and removes the tool tip.
    m_field->setStyleSheet(error.isEmpty() ? QString()
                                           : QStringLiteral("QLineEdit { color: #c00000; }"));
}
