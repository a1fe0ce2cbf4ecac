list(APPEND FLASHKIT_WIDGET_SOURCES
    terminal/pasteguard.h terminal/pasteguard.cpp
    terminal/terminal.h terminal/terminal.cpp
)
