list(APPEND FLASHKIT_CORE_SOURCES
    model/catalogues.h model/catalogues.cpp
    model/sessionsettings.h model/sessionsettings.cpp
    model/plistfile.h model/plistfile.cpp
    model/plistcheck.h model/plistcheck.cpp model/plistxmlcheck.cpp model/plistbinarycheck.cpp
    model/regularfile.h model/regularfile.cpp
    model/linesettings.h model/linesettings.cpp
    model/sessiondocument.h model/sessiondocument.cpp
    model/sessionlock.h model/sessionlock.cpp
    model/sessionpaths.h model/sessionpaths.cpp
)
