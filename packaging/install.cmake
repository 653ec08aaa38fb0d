# What `cmake --install` places, and the Debian package CPack makes of it (scripts/package).
# The configuration and the unit go where a Debian system looks for them, whatever the prefix.
include(GNUInstallDirs)

set(TARN_WICK_MAINTAINER "tarn-wick developers <tarn-wick@example.org>"
    CACHE STRING "The package's Maintainer field")
set(TARN_WICK_CONFIG_PATH /etc/tarn-wick/config.toml)
set(TARN_WICK_UNIT_DIR /lib/systemd/system CACHE PATH "Where the systemd unit is installed")
set(TARN_WICK_BINARY_PATH ${CMAKE_INSTALL_FULL_BINDIR}/tarn-wick)
set(TARN_WICK_DOC_DIR ${CMAKE_INSTALL_FULL_DATADIR}/doc/tarn-wick)

configure_file(packaging/tarn-wick.service.in tarn-wick.service @ONLY)
configure_file(packaging/debian/changelog.in changelog @ONLY)
# Debian's documents are compressed without a time stamp, so that a rebuild gives the same bytes.
execute_process(COMMAND gzip -9 -n -c ${CMAKE_CURRENT_BINARY_DIR}/changelog
                OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND gzip -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/packaging/tarn-wick.1
                OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/tarn-wick.1.gz COMMAND_ERROR_IS_FATAL ANY)

install(TARGETS tarn-wick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarn-wick.service DESTINATION ${TARN_WICK_UNIT_DIR})
install(FILES packaging/config.toml DESTINATION /etc/tarn-wick)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarn-wick.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md packaging/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarn-wick)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarn-wick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TARN_WICK_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Modbus RTU gateway to a Modbus TCP device, with register logger")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
On one or more serial lines tarn-wick is a Modbus RTU server: each request
for the line's unit address asking for 0x03, 0x06 or 0x10 is performed on
one upstream Modbus TCP device, and the answer goes back on the line.
Beside it a register logger reads configured holding registers of the same
device into an SQLite table. It runs as a systemd service that reports its
readiness and, per serial line, the requests it has answered.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # tarn-wick_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the maintainer scripts run: adduser for the user, sqlite3 for the first database
# (deb-systemd-helper, for the unit, is essential).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, sqlite3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/conffiles
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
include(CPack)
