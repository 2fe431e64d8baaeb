# Installing onto a board's root file system, and the board's Debian package.
#   DESTDIR=/path/to/rootfs cmake --install build-arm
# puts the gateway in /usr/sbin with its service enabled at boot; the package
# (scripts/arm.sh package) carries the same files and leaves enabling to its
# maintainer scripts.
if(CMAKE_CROSSCOMPILING AND CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "install prefix" FORCE)
endif()
include(GNUInstallDirs)

# The one place for the package's identity: the maintainer here, the version
# in the top entry of packaging/changelog.in (as dpkg takes it from a
# changelog).
set(GATEWAY_MAINTAINER "Gateway maintainers <maintainers@users.noreply.c-seed-1a974cf5.example>")
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog.in changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^gateway \\(([0-9][^)]*)\\) ")
  message(FATAL_ERROR "packaging/changelog.in: no version in its first line")
endif()
set(GATEWAY_VERSION ${CMAKE_MATCH_1})
# Who the device says it is (Read Device Identification on port 802): the
# maintainer's name, the product, this version.
string(REGEX REPLACE " *<.*" "" GATEWAY_VENDOR "${GATEWAY_MAINTAINER}")
set_source_files_properties(common/device_id.cpp PROPERTIES
  COMPILE_DEFINITIONS "GATEWAY_VENDOR=\"${GATEWAY_VENDOR}\";GATEWAY_VERSION=\"${GATEWAY_VERSION}\"")

# The board gets the gateway stripped, also of the compilers' notes; the
# host build keeps its symbols.
if(CMAKE_CROSSCOMPILING)
  target_link_options(gateway PRIVATE -s)
  add_custom_command(TARGET gateway POST_BUILD
    COMMAND ${CMAKE_STRIP} --remove-section=.comment $<TARGET_FILE:gateway> VERBATIM)
endif()

set(GATEWAY_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
set(GATEWAY_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/gateway)
install(TARGETS gateway RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT gateway)
configure_file(${CMAKE_CURRENT_LIST_DIR}/gateway.service.in gateway.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/gateway.service DESTINATION ${GATEWAY_UNIT_DIR}
        COMPONENT gateway)
# The site's settings, each commented out at its default; a conffile, so an
# administrator's changes survive upgrades.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/gateway.default DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default
        RENAME gateway COMPONENT gateway)

# Manual pages and the changelog go in compressed, as Debian wants them.
file(READ ${CMAKE_SOURCE_DIR}/LICENSE licence)
string(STRIP "${licence}" licence)
string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REGEX REPLACE "\n" "\n " GATEWAY_LICENSE_TEXT " ${licence}")
# The TLS build carries mbedTLS inside the binary, and its licence with it.
file(READ ${CMAKE_CURRENT_LIST_DIR}/copyright.in copyright)
if(GATEWAY_TLS_ON)
  file(READ ${CMAKE_CURRENT_LIST_DIR}/copyright-tls.in tls_copyright)
  string(APPEND copyright "${tls_copyright}")
endif()
file(CONFIGURE OUTPUT copyright CONTENT "${copyright}" @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in changelog @ONLY)
# gateway(8) lists the console lines of the user docs' table.
set(GATEWAY_MAN_PAGE ${CMAKE_BINARY_DIR}/gateway.8)
set(console_table)
if(EXISTS ${CMAKE_SOURCE_DIR}/docs/console.md)
  set(console_table ${CMAKE_SOURCE_DIR}/docs/console.md)
endif()
add_custom_command(OUTPUT ${GATEWAY_MAN_PAGE}
  COMMAND awk -v table=${CMAKE_SOURCE_DIR}/docs/console.md -v version=${GATEWAY_VERSION} -f ${CMAKE_SOURCE_DIR}/docs/man/console.awk
          ${CMAKE_SOURCE_DIR}/docs/man/gateway.8.in > ${GATEWAY_MAN_PAGE}
  DEPENDS docs/man/gateway.8.in docs/man/console.awk ${console_table} VERBATIM)
set(pkg_gz)
foreach(pair "${GATEWAY_MAN_PAGE};gateway.8.gz" "${CMAKE_CURRENT_BINARY_DIR}/changelog;changelog.gz")
  list(GET pair 0 src)
  list(GET pair 1 gz)
  cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_SOURCE_DIR})
  add_custom_command(OUTPUT ${gz} COMMAND gzip -9nc ${src} > ${gz} DEPENDS ${src} VERBATIM)
  list(APPEND pkg_gz ${CMAKE_CURRENT_BINARY_DIR}/${gz})
endforeach()
add_custom_target(package_docs ALL DEPENDS ${pkg_gz})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/gateway.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        COMPONENT gateway)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
        DESTINATION ${GATEWAY_DOC_DIR} COMPONENT gateway)
# The manual a technician needs at the board, as Markdown: the board guide,
# the register map, the console lines, TLS and the masters' recipes (they
# link each other, so all five).
set(GATEWAY_BOARD_DOCS board.md registers.md console.md tls.md integrations.md)
list(TRANSFORM GATEWAY_BOARD_DOCS PREPEND ${CMAKE_SOURCE_DIR}/docs/)
install(FILES ${GATEWAY_BOARD_DOCS} DESTINATION ${GATEWAY_DOC_DIR} COMPONENT gateway)
# lintian's overrides, each with its reason; the TLS build embeds mbedTLS.
file(READ ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides overrides)
if(GATEWAY_TLS_ON)
  file(READ ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides-tls tls_overrides)
  string(APPEND overrides "${tls_overrides}")
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/lintian-overrides "${overrides}")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME gateway COMPONENT gateway)

# A root file system made by this install alone starts the gateway at boot:
# enabled as "systemctl enable" would. Not in the package, whose
# postinst enables it through deb-systemd-helper.
install(CODE "
  set(wants \"\$ENV{DESTDIR}/etc/systemd/system/multi-user.target.wants\")
  file(MAKE_DIRECTORY \"\${wants}\")
  file(CREATE_LINK \"${GATEWAY_UNIT_DIR}/gateway.service\" \"\${wants}/gateway.service\" SYMBOLIC)
  message(STATUS \"Enabled: \${wants}/gateway.service\")
" COMPONENT rootfs)

# The host build installs the virtual board with its manual page.
if(TARGET vboard AND NOT CMAKE_CROSSCOMPILING)
  install(TARGETS vboard RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vboard)
  install(FILES docs/man/vboard.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT vboard)
endif()

set(CPACK_PACKAGE_NAME gateway)
set(CPACK_PACKAGE_VERSION ${GATEWAY_VERSION})
set(CPACK_PACKAGE_CONTACT ${GATEWAY_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${GATEWAY_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "control program of a Modbus gateway board (ARMv7-A)")
set(CPACK_PACKAGE_DESCRIPTION
"The resident control program of a small industrial gateway. One long-lived
process serves a register image kept in FRAM to Modbus masters over Modbus
TCP (port 502) and Modbus RTU on four RS-485 ports, and ties it to the
board: digital inputs and outputs, the clock and RTC, a temperature sensor,
a supervised ZigBee radio module, the status LEDs and the hardware watchdog.

The package starts it at boot through a systemd service with least
privilege. On a board without systemd, start it from /etc/inittab.")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Only the package's own files: not the enabling link of a root file system
# install, not the virtual board.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};gateway;gateway;/")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Statically linked: no shared-library dependencies to compute.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/postrm
  ${CMAKE_CURRENT_LIST_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
