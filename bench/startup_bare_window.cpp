// The floor of start-up: bare Qt 6 windows, each holding a tab widget and a text view. Launched by
// bench_startup; the one argument, when given, is how many windows to open together (one by
// default), so that the cost of every further window can be set beside Flashkit's.
#include "startupreference.h"

#include <QPlainTextEdit>
#include <QTabWidget>

int main(int argc, char **argv)
{
    return runStartupReference(argc, argv, [](QMainWindow &window) {
        auto *tabs = new QTabWidget;
        tabs->addTab(new QPlainTextEdit, QStringLiteral("Text"));
        window.setCentralWidget(tabs);
    });
}
