# Install layout of the published app and its Debian package (CPack, DEB generator).
#   bin/trailvex
#   share/trailvex/app/ui.html, share/trailvex/TrailvexLogo-256.png, share/trailvex/velkarn-crest.png
#   share/applications/trailvex.desktop, share/icons/hicolor/256x256/apps/trailvex.png
# The app finds its resource folder from its own path (<prefix>/bin -> <prefix>/share/trailvex).
# A fuzzing build makes no app.
if(TRAILVEX_FUZZ)
  return()
endif()
include(GNUInstallDirs)

install(TARGETS trailvex RUNTIME DESTINATION bin COMPONENT app)
install(FILES ${PROJECT_SOURCE_DIR}/desktop/app/ui.html
        DESTINATION share/trailvex/app COMPONENT app)
install(FILES ${PROJECT_SOURCE_DIR}/assets/branding/TrailvexLogo-256.png
              ${PROJECT_SOURCE_DIR}/desktop/app/velkarn-crest.png
        DESTINATION share/trailvex COMPONENT app)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/trailvex.desktop
        DESTINATION share/applications COMPONENT app)
install(FILES ${PROJECT_SOURCE_DIR}/assets/branding/TrailvexLogo-256.png
        DESTINATION share/icons/hicolor/256x256/apps RENAME trailvex.png COMPONENT app)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trailvex)
set(CPACK_DEBIAN_PACKAGE_NAME trailvex)
set(CPACK_PACKAGE_VENDOR "Trailvex")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop companion of the Tolvane/Trailvex World of Warcraft addons")
set(CPACK_PACKAGE_CONTACT "Trailvex <trailvex@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};Trailvex;app;/")
# The version of a published build carries its stamp; a developer copy is 0.0.0.
if(TRAILVEX_BUILD)
  set(CPACK_PACKAGE_VERSION "0.0.0+${TRAILVEX_BUILD}")
else()
  set(CPACK_PACKAGE_VERSION "0.0.0")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the app uses at run time but does not link: WebKitGTK (loaded when the window first
# shows its page), the opener of folders and addresses, the process list.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libwebkit2gtk-4.1-0, xdg-utils, procps")
include(CPack)
