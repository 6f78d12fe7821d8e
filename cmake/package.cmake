# `cpack -G DEB` in the build directory makes parvek_VERSION_ARCH.deb of what `cmake --install`
# puts in place, with the libraries it needs from Debian declared by dpkg-shlibdeps.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME parvek)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Parvek")
set(CPACK_PACKAGE_CONTACT "Parvek release engineering <release@parvek.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "updater, update tools, content retrieval component and launcher of Parvek")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "The native programs around the desktop application Parvek: the updater that\n"
  "applies an update archive with backups and rollback; mkupdate, kobtool and\n"
  "dfxdiff, which make and check updates; the content retrieval component with\n"
  "its command-line host parvek-read; and the autorun launcher.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The host library is the package's own; dpkg-shlibdeps finds it there.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)

# What `cmake --install` puts in place, and that the installed programs run from there.
add_test(NAME install_layout
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-package --install-only ${CMAKE_BINARY_DIR})
