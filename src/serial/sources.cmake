list(APPEND FLASHKIT_CORE_SOURCES
    serial/portregistry.h
    serial/findports.h serial/findports.cpp
    serial/porttable.h serial/porttable.cpp
    serial/udevportregistry.h serial/udevportregistry.cpp
    serial/extraports.h serial/extraports.cpp
    serial/seriallineclient.h
    serial/serialline.h serial/serialline.cpp
    serial/customrate.h serial/customrate.cpp
)
