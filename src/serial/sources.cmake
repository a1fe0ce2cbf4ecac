list(APPEND FLASHKIT_CORE_SOURCES
    serial/portregistry.h
    serial/findports.h serial/findports.cpp
    serial/porttable.h serial/porttable.cpp
    serial/udevportregistry.h serial/udevportregistry.cpp
    serial/extraports.h serial/extraports.cpp
    serial/porteventgate.h serial/porteventgate.cpp
    serial/portwatch.h
    serial/portmonitor.h serial/portmonitor.cpp
    serial/folderwatch.h serial/folderwatch.cpp
    serial/linuxportwatch.h serial/linuxportwatch.cpp
)
