# The Debian package of what `cmake --install` puts in place (`make deb`, or `cpack -G DEB` in the
# build folder): the program, its desktop entry, the session file type and the icon under /usr.
# The runtime libraries come from dpkg-shlibdeps; avrdude is what every run starts.
set(FLASHKIT_PACKAGE_MAINTAINER "Flashkit developers <flashkit@localhost>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME flashkit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "program AVR microcontrollers from the desktop with avrdude")
set(CPACK_PACKAGE_DESCRIPTION
    "Flashkit programs Atmel AVR microcontrollers (an Arduino, or a chip on a USB or serial
programmer) from session windows: it uploads flash and EEPROM images and fuse and lock bytes,
dumps the chip, reads fuses and opens a serial terminal on the board, running avrdude for each
operation and showing its output as it streams in.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FLASHKIT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Debian's own avrdude, found at /usr/bin/avrdude by the default package folder "/usr".
set(CPACK_DEBIAN_PACKAGE_DEPENDS "avrdude")
# The desktop's MIME and application databases are rebuilt by dpkg's triggers of shared-mime-info
# and desktop-file-utils; no maintainer scripts are needed.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "shared-mime-info, desktop-file-utils")

include(CPack)
