# Test executables: desktop/tests/<name>_test.cpp. The label comes from the name:
#   *_gui_test.cpp -> gui (needs a display), *_integration_test.cpp -> integration, else unit.
# Each links the unit named by its first word (tvx_<unit>) when there is one, else the whole
# core, plus the shared test kit in desktop/tests/kit.
find_package(GTest REQUIRED)
include(GoogleTest)

set(TESTS_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests)
file(GLOB _kit CONFIGURE_DEPENDS ${TESTS_DIR}/kit/*.cpp)
if(NOT _kit)
  message(FATAL_ERROR "the test kit (desktop/tests/kit/*.cpp) is missing")
endif()
add_library(tvx_testkit STATIC ${_kit})
target_include_directories(tvx_testkit PUBLIC ${TESTS_DIR} ${HTTPLIB_INCLUDE} ${TRAILVEX_GENERATED})
target_link_libraries(tvx_testkit PUBLIC tvx_release tvx_publish GTest::gtest Threads::Threads)
target_link_libraries(tvx_testkit PUBLIC PkgConfig::CPPHTTPLIB)

# Every test process runs with a home of its own (desktop/tests/main/main.cpp makes it under
# the build's test-home and removes it at the end), so that nothing a test leaves (the log,
# the backups, a data folder) reaches the home of the developer running it, the copy of
# Trailvex that may be running there, or another test running beside it.
set(TEST_HOME ${CMAKE_CURRENT_BINARY_DIR}/test-home)
file(MAKE_DIRECTORY ${TEST_HOME})
set(TEST_HOME_ENV ENVIRONMENT TRAILVEX_TEST_HOMES=${TEST_HOME})
add_library(tvx_testmain OBJECT ${TESTS_DIR}/main/main.cpp)
target_link_libraries(tvx_testmain PUBLIC GTest::gtest)

file(GLOB _tests CONFIGURE_DEPENDS ${TESTS_DIR}/*_test.cpp)
foreach(src ${_tests})
  get_filename_component(name ${src} NAME_WE)
  string(REGEX MATCH "^[a-z]+" unit ${name})
  if(name MATCHES "_gui_test$")
    set(label gui)
  elseif(name MATCHES "_integration_test$")
    set(label integration)
  else()
    set(label unit)
  endif()
  add_executable(${name} ${src})
  if(TARGET tvx_${unit})
    target_link_libraries(${name} PRIVATE tvx_${unit})
  else()
    target_link_libraries(${name} PRIVATE trailvex_core)
  endif()
  target_link_libraries(${name} PRIVATE tvx_testkit tvx_testmain GTest::gmock)
  target_include_directories(${name} PRIVATE ${TRAILVEX_GENERATED})
  # Tests that start or look for a process named like the game never run side by side, nor
  # do tests that show windows on the session's one screen (a window test's screenshot of the
  # screen would hold another test's window): one lock serves both.
  set(lock)
  if(name MATCHES "^(desktop|tray_app_gui|window_gui)_test$")
    set(lock RESOURCE_LOCK game_process_and_screen)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${label} TIMEOUT 600 ${lock} ${TEST_HOME_ENV}
    DISCOVERY_TIMEOUT 120
    DISCOVERY_MODE PRE_TEST)
endforeach()

# The show request (desktop) is tested beside the single-instance lock it answers for.
target_link_libraries(system_test PRIVATE tvx_desktop)

# The GTK shell for GUI tests and the page test in Chromium.
include(${TESTS_DIR}/page/gui.cmake)

# Tests that start the built program need it built first.
add_dependencies(tray_process_gui_test trailvex)
add_dependencies(tray_start_integration_test trailvex)

# The end-to-end test drives the real program, built a second time as trailvex-e2e: the same
# sources and libraries, except that it trusts one key made for the test at build time (its
# own definition of TRUSTED_KEYS is linked ahead of the library's). It reads and clicks the
# page through the accessibility bus (libatspi) and quits from the tray menu over D-Bus.
if(TRAILVEX_GUI)
  set(_e2e ${CMAKE_CURRENT_BINARY_DIR}/e2e)
  add_custom_command(OUTPUT ${_e2e}/trusted_keys.cpp ${_e2e}/signing.pem
    COMMAND ${CMAKE_COMMAND} -DPUBLISH=$<TARGET_FILE:trailvex-publish> -DOUT=${_e2e}
      -P ${TESTS_DIR}/e2e_keys.cmake
    DEPENDS trailvex-publish ${TESTS_DIR}/e2e_keys.cmake
    COMMENT "Making the end-to-end test's signing key")
  get_target_property(_app_sources trailvex SOURCES)
  add_executable(trailvex-e2e ${_e2e}/trusted_keys.cpp ${_app_sources})
  set_target_properties(trailvex-e2e PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${_e2e})
  target_link_libraries(trailvex-e2e PRIVATE trailvex_core tvx_gui_deps)
  target_compile_definitions(trailvex-e2e PRIVATE TRAILVEX_GUI=1)

  pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2 gio-2.0)
  target_link_libraries(tray_app_gui_test PRIVATE PkgConfig::ATSPI)
  target_compile_definitions(tray_app_gui_test PRIVATE
    TRAILVEX_E2E_APP="${_e2e}/trailvex-e2e" TRAILVEX_E2E_KEY="${_e2e}/signing.pem")
  add_dependencies(tray_app_gui_test trailvex-e2e trailvex-devserver)
endif()

# The Debian package's version orders builds by publication time, as dpkg compares them.
add_test(NAME package_version_test
  COMMAND ${CMAKE_COMMAND} -P ${PROJECT_SOURCE_DIR}/desktop/package/version_test.cmake)
set_tests_properties(package_version_test PROPERTIES LABELS unit)

# The include check between the units (scripts/check-includes), run on copies of the tree that
# each hold one forbidden include.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME check_includes_test
  COMMAND ${Python3_EXECUTABLE} ${TESTS_DIR}/check_includes_test.py ${PROJECT_SOURCE_DIR})
set_tests_properties(check_includes_test PROPERTIES LABELS unit TIMEOUT 300)
add_test(NAME package_desktop_entry_test
  COMMAND sh ${PROJECT_SOURCE_DIR}/desktop/package/desktop_entry_test.sh
    ${PROJECT_SOURCE_DIR}/desktop/package/trailvex.desktop)
set_tests_properties(package_desktop_entry_test PROPERTIES LABELS unit)

# A player's updates on Linux, end to end: the maker's apt repository served on 127.0.0.1,
# packages made by desktop/package/package.cmake that subscribe to it, apt-get in a throw-away
# root. Needs root (skipped, 77, without it).
add_test(NAME apt_repository_integration_test
  COMMAND bash ${TESTS_DIR}/apt/repository_test.sh $<TARGET_FILE:trailvex-publish>
    ${PROJECT_SOURCE_DIR})
set_tests_properties(apt_repository_integration_test PROPERTIES
  LABELS integration TIMEOUT 300 SKIP_RETURN_CODE 77)
