list(APPEND FLASHKIT_CORE_SOURCES
    tool/runnerclient.h
    tool/runner.h tool/runner.cpp
    tool/toolpipes.h tool/toolpipes.cpp
    tool/arguments.h tool/arguments.cpp
    tool/portsearch.h tool/portsearch.cpp
    tool/fusefile.h tool/fusefile.cpp
    tool/operations.h tool/operations.cpp
    tool/toollaunch.h tool/toollaunch.cpp
    tool/runshutdown.h tool/runshutdown.cpp
    tool/fileoperand.h tool/fileoperand.cpp
    tool/hexfilecheck.h tool/hexfilecheck.cpp
    tool/dumpfiles.h tool/dumpfiles.cpp
    tool/toolcatalogue.h tool/toolcatalogue.cpp
    tool/cataloguecache.h tool/cataloguecache.cpp
    tool/imagecheck.h tool/imagecheck.cpp
    tool/runchecks.h tool/runchecks.cpp
)
list(APPEND FLASHKIT_CORE_SOURCES tool/imagefit.h tool/imagefit.cpp)
list(APPEND FLASHKIT_CORE_SOURCES
    tool/runprogress.h tool/runprogress.cpp
    tool/runverdict.h tool/runverdict.cpp
    tool/stallwatch.h tool/stallwatch.cpp
)
list(APPEND FLASHKIT_CORE_SOURCES tool/packagepath.h tool/packagepath.cpp)
list(APPEND FLASHKIT_CORE_SOURCES
    tool/fusetable.h tool/fusetable.cpp tool/fusetable_data.cpp
    tool/fuseguard.h tool/fuseguard.cpp
)
list(APPEND FLASHKIT_CORE_SOURCES tool/tooldescriptions.h tool/tooldescriptions.cpp)
list(APPEND FLASHKIT_CORE_SOURCES tool/board.h tool/board.cpp)
