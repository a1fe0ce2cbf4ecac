list(APPEND FLASHKIT_CORE_SOURCES
    serial/portregistry.h
    serial/findports.h serial/findports.cpp
    serial/porttable.h serial/porttable.cpp
    serial/udevportregistry.h serial/udevportregistry.cpp
    serial/extraports.h serial/extraports.cpp
    serial/extraportmatches.h serial/extraportmatches.cpp
    serial/seriallineclient.h
    serial/serialline.h serial/serialline.cpp
    serial/customrate.h serial/customrate.cpp
    serial/porteventgate.h serial/porteventgate.cpp
    serial/portwatch.h
    serial/portmonitor.h serial/portmonitor.cpp
    serial/folderwatch.h serial/folderwatch.cpp
    serial/linuxportwatch.h serial/linuxportwatch.cpp
    serial/portdetails.h serial/portdetails.cpp
    serial/udevdevicerecord.h serial/udevdevicerecord.cpp
    serial/boardidentity.h serial/boardidentity.cpp
    serial/bootloadertouch.h serial/bootloadertouch.cpp
    serial/bootloaderportwait.h serial/bootloaderportwait.cpp
    serial/systemportregistry.h serial/systemportregistry.cpp
    serial/devicenode.h
    serial/usbdevices.h serial/usbdevices.cpp
    serial/usbdevicewatch.h serial/usbdevicewatch.cpp
)
list(APPEND FLASHKIT_CORE_SOURCES serial/portaccess.h serial/portaccess.cpp)
