// The session window's form alone: the generated form built and shown, without the program, its
// menus or its settings, reporting when shown the way Flashkit does (FLASHKIT_REPORT_SHOWN).
// Launched by bench_startup beside the bare windows, it tells what the form's own widgets cost to
// build, lay out and paint, apart from what the program does with them. The one argument, when
// given, is how many forms to open together (one by default).
#include "app/windowshownreport.h"
#include "ui_sessionwindow.h"

#include <QApplication>
#include <QMainWindow>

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
    std::vector<std::unique_ptr<Ui::SessionWindow>> forms;
    for (int i = 0; i < count; ++i) {
        auto window = std::make_unique<QMainWindow>();
        auto form = std::make_unique<Ui::SessionWindow>();
        form->setupUi(window.get());
        window->resize(720, 560);
        if (count > 1)
            window->move(24 * i, 24 * i);
        window->show();
        windows.push_back(std::move(window));
        forms.push_back(std::move(form));
    }
    return QApplication::exec();
}
