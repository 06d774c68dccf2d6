# Install layout of the published programs and their Debian packages (CPack, DEB generator).
# Package trailvex (component app), for players:
#   bin/trailvex
#   share/trailvex/app/ui.html, share/trailvex/TrailvexLogo-256.png, share/trailvex/velkarn-crest.png
#   share/applications/trailvex.desktop, share/icons/hicolor/256x256/apps/trailvex.png
#   share/man/man1/trailvex.1.gz, share/doc/trailvex/{copyright,changelog.gz}
#   share/lintian/overrides/trailvex (each override with its reason)
#   with an apt repository given (TRAILVEX_APT_SOURCE, TRAILVEX_APT_KEYRING):
#   share/trailvex/trailvex.sources, /etc/apt/sources.list.d/trailvex.sources (a link to it),
#   share/keyrings/trailvex-archive-keyring.gpg
# Package trailvex-publish (component publish), the maker's tool:
#   bin/trailvex-publish, share/man/man1/trailvex-publish.1.gz,
#   share/doc/trailvex-publish/{copyright,changelog.gz}
# The app finds its resource folder from its own path (<prefix>/bin -> <prefix>/share/trailvex).
# A fuzzing build makes no app.
if(TRAILVEX_FUZZ)
  return()
endif()
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/version.cmake)

set(TRAILVEX_MAINTAINER "Trailvex <packages@trailvex.app>" CACHE STRING
  "The maintainer named by the Debian packages (Name <address>)")
trailvex_deb_version(_deb_version "${TRAILVEX_BUILD}" "${TRAILVEX_PUBLISHED}")

set(_pkg ${CMAKE_CURRENT_LIST_DIR})
set(_out ${PROJECT_BINARY_DIR}/package-files)
file(MAKE_DIRECTORY ${_out})
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${_pkg}/trailvex.1 ${PROJECT_SOURCE_DIR}/tools/publish/trailvex-publish.1 ${_pkg}/changelog.in
  ${_pkg}/trailvex.sources.in ${_pkg}/trailvex.lintian-overrides ${_pkg}/trailvex-apt.lintian-overrides)

