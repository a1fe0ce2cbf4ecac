#pragma once

#include <QObject>

#include <functional>

class QAction;
class QMenuBar;
class QWidget;

// The Help menu of every window: the keyboard shortcuts, and an About box with the program's
// version and the version and path of the avrdude that sessions run (asked of avrdude only when
// the box opens).
class HelpMenu : public QObject
{
    Q_OBJECT
public:
    // toolPath gives the avrdude that new sessions run.
    explicit HelpMenu(std::function<QString()> toolPath, QObject *parent = nullptr);

    void install(QMenuBar *menuBar);

    // What the About box says of the tool: "avrdude 7.1 at /usr/bin/avrdude", or why not.
    static QString describeTool(const QString &toolPath);
    static QString shortcutsText();

private:
    void showShortcuts();
    void showAbout();

    std::function<QString()> m_toolPath;
    QAction *m_shortcutsAction = nullptr;
    QAction *m_aboutAction = nullptr;
};
