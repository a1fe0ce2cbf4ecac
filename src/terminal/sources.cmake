list(APPEND FLASHKIT_WIDGET_SOURCES
    terminal/filesender.h terminal/filesender.cpp
    terminal/pasteguard.h terminal/pasteguard.cpp
    terminal/receivedformat.h terminal/receivedformat.cpp
    terminal/sendbar.h terminal/sendbar.cpp
    terminal/terminallog.h terminal/terminallog.cpp
    terminal/terminal.h terminal/terminal.cpp
)
