# CPack: one Debian package per install component.
#   velloran-tools    velpatch and vlr-release in bin/, their manual pages
#   velloran-updater  the updater's files as a client tree holds them (VLR_INSTALL_UPDATERDIR)
# `cpack -G DEB` in the build directory writes both; dependencies come from dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velloran)
set(CPACK_PACKAGE_VENDOR Velloran)
set(CPACK_PACKAGE_VERSION ${VLR_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "Velloran release team <release@velloran.example>")
set(CPACK_PACKAGE_HOMEPAGE_URL ${VLR_PRODUCT_WEBSITE})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools)
if(VLR_BUILD_UPDATER)
  list(APPEND CPACK_COMPONENTS_ALL updater)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME velloran-tools)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "Release tools of the Velloran client updater
velpatch makes and applies binary diffs and ensemble patches and packs and
unpacks LZMA2 containers. vlr-release builds, verifies and signs the release
directories that the updater downloads, and makes release keys.")

set(CPACK_DEBIAN_UPDATER_PACKAGE_NAME velloran-updater)
set(CPACK_DEBIAN_UPDATER_PACKAGE_SUGGESTS velloran-tools)
set(CPACK_COMPONENT_UPDATER_DESCRIPTION
  "Velloran client updater, for release trees
The updater program and its translations as they lie in a client's
installation directory, in /usr/${VLR_INSTALL_UPDATERDIR}. Give that
directory to vlr-release build --updater, or copy its contents into a
client tree.")

include(CPack)
