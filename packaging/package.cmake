# Installing onto a board's root file system, and the board's Debian package.
#   DESTDIR=/path/to/rootfs cmake --install build-arm
# puts the gateway in /usr/sbin with its service enabled at boot.
if(CMAKE_CROSSCOMPILING AND CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "install prefix" FORCE)
endif()
include(GNUInstallDirs)

# The board gets the gateway stripped; the host build keeps its symbols.
if(CMAKE_CROSSCOMPILING)
  target_link_options(gateway PRIVATE -s)
endif()

set(GATEWAY_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
install(TARGETS gateway RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/gateway.service.in gateway.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/gateway.service DESTINATION ${GATEWAY_UNIT_DIR})
# Enabled as "systemctl enable" would, so a root file system made by this
# install alone starts the gateway at boot.
install(CODE "
  set(wants \"\$ENV{DESTDIR}/etc/systemd/system/multi-user.target.wants\")
  file(MAKE_DIRECTORY \"\${wants}\")
  file(CREATE_LINK \"${GATEWAY_UNIT_DIR}/gateway.service\" \"\${wants}/gateway.service\" SYMBOLIC)
  message(STATUS \"Enabled: \${wants}/gateway.service\")
")

set(CPACK_PACKAGE_NAME gateway)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "gateway control program for the ARMv7-A board")
set(CPACK_PACKAGE_CONTACT "gateway developers <root@localhost>")
set(CPACK_GENERATOR DEB)
# Staged with DESTDIR, so the /etc part of the install stays inside the package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# Statically linked: no shared-library dependencies to compute.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
