#pragma once

#include "app/windowshownreport.h"

#include <QApplication>
#include <QMainWindow>
#include <QStringList>

#include <algorithm>
#include <memory>
#include <vector>

// Runs one of the start-up bench's references: opens as many windows as its one argument says
// (one by default), each a main window filled by fill, 720 x 560 and cascaded when there are
// several, and reports when they are shown the way Flashkit does (FLASHKIT_REPORT_SHOWN).
template<typename Fill>
int runStartupReference(int argc, char **argv, Fill fill)
{
    QApplication app(argc, argv);
    WindowShownReport::installIfAsked();
    const QStringList arguments = QApplication::arguments();
    const int count = arguments.size() > 1 ? std::max(1, arguments.at(1).toInt()) : 1;
    std::vector<std::unique_ptr<QMainWindow>> windows;
    for (int i = 0; i < count; ++i) {
        auto window = std::make_unique<QMainWindow>();
        fill(*window);
        window->resize(720, 560);
        if (count > 1)
            window->move(24 * i, 24 * i);
        window->show();
        windows.push_back(std::move(window));
    }
    return QApplication::exec();
}