# gzip -9n: what Debian asks of manual pages and changelogs (no name, no time: reproducible).
function(_trailvex_gzip from to)
  execute_process(COMMAND gzip -9n -c ${from} OUTPUT_FILE ${to} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip of ${from} failed")
  endif()
endfunction()

# The changelog has one entry: this build, dated at its publication (now for a developer copy).
if(TRAILVEX_PUBLISHED)
  execute_process(COMMAND date -u -R -d "${TRAILVEX_PUBLISHED}" OUTPUT_VARIABLE DEB_DATE
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
else()
  execute_process(COMMAND date -u -R OUTPUT_VARIABLE DEB_DATE OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed)
endif()
if(failed)
  message(FATAL_ERROR "the changelog's date could not be made from '${TRAILVEX_PUBLISHED}'")
endif()
set(DEB_VERSION ${_deb_version})
set(DEB_MAINTAINER "${TRAILVEX_MAINTAINER}")
set(DEB_BUILD "${TRAILVEX_BUILD}")
set(DEB_PUBLISHED "${TRAILVEX_PUBLISHED}")
if(NOT DEB_BUILD)
  set(DEB_BUILD "dev")
  set(DEB_PUBLISHED "never (a developer copy)")
endif()
foreach(_name trailvex trailvex-publish)
  set(DEB_PACKAGE ${_name})
  configure_file(${_pkg}/changelog.in ${_out}/${_name}/changelog @ONLY)
  _trailvex_gzip(${_out}/${_name}/changelog ${_out}/${_name}/changelog.gz)
endforeach()
_trailvex_gzip(${_pkg}/trailvex.1 ${_out}/trailvex.1.gz)
_trailvex_gzip(${PROJECT_SOURCE_DIR}/tools/publish/trailvex-publish.1 ${_out}/trailvex-publish.1.gz)

install(TARGETS trailvex RUNTIME DESTINATION bin COMPONENT app)
install(FILES ${PROJECT_SOURCE_DIR}/desktop/app/ui.html
        DESTINATION share/trailvex/app COMPONENT app)
install(FILES ${PROJECT_SOURCE_DIR}/assets/branding/TrailvexLogo-256.png
              ${PROJECT_SOURCE_DIR}/desktop/app/velkarn-crest.png
        DESTINATION share/trailvex COMPONENT app)
install(FILES ${_pkg}/trailvex.desktop DESTINATION share/applications COMPONENT app)
install(FILES ${PROJECT_SOURCE_DIR}/assets/branding/TrailvexLogo-256.png
        DESTINATION share/icons/hicolor/256x256/apps RENAME trailvex.png COMPONENT app)
install(FILES ${_out}/trailvex.1.gz DESTINATION share/man/man1 COMPONENT app)
install(FILES ${_pkg}/copyright ${_out}/trailvex/changelog.gz
        DESTINATION share/doc/trailvex COMPONENT app)
# The subscription to the maker's apt repository (trailvex-publish apt), when the package is
# built with its address and key: the source entry and the repository's public key as the
# keyring the entry trusts alone. Without both the package installs neither and its updates
# come as new files. The entry in sources.list.d is a link to the package's own copy, not a
# conffile: a conffile stays after a removal while the keyring goes, and apt would then warn
# at every update that the repository's key is missing. So the entry and its keyring come
# and go together, with the package.
set(TRAILVEX_APT_SOURCE "" CACHE STRING
  "The address of the apt repository the trailvex package subscribes to (empty: none)")
set(TRAILVEX_APT_SUITE "stable" CACHE STRING "The suite of that repository")
set(TRAILVEX_APT_KEYRING "" CACHE FILEPATH
  "The repository's public key as a binary OpenPGP keyring (gpg --dearmor)")
if(TRAILVEX_APT_SOURCE OR TRAILVEX_APT_KEYRING)
  if(NOT TRAILVEX_APT_SOURCE OR NOT TRAILVEX_APT_KEYRING)
    message(FATAL_ERROR "a package that subscribes to the apt repository needs both "
      "TRAILVEX_APT_SOURCE and TRAILVEX_APT_KEYRING")
  endif()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE APT_ARCH
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg --print-architecture failed")
  endif()
  set(APT_SOURCE "${TRAILVEX_APT_SOURCE}")
  set(APT_SUITE "${TRAILVEX_APT_SUITE}")
  configure_file(${_pkg}/trailvex.sources.in ${_out}/trailvex.sources @ONLY)
  configure_file(${TRAILVEX_APT_KEYRING} ${_out}/trailvex-archive-keyring.gpg COPYONLY)
  file(CREATE_LINK /usr/share/trailvex/trailvex.sources ${_out}/trailvex.sources.link SYMBOLIC)
  # The entry's place is absolute: an install that is not staged (no DESTDIR) would write into
  # this machine's own apt configuration, so it stops first.
  install(CODE "if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
      message(FATAL_ERROR \"the trailvex package with its apt source installs only into a DESTDIR\")
    endif()" COMPONENT app)
  install(FILES ${_out}/trailvex.sources DESTINATION share/trailvex COMPONENT app)
  install(FILES ${_out}/trailvex.sources.link DESTINATION /etc/apt/sources.list.d
    RENAME trailvex.sources COMPONENT app)
  install(FILES ${_out}/trailvex-archive-keyring.gpg DESTINATION share/keyrings COMPONENT app)
  # Its lintian overrides: those of every package, then the source entry's.
  file(READ ${_pkg}/trailvex.lintian-overrides _overrides)
  file(READ ${_pkg}/trailvex-apt.lintian-overrides _apt_overrides)
  file(WRITE ${_out}/trailvex.lintian-overrides "${_overrides}${_apt_overrides}")
  set(_overrides ${_out}/trailvex.lintian-overrides)
else()
  set(_overrides ${_pkg}/trailvex.lintian-overrides)
endif()
install(FILES ${_overrides} DESTINATION share/lintian/overrides RENAME trailvex COMPONENT app)

install(TARGETS trailvex-publish RUNTIME DESTINATION bin COMPONENT publish)
install(FILES ${_out}/trailvex-publish.1.gz DESTINATION share/man/man1 COMPONENT publish)
install(FILES ${_pkg}/copyright ${_out}/trailvex-publish/changelog.gz
        DESTINATION share/doc/trailvex-publish COMPONENT publish)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trailvex)
set(CPACK_PACKAGE_VENDOR "Trailvex")
set(CPACK_PACKAGE_CONTACT "${TRAILVEX_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TRAILVEX_MAINTAINER}")
set(CPACK_PACKAGE_VERSION "${_deb_version}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${_deb_version}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};Trailvex;ALL;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL app publish)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://trailvex.app")

set(CPACK_DEBIAN_APP_PACKAGE_NAME trailvex)
set(CPACK_DEBIAN_APP_PACKAGE_SECTION utils)
# What the app uses at run time but does not link: WebKitGTK (loaded when the window first
# shows its page; 2.40 brought the script messages with replies that the page's calls use),
# the opener of folders and addresses, the process list.
set(CPACK_DEBIAN_APP_PACKAGE_DEPENDS "libwebkit2gtk-4.1-0 (>= 2.40), xdg-utils, procps")
set(CPACK_COMPONENT_APP_DESCRIPTION
"desktop companion of the Tolvane and Trailvex World of Warcraft addons
Trailvex lives in the system tray and keeps the addons a player ticked
installed and current. Every build is checked before it is installed: the
Ed25519 signature of its manifest and the SHA-256 of its archive and of each
file. Addon folders are swapped into the game client by renaming whole
folders; the replaced copy is kept for a roll-back, and a build that needs a
restart of the game waits until the game has closed.
.
After a sign-in with Discord it uploads the rows the addons recorded in the
game's saved-variables files and removes them once the server holds them.
The game client is also found inside Wine, Lutris, Steam (Proton) and Bottles
prefixes.")

set(CPACK_DEBIAN_PUBLISH_PACKAGE_NAME trailvex-publish)
set(CPACK_DEBIAN_PUBLISH_PACKAGE_SECTION devel)
# What its apt command runs: apt-ftparchive, gpg (with its agent) and gpgv.
set(CPACK_DEBIAN_PUBLISH_PACKAGE_RECOMMENDS "apt-utils, gnupg, gpgv")
set(CPACK_COMPONENT_PUBLISH_DESCRIPTION
"maker's tool for signed builds of the Trailvex addons
trailvex-publish makes the Ed25519 signing key of the Trailvex companion app,
publishes signed builds of the addons and of the app into a build source,
publishes the app's Debian packages as a signed apt repository, and checks a
published build the way the app does. A publish is all or nothing
for the players, and a build the app would refuse, a key it does not trust or
a file holding a private key is refused before anything is written.")
include(CPack)
