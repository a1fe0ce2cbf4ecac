list(APPEND FLASHKIT_CORE_SOURCES
    app/recentfiles.h app/recentfiles.cpp
    app/batch.h app/batch.cpp
)
list(APPEND FLASHKIT_WIDGET_SOURCES
    app/applicationdelegate.h app/applicationdelegate.cpp app/mainwindow.ui
    app/gateddialogs.h app/gateddialogs.cpp
    app/gatedportsearchpause.h
)
