list(APPEND FLASHKIT_WIDGET_SOURCES
    terminal/terminal.h terminal/terminal.cpp
)
