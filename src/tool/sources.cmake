list(APPEND FLASHKIT_CORE_SOURCES
    tool/runnerclient.h
    tool/runner.h tool/runner.cpp
    tool/arguments.h tool/arguments.cpp
    tool/portsearch.h tool/portsearch.cpp
    tool/fusefile.h tool/fusefile.cpp
    tool/operations.h tool/operations.cpp
    tool/batch.h tool/batch.cpp
    tool/toollaunch.h tool/toollaunch.cpp
    tool/runshutdown.h tool/runshutdown.cpp
    tool/fileoperand.h tool/fileoperand.cpp
    tool/hexfilecheck.h tool/hexfilecheck.cpp
    tool/dumpfiles.h tool/dumpfiles.cpp
    tool/batchrefusal.h tool/batchrefusal.cpp
    tool/batchsignals.h tool/batchsignals.cpp
)
list(APPEND FLASHKIT_WIDGET_SOURCES
    tool/console.h tool/console.cpp
    tool/consolerunnerclient.h tool/consolerunnerclient.cpp
)
list(APPEND FLASHKIT_CORE_SOURCES tool/packagepath.h tool/packagepath.cpp)
