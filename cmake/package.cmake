# `cpack` in the build directory makes, in build/package/, what distributors and vendors take:
#   Linux:   parvek-tools_VERSION_ARCH.deb (install component "tools": mkupdate, kobtool,
#            dfxdiff, their manual pages and the documents) and
#            parvek-updater-VERSION-linux-ARCH.tar.gz (components "updater" and
#            "updater-bundle": the updater with its strings file, for an application's tree);
#   Windows: parvek-runtime-VERSION-windows-ARCH.zip (component "windows": nsParvek.dll and,
#            when the build makes it, launcher.exe).
# Every package carries the licence and the changelog. cmake/cpack-generators.cmake picks each
# generator's components when cpack runs.

# The bundles' architecture is the build's target processor's, so that a cross build names its
# own: x86_64, or i386 for any 32-bit x86 (a toolchain file's i686, or x86_64 built with -m32).
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" parvek_processor)
if(parvek_processor MATCHES "^(i[3-6]86|x86)$")
  set(PARVEK_PACKAGE_ARCH i386)
elseif(parvek_processor MATCHES "^(x86_64|amd64)$")
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(PARVEK_PACKAGE_ARCH i386)
  else()
    set(PARVEK_PACKAGE_ARCH x86_64)
  endif()
else()
  set(PARVEK_PACKAGE_ARCH ${parvek_processor})
endif()

# The changelog is in Debian's format, the one the Debian package needs; its newest entry's
# version must be the project's (scripts/check-package checks both).
set(parvek_changelog ${PROJECT_SOURCE_DIR}/CHANGELOG)
set(parvek_licence ${PROJECT_SOURCE_DIR}/LICENSE)

set(CPACK_PACKAGE_NAME parvek)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Parvek authors")
set(CPACK_PACKAGE_CONTACT "Parvek release engineering <release@parvek.invalid>")
set(CPACK_RESOURCE_FILE_LICENSE ${parvek_licence})
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack-generators.cmake)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
# The bundles' names, read by cmake/cpack-generators.cmake (cpack sees only CPACK_ variables).
set(PARVEK_BUNDLE_STEM_LINUX parvek-updater-${PROJECT_VERSION}-linux-${PARVEK_PACKAGE_ARCH})
set(PARVEK_BUNDLE_STEM_WINDOWS parvek-runtime-${PROJECT_VERSION}-windows-${PARVEK_PACKAGE_ARCH})
set(CPACK_PARVEK_BUNDLE_STEM_LINUX ${PARVEK_BUNDLE_STEM_LINUX})
set(CPACK_PARVEK_BUNDLE_STEM_WINDOWS ${PARVEK_BUNDLE_STEM_WINDOWS})

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  install(TARGETS nsParvek RUNTIME DESTINATION . LIBRARY DESTINATION . COMPONENT windows
    EXCLUDE_FROM_ALL)
  # launcher.exe is taken when the build makes it: as a target of this build, or as a file
  # beside the other programs.
  if(TARGET launcher)
    install(TARGETS launcher RUNTIME DESTINATION . COMPONENT windows EXCLUDE_FROM_ALL)
  else()
    install(FILES ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/launcher.exe DESTINATION . OPTIONAL
      COMPONENT windows EXCLUDE_FROM_ALL)
  endif()
  install(FILES ${parvek_licence} ${parvek_changelog} DESTINATION . COMPONENT windows
    EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/README.windows DESTINATION . RENAME README
    COMPONENT windows EXCLUDE_FROM_ALL)
  include(CPack)
  return()
endif()

# A build of the updater alone (the 32-bit x86 one) makes the vendors' bundle alone.
if(PARVEK_UPDATER_ONLY)
  set(CPACK_GENERATOR TGZ)
else()
  set(CPACK_GENERATOR DEB TGZ)
endif()

# ---- parvek-tools: the Debian package of the tools (Debian's names for its files).
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME parvek-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Debian's names for the architecture, from the same target processor as the bundles'.
if(PARVEK_PACKAGE_ARCH STREQUAL "x86_64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
else()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${PARVEK_PACKAGE_ARCH})
endif()
string(CONCAT CPACK_COMPONENT_TOOLS_DESCRIPTION
  "tools that make and check updates of Parvek\n"
  "mkupdate makes an update archive from two release trees, with binary\n"
  "patches where they are smaller than the files, and signs it; kobtool lists,\n"
  "checks, extracts, creates, signs and verifies update archives; dfxdiff makes\n"
  "and applies single binary patches. The updater that applies the updates is\n"
  "not in this package: a vendor ships it inside the application.")

# Debian wants the licence as a machine-readable copyright file and the changelog compressed
# with gzip -9, without a time stamp, both in the package's documentation directory.
set(parvek_changelog_gz ${CMAKE_BINARY_DIR}/package-files/changelog.gz)
add_custom_command(OUTPUT ${parvek_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package-files
  COMMAND sh -c "gzip -9nc '${parvek_changelog}' > '${parvek_changelog_gz}'"
  DEPENDS ${parvek_changelog}
  VERBATIM)
add_custom_target(package-files ALL DEPENDS ${parvek_changelog_gz})
install(FILES README.md ${PROJECT_SOURCE_DIR}/packaging/copyright ${parvek_changelog_gz}
  DESTINATION ${PARVEK_TOOLS_DOCDIR} COMPONENT tools)

# ---- The vendors' bundle: beside the updater, its README, the licence and the changelog.
# The README names the libraries the updater needs, bzip2 among them unless it is linked in.
if(PARVEK_UPDATER_STATIC)
  set(PARVEK_UPDATER_NEEDS
    "GTK+ 2 and libsodium on the target system (Debian:\nlibgtk2.0-0, libsodium23)")
else()
  set(PARVEK_UPDATER_NEEDS
    "GTK+ 2, libsodium and libbz2 on the target system (Debian:\nlibgtk2.0-0, libsodium23, libbz2-1.0)")
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/README.updater.in
  ${CMAKE_BINARY_DIR}/package-files/README.updater @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package-files/README.updater DESTINATION . RENAME README
  COMPONENT updater-bundle EXCLUDE_FROM_ALL)
install(FILES ${parvek_licence} ${parvek_changelog} DESTINATION . COMPONENT updater-bundle
  EXCLUDE_FROM_ALL)

include(CPack)

# What `cmake --install` puts in place, and that the installed programs run from there.
if(NOT PARVEK_UPDATER_ONLY)
  add_test(NAME install_layout
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-package --install-only ${CMAKE_BINARY_DIR})
endif()
