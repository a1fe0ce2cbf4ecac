#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

// A line to send under the terminal: Return sends what is typed with the chosen line ending,
// Up and Down walk the lines sent before; in hex mode the line is bytes written as hex pairs.
class SendBar : public QWidget
{
    Q_OBJECT
public:
    enum class Ending { None, Cr, Lf, CrLf };

    explicit SendBar(QWidget *parent = nullptr);

    Ending ending() const;
    void setEnding(Ending ending);
    bool hexMode() const;
    void setHexMode(bool on);
    // The lines sent, oldest first (at most historyLimit, no two alike in a row).
    const QStringList &history() const { return m_history; }
    static constexpr int historyLimit = 100;

    QLineEdit *field() const { return m_field; }

    // "55 AA 0d", "55AA0D", "0x55,0xaa": the bytes, or nothing (and why in error) for text that
    // is not whole hex pairs.
    static std::optional<QByteArray> parseHex(const QString &text, QString *error = nullptr);
    static QByteArray endingBytes(Ending ending);
    // The key a session stores an ending under, and back; nothing for an unknown name.
    static QString endingName(Ending ending);
    static std::optional<Ending> endingFromName(const QString &name);

    // What Return does: the bytes of the line and its ending; false (the line kept, the reason
    // shown) when hex text does not parse. An empty line sends its ending alone.
    bool sendLine();

signals:
    // bytes go to the line; shown is what the view echoes of them.
    void send(const QByteArray &bytes, const QString &shown);
    void optionsChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void walkHistory(int step);
    void showError(const QString &error);

    QLineEdit *m_field = nullptr;
    QComboBox *m_ending = nullptr;
    QCheckBox *m_hex = nullptr;
    QPushButton *m_sendButton = nullptr;
    QStringList m_history;
    qsizetype m_historyIndex = 0; // == size: the line being written
    QString m_draft;              // the line being written while walking the history
};
