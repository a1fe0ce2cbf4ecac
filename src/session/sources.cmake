list(APPEND FLASHKIT_CORE_SOURCES
    session/catalogues.h session/catalogues.cpp
    session/sessionsettings.h session/sessionsettings.cpp
    session/plistfile.h session/plistfile.cpp
    session/plistcheck.h session/plistcheck.cpp
)
list(APPEND FLASHKIT_WIDGET_SOURCES
    session/sessionhost.h
    session/sessioncontrols.h session/sessioncontrols.cpp
    session/dode.h session/dode.cpp session/dode.ui
    session/terminalwindow.ui
)
