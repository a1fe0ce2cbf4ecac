// The floor of start-up: bare Qt 6 windows, each holding a tab widget and a text view, reporting
// when they are shown the way Flashkit does (FLASHKIT_REPORT_SHOWN). Launched by bench_startup;
// the one argument, when given, is how many windows to open together (one by default), so that
// the cost of every further window can be set beside Flashkit's.
#include "app/windowshownreport.h"

#include <QApplication>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QTabWidget>

#include <algorithm>
#include <memory>
#include <vector>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    WindowShownReport::installIfAsked();
    const QStringList arguments = QApplication::arguments();
    const int count = arguments.size() > 1 ? std::max(1, arguments.at(1).toInt()) : 1;
    std::vector<std::unique_ptr<QMainWindow>> windows;
    for (int i = 0; i < count; ++i) {
        auto window = std::make_unique<QMainWindow>();
        auto *tabs = new QTabWidget;
        tabs->addTab(new QPlainTextEdit, QStringLiteral("Text"));
        window->setCentralWidget(tabs);
        window->resize(720, 560);
        if (count > 1)
            window->move(24 * i, 24 * i);
        window->show();
        windows.push_back(std::move(window));
    }
    return QApplication::exec();
}
