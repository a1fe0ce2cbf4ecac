list(APPEND FLASHKIT_CORE_SOURCES
    serial/portregistry.h
    serial/findports.h serial/findports.cpp
    serial/porttable.h serial/porttable.cpp
    serial/udevportregistry.h serial/udevportregistry.cpp
    serial/extraports.h serial/extraports.cpp
    serial/systemportregistry.h serial/systemportregistry.cpp
    serial/devicenode.h
)
