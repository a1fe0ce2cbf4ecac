list(APPEND FLASHKIT_WIDGET_SOURCES
    terminal/filesender.h terminal/filesender.cpp
    terminal/pasteguard.h terminal/pasteguard.cpp
    terminal/receivedformat.h terminal/receivedformat.cpp
    terminal/sendbar.h terminal/sendbar.cpp
    terminal/terminallog.h terminal/terminallog.cpp
    terminal/terminal.h terminal/terminal.cpp
    terminal/plotparser.h terminal/plotparser.cpp
    terminal/plotmodel.h terminal/plotmodel.cpp
    terminal/plotchart.h terminal/plotchartlibrary.cpp
    terminal/plotview.h terminal/plotview.cpp
    terminal/terminalplot.h terminal/terminalplot.cpp
)
