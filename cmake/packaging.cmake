# Installation and the Debian package: `cmake --install build [--prefix P]` and
# `cpack --config build/CPackConfig.cmake` (palisandrix_<version>_<arch>.deb).
# Kept apart from the build rules above so that they can change independently.
include(GNUInstallDirs)

# Must equal PackagedContext::identifier and product_name: the window's WM_CLASS and
# GApplication id are the identifier (tests/packaging checks the real window).
set(PAL_APP_ID com.palisandrix.app)
set(PAL_PRODUCT_NAME Palisandrix)
set(PAL_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(PAL_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS palisandrix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

configure_file(${PAL_PACKAGING_DIR}/${PAL_APP_ID}.desktop.in ${PAL_PACKAGING_OUT}/${PAL_APP_ID}.desktop @ONLY)
configure_file(${PAL_PACKAGING_DIR}/${PAL_APP_ID}.metainfo.xml.in ${PAL_PACKAGING_OUT}/${PAL_APP_ID}.metainfo.xml
               @ONLY)
install(FILES ${PAL_PACKAGING_OUT}/${PAL_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PAL_PACKAGING_OUT}/${PAL_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The theme icons are drawn at build time by the code that draws the window icon.
set(PAL_ICON_SIZES 16 24 32 48 64 128 256)
set(PAL_ICON_DIR ${PAL_PACKAGING_OUT}/hicolor)
set(pal_icon_files)
foreach(size ${PAL_ICON_SIZES})
  list(APPEND pal_icon_files ${PAL_ICON_DIR}/${size}x${size}/apps/${PAL_APP_ID}.png)
endforeach()
add_custom_command(OUTPUT ${pal_icon_files}
  COMMAND pal-icon-png ${PAL_ICON_DIR} ${PAL_APP_ID} ${PAL_ICON_SIZES}
  DEPENDS pal-icon-png
  COMMENT "Drawing the theme icons"
  VERBATIM)
add_custom_target(pal_theme_icons ALL DEPENDS ${pal_icon_files})
# `ninja program`: the executable and every file installed with it, without the tests.
add_custom_target(program)
add_dependencies(program palisandrix pal_theme_icons)
foreach(size ${PAL_ICON_SIZES})
  install(FILES ${PAL_ICON_DIR}/${size}x${size}/apps/${PAL_APP_ID}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# Our licence and the one of the page's bundled libraries.
file(READ ${CMAKE_SOURCE_DIR}/node_modules/@xterm/xterm/LICENSE pal_xterm_licence)
file(READ ${CMAKE_SOURCE_DIR}/node_modules/@xterm/addon-fit/LICENSE pal_fit_licence)
configure_file(${PAL_PACKAGING_DIR}/copyright.in ${PAL_PACKAGING_OUT}/copyright.head @ONLY)
file(READ ${PAL_PACKAGING_OUT}/copyright.head pal_copyright)
file(WRITE ${PAL_PACKAGING_OUT}/copyright
     "${pal_copyright}xterm.js:\n\n${pal_xterm_licence}\nThe fit add-on:\n\n${pal_fit_licence}")
install(FILES ${PAL_PACKAGING_OUT}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME palisandrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Palisandrix developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "terminal client for serial consoles, SSH and SFTP")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Palisandrix developers <developers@palisandrix.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_PACKAGE_DESCRIPTION
    "Palisandrix puts serial consoles, SSH terminals and a local shell side by side\n\
in one window, with an SFTP browser and editor, folder sync and an encrypted\n\
inventory of saved hosts.")
# Depends come from the executable's libraries; what no library names is recommended.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-color-emoji")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "rsync, sshpass")
include(CPack)
