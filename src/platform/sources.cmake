list(APPEND FLASHKIT_CORE_SOURCES
    platform/dialogs.h
    platform/constants.h
    platform/refusal.h
    platform/filedescriptor.h
)
list(APPEND FLASHKIT_WIDGET_SOURCES
    platform/mainthread.h
    platform/popup.h platform/popup.cpp
    platform/qtdialogs.h platform/qtdialogs.cpp
)
