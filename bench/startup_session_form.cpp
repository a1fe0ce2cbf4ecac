// The session window's form alone: the generated form built and shown, without the program, its
// menus or its settings. Launched by bench_startup beside the bare windows, it tells what the
// form's own widgets cost to build, lay out and paint, apart from what the program does with
// them. The one argument, when given, is how many forms to open together (one by default).
#include "startupreference.h"
#include "ui_sessionwindow.h"

int main(int argc, char **argv)
{
    return runStartupReference(argc, argv, [](QMainWindow &window) {
        // The form's widgets belong to the window; the generated struct only points at them.
        Ui::SessionWindow().setupUi(&window);
    });
}
