list(APPEND FLASHKIT_CORE_SOURCES
    tool/runnerclient.h
    tool/runner.h tool/runner.cpp
    tool/arguments.h tool/arguments.cpp
    tool/portsearch.h tool/portsearch.cpp
    tool/fusefile.h tool/fusefile.cpp
    tool/operations.h tool/operations.cpp
)
list(APPEND FLASHKIT_CORE_SOURCES
    tool/runprogress.h tool/runprogress.cpp
    tool/runverdict.h tool/runverdict.cpp
    tool/stallwatch.h tool/stallwatch.cpp
)
list(APPEND FLASHKIT_CORE_SOURCES tool/packagepath.h tool/packagepath.cpp)
