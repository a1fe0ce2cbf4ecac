// The floor of start-up: a bare Qt 6 window holding a tab widget and a text view, reporting when
// it is shown the way Flashkit does (FLASHKIT_REPORT_SHOWN). Launched by bench_startup.
#include "app/windowshownreport.h"

#include <QApplication>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QTabWidget>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    WindowShownReport::installIfAsked();
    QMainWindow window;
    auto *tabs = new QTabWidget;
    tabs->addTab(new QPlainTextEdit, QStringLiteral("Text"));
    window.setCentralWidget(tabs);
    window.resize(720, 560);
    window.show();
    return QApplication::exec();
}
