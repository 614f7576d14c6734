# The version the program reports, the install layout (program, its package
# entry link, the systemd user unit) and the Debian package (cpack -G DEB).
# Included from the top-level CMakeLists.txt once the targets exist.
include(GNUInstallDirs)

target_compile_definitions(tavrin_app PRIVATE TAVRIN_VERSION="${PROJECT_VERSION}")

install(TARGETS tavrin-ble-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The package entry is a relative link, so that the tree can be moved.
install(CODE "
  set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tavrin-ble-backend\")
  message(STATUS \"Installing: \${link}\")
  file(CREATE_LINK tavrin-ble-server \"\${link}\" SYMBOLIC)
")
# The unit names the program by its installed path, known only at install
# time (cpack installs under /usr whatever the configured prefix). It goes
# where the user's systemd finds it under /usr, /usr/local and ~/.local
# alike: share/systemd/user.
install(CODE "
  set(bindir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(docdir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/systemd/user/tavrin-ble-backend.service\")
  message(STATUS \"Installing: \${unit}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/tavrin-ble-backend.service.in\" \"\${unit}\" @ONLY)
")
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME tavrin-ble-backend)
set(CPACK_PACKAGE_VENDOR Tavrin)
set(CPACK_PACKAGE_CONTACT "Tavrin developers <dev@tavrin.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Bluetooth LE backend of the Tavrin indoor-cycling app")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# The runtime packages of the libraries it links, found by dpkg-shlibdeps:
# sdbus-c++, SQLite, fmt and the C++ runtime (spdlog is built into the
# program).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bluez)
set(CPACK_STRIP_FILES ON)
include(CPack)
