# Installation and the Debian package (Linux).
#
# padflash, its ISP library and the driver installers live side by side in
# one private folder: the window finds the library beside itself and never
# has to write it there, which an installed, read-only folder would refuse.
# bin/ holds links to the commands; udev rules, desktop entry, icon and
# AppStream data go where the system looks for them.
include(GNUInstallDirs)

set(PADFLASH_INSTALL_PRIVATE_DIR "lib/padflash" CACHE STRING
  "Folder, under the prefix, for padflash, 71K4600S.so and the driver installers")
set(PADFLASH_INSTALL_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
  "Folder, under the prefix, for the udev rules")
# The project has no mail host of its own: the default is a well-formed
# address in the reserved .invalid domain, so that mail to it fails at once
# rather than reach a stranger. Whoever publishes the package sets theirs.
set(PADFLASH_PACKAGE_MAINTAINER "The padflash developers <padflash@padflash.invalid>" CACHE STRING
  "Maintainer of the Debian package: Name <address>")

set(PADFLASH_APP_ID org.padflash.padflash)
set(PADFLASH_DIST ${PROJECT_SOURCE_DIR}/dist)

# The AppStream data lists every release; a version without its entry there
# would be shipped with a wrong release history.
set(PADFLASH_METAINFO ${PADFLASH_DIST}/${PADFLASH_APP_ID}.metainfo.xml)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PADFLASH_METAINFO})
file(READ ${PADFLASH_METAINFO} padflash_metainfo)
if(NOT padflash_metainfo MATCHES "<release version=\"${PROJECT_VERSION}\"")
  message(FATAL_ERROR "${PADFLASH_METAINFO} has no <release> for version ${PROJECT_VERSION}")
endif()
# So does the package's changelog, whose newest entry must be this version.
set(PADFLASH_CHANGELOG ${PADFLASH_DIST}/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PADFLASH_CHANGELOG})
file(STRINGS ${PADFLASH_CHANGELOG} padflash_changelog_top LIMIT_COUNT 1)
if(NOT padflash_changelog_top MATCHES "^padflash \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "${PADFLASH_CHANGELOG} does not start with an entry for version ${PROJECT_VERSION}")
endif()
# Debian keeps it compressed; -n leaves name and time out of the header, so
# every build gives the same file.
find_program(PADFLASH_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/dist/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/dist
  COMMAND sh -c "\"$0\" -9nc \"$1\" >\"$2\"" ${PADFLASH_GZIP} ${PADFLASH_CHANGELOG} ${CMAKE_BINARY_DIR}/dist/changelog.gz
  DEPENDS ${PADFLASH_CHANGELOG}
  COMMENT "The package's changelog"
  VERBATIM)
add_custom_target(padflash_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/dist/changelog.gz)

# A relative link from bin/ to a program in the private folder, so the tree
# can be moved (DESTDIR, the package's prefix) and the link still holds. The
# paths are worked out at install time, when the prefix is the final one.
function(padflash_install_command_link name)
  set(bin_dir "${CMAKE_INSTALL_BINDIR}")
  set(private_dir "${PADFLASH_INSTALL_PRIVATE_DIR}")
  string(CONFIGURE [=[
    set(bin_dir "@bin_dir@")
    set(private_dir "@private_dir@")
    cmake_path(ABSOLUTE_PATH bin_dir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE)
    cmake_path(ABSOLUTE_PATH private_dir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE)
    file(RELATIVE_PATH link_target "${bin_dir}" "${private_dir}/@name@")
    set(link "$ENV{DESTDIR}${bin_dir}/@name@")
    message(STATUS "Installing: ${link} -> ${link_target}")
    file(MAKE_DIRECTORY "$ENV{DESTDIR}${bin_dir}")
    file(REMOVE "${link}")
    file(CREATE_LINK "${link_target}" "${link}" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link}")
  ]=] code @ONLY)
  install(CODE "${code}")
endfunction()

install(TARGETS padflash RUNTIME DESTINATION ${PADFLASH_INSTALL_PRIVATE_DIR})
# Loaded with dlopen, never run: a plain 0644 file, as shared libraries are.
install(TARGETS 71K4600S LIBRARY DESTINATION ${PADFLASH_INSTALL_PRIVATE_DIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
padflash_install_command_link(padflash)

# The command-line flasher, in the same folder as the window.
if(TARGET padflash-cli)
  install(TARGETS padflash-cli RUNTIME DESTINATION ${PADFLASH_INSTALL_PRIVATE_DIR})
  padflash_install_command_link(padflash-cli)
endif()

# The window's "install driver" step runs one of these; each installs the
# rules file found beside it.
install(PROGRAMS ${PADFLASH_DIST}/Install_amd_64bit.sh ${PADFLASH_DIST}/Install_i386_32bit.sh
  DESTINATION ${PADFLASH_INSTALL_PRIVATE_DIR})
install(FILES ${PADFLASH_DIST}/60-padflash.rules DESTINATION ${PADFLASH_INSTALL_PRIVATE_DIR})

install(FILES ${PADFLASH_DIST}/60-padflash.rules DESTINATION ${PADFLASH_INSTALL_UDEV_RULES_DIR})
install(FILES ${PADFLASH_DIST}/${PADFLASH_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PADFLASH_DIST}/${PADFLASH_APP_ID}.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PADFLASH_METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The licence, in the machine-readable form Debian reads from every package.
install(FILES ${PADFLASH_DIST}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_BINARY_DIR}/dist/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The documented interface of padflash-cli --json.
install(FILES ${PROJECT_SOURCE_DIR}/docs/json-events.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Manual pages (built from docs/man) and shell completion for the commands
# that are installed; padsim is not, so neither is its page.
install(FILES ${PADFLASH_MAN_DIR}/padflash.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(TARGET padflash-cli)
  install(FILES ${PADFLASH_MAN_DIR}/padflash-cli.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PADFLASH_DIST}/completions/padflash-cli.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME padflash-cli)
  install(FILES ${PADFLASH_DIST}/completions/_padflash-cli
    DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  install(FILES ${PADFLASH_DIST}/completions/padflash-cli.fish
    DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
endif()

# The Debian package: `cmake --build build --target package`.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME padflash)
set(CPACK_PACKAGE_VENDOR "The padflash developers")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT "${PADFLASH_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Write new firmware into a USB gamepad")
# Lines of at most 80 columns, as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION
"padflash rewrites the firmware of a USB gamepad through the
in-system-programming loader of its microcontroller: it puts the pad into
its loader, saves a backup of the flash, erases it, writes a 64 KiB image
page by page, verifies it and lets the pad restart with the new firmware.
It comes as a window (padflash) and as a command line (padflash-cli) for
scripts and repair benches. The package installs udev rules that give the
user at the seat access to the pad.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# dpkg-shlibdeps finds the libraries the programs link (Qt 6, libudev, the C++
# runtime); the window also needs a Qt platform plugin to open at all.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window's icon is an SVG, drawn by Qt's SVG plugins (libqt6svg6).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libqt6svg6")
# The window's captions are Chinese; its Latin text was laid out for a font
# of Arial's metrics, which Liberation Sans has.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wqy-microhei, fonts-liberation2, udev")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PADFLASH_DIST}/debian/postinst ${PADFLASH_DIST}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
