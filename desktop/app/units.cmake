# The units of the app and what each needs: each unit names the units its own files include
# (it may also include what those use in turn), and nothing else; scripts/check-includes,
# run by scripts/test, holds every #include between the units to this. Sources are found by name: <unit>.cpp and
# <unit>_<part>.cpp, with platform files picked for the system being built:
#   _posix.cpp (not Windows), _linux.cpp (Linux), _win.cpp (Windows), _gtk.cpp (the GUI shell).
# A unit without its header <unit>.h or without a source for this system stops the configure.
function(unit_sources unit out)
  file(GLOB all CONFIGURE_DEPENDS RELATIVE ${APP_DIR} ${APP_DIR}/${unit}.cpp ${APP_DIR}/${unit}_*.cpp)
  set(keep "")
  foreach(f ${all})
    if(f MATCHES "_win\\.cpp$" AND NOT WIN32)
      continue()
    elseif(f MATCHES "_posix\\.cpp$" AND WIN32)
      continue()
    elseif(f MATCHES "_linux\\.cpp$" AND NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
      continue()
    elseif(f MATCHES "_mac\\.cpp$" OR f MATCHES "_gtk\\.cpp$" OR f MATCHES "_main\\.cpp$")
      continue()
    endif()
    list(APPEND keep ${f})
  endforeach()
  set(${out} ${keep} PARENT_SCOPE)
endfunction()

# unit_owns(<unit> <word>): the files named <word>.h, <word>_*.h and <word>_*.cpp are the
# unit's as well (scripts/check-includes reads this); their sources join the unit's library.
function(unit_owns unit word)
  unit_sources(${word} srcs)
  list(TRANSFORM srcs PREPEND ${APP_DIR}/)
  target_sources(tvx_${unit} PRIVATE ${srcs})
endfunction()

# app_leaf(<name>): desktop/app/<name>.h stands below every unit: it includes only the standard
# library, and any file may include it (scripts/check-includes holds it to both).
function(app_leaf name)
  if(NOT EXISTS ${APP_DIR}/${name}.h)
    message(FATAL_ERROR "app_leaf ${name}: desktop/app/${name}.h is missing")
  endif()
endfunction()

macro(unit name)
  if(NOT EXISTS ${APP_DIR}/${name}.h)
    message(FATAL_ERROR "unit ${name}: desktop/app/${name}.h is missing")
  endif()
  unit_sources(${name} srcs)
  trailvex_unit(${name} SOURCES ${srcs} DEPS ${ARGN})
endmacro()

# Build settings that the code reads as constants. (CMake regular expressions have no {n}.)
set(_stamp_defs "")
if(TRAILVEX_BUILD OR TRAILVEX_PUBLISHED)
  if(NOT TRAILVEX_BUILD MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
    message(FATAL_ERROR "TRAILVEX_BUILD must be 8 lower-case hexadecimal digits")
  endif()
  if(NOT TRAILVEX_PUBLISHED MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z$")
    message(FATAL_ERROR "TRAILVEX_PUBLISHED must be YYYY-MM-DDTHH:MM:SSZ")
  endif()
  list(APPEND _stamp_defs TRAILVEX_BUILD="${TRAILVEX_BUILD}" TRAILVEX_PUBLISHED="${TRAILVEX_PUBLISHED}")
endif()
string(REPLACE ";" "," _old_servers "${TRAILVEX_OLD_SERVERS}")
string(REPLACE ";" "," _keys "${TRAILVEX_TRUSTED_KEYS}")

# The one error value of the app, which every unit throws and catches.
app_leaf(error)
# The saved-variables reader and writer stand alone.
unit(savedvars)
unit(system nlohmann_json::nlohmann_json Threads::Threads)
target_compile_definitions(tvx_system PRIVATE ${_stamp_defs})
target_include_directories(tvx_system PRIVATE ${TRAILVEX_GENERATED})
# The disk seam, the copies of the player's files it keeps, and why the system refused a change.
unit(disk tvx_system)
if(WIN32)
  # The refusal explanation asks Windows' Restart Manager who holds a file.
  target_link_libraries(tvx_disk PUBLIC rstrtmgr)
endif()
unit(log tvx_disk)
# Child processes: spawn; on Windows also the Win32 error and text helpers (process_win.h) that
# the Windows files of the units above share.
unit(process Threads::Threads)
# Desktop integration: the process list, opening folders and addresses, start at login, the
# show request of a second start.
unit(desktop tvx_process tvx_log)

unit(http CURL::libcurl Threads::Threads)
unit(release tvx_http tvx_system OpenSSL::Crypto PkgConfig::LIBZIP ZLIB::ZLIB)
target_compile_definitions(tvx_release PRIVATE TRAILVEX_TRUSTED_KEYS="${_keys}")
unit(games tvx_system)
unit(install tvx_release tvx_disk)
# The loopback listener that the sign-in and the page server each keep.
unit(loopback Threads::Threads)
if(WIN32)
  # The loopback listener asks Windows which process owns the other end of a connection.
  target_link_libraries(tvx_loopback PUBLIC iphlpapi)
endif()
unit(auth tvx_http tvx_system tvx_desktop tvx_loopback PkgConfig::LIBSECRET)
target_include_directories(tvx_auth PRIVATE ${HTTPLIB_INCLUDE})
target_link_libraries(tvx_auth PRIVATE PkgConfig::CPPHTTPLIB)
target_compile_definitions(tvx_auth PRIVATE TRAILVEX_SERVER="${TRAILVEX_SERVER}")
unit(catalog tvx_release tvx_disk)
unit(selfupdate tvx_release tvx_disk tvx_process)
# The player's settings (companion.json), below the update pass and the uploader that read them.
unit(settings tvx_auth tvx_release tvx_disk)
target_compile_definitions(tvx_settings PRIVATE
  TRAILVEX_OLD_SERVERS="${_old_servers}")
unit(service tvx_install tvx_games tvx_catalog tvx_auth tvx_selfupdate tvx_settings)
unit(uploads tvx_savedvars tvx_auth tvx_settings tvx_install)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
# The window: the page, its images and the shell (shell*: its interfaces shell.h and shell_gtk.h,
# the headless shell, the Windows shell shell_win.cpp; the GTK shell's shell_*_gtk.cpp join the
# app below). The state document and the bridge's table are the controller's (tray).
unit(window tvx_desktop OpenSSL::Crypto PkgConfig::STB)
target_include_directories(tvx_window PUBLIC ${STB_INCLUDE})
unit_owns(window shell)
unit(pageserver tvx_window tvx_loopback)
unit(tray tvx_pageserver tvx_uploads tvx_service)
target_include_directories(tvx_tray PRIVATE ${STB_INCLUDE})

add_library(trailvex_core INTERFACE)
target_link_libraries(trailvex_core INTERFACE tvx_tray)

if(TRAILVEX_FUZZ)
  return()
endif()

# The app: the GUI shell (GTK window, tray icon, notifications) and main.
if(WIN32)
  # The Windows shell (shell_win.cpp) is part of the window unit.
  file(GLOB _gui CONFIGURE_DEPENDS ${APP_DIR}/*_main.cpp)
else()
  file(GLOB _gui CONFIGURE_DEPENDS ${APP_DIR}/*_gtk.cpp ${APP_DIR}/*_main.cpp)
endif()
if(NOT _gui MATCHES "_main\\.cpp")
  message(FATAL_ERROR "the app's main (desktop/app/*_main.cpp) is missing")
endif()
add_executable(trailvex ${_gui})
target_link_libraries(trailvex PRIVATE trailvex_core)
# The app program carries its build stamp in a section of its own (tray_main.cpp).
target_compile_definitions(trailvex PRIVATE ${_stamp_defs})
if(TRAILVEX_GUI)
  # WebKitGTK is loaded by the window when it first shows its page (dlopen), so the program
  # takes only its headers.
  pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0 ayatana-appindicator3-0.1 libnotify)
  pkg_check_modules(WEBKIT REQUIRED webkit2gtk-4.1)
  add_library(tvx_gui_deps INTERFACE)
  target_link_libraries(tvx_gui_deps INTERFACE PkgConfig::GTK ${CMAKE_DL_LIBS})
  target_include_directories(tvx_gui_deps SYSTEM INTERFACE ${WEBKIT_INCLUDE_DIRS})
  target_link_libraries(trailvex PRIVATE tvx_gui_deps)
  target_compile_definitions(trailvex PRIVATE TRAILVEX_GUI=1)
endif()
