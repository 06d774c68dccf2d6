# Test executables: desktop/tests/<name>_test.cpp. The label comes from the name:
#   *_gui_test.cpp -> gui (needs a display), *_integration_test.cpp -> integration, else unit.
# Each links the unit named by its first word (tvx_<unit>) when there is one, else the whole
# core, plus the shared test kit in desktop/tests/kit.
find_package(GTest REQUIRED)
include(GoogleTest)

set(TESTS_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests)
file(GLOB _kit CONFIGURE_DEPENDS ${TESTS_DIR}/kit/*.cpp)
if(NOT _kit)
  set(_kit ${CMAKE_CURRENT_BINARY_DIR}/kit_empty.cpp)
  file(WRITE ${_kit} "")
endif()
add_library(tvx_testkit STATIC ${_kit})
target_include_directories(tvx_testkit PUBLIC ${TESTS_DIR} ${HTTPLIB_INCLUDE})
target_link_libraries(tvx_testkit PUBLIC tvx_release tvx_publish GTest::gtest Threads::Threads)
target_link_libraries(tvx_testkit PUBLIC PkgConfig::CPPHTTPLIB)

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
  target_link_libraries(${name} PRIVATE tvx_testkit GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${TRAILVEX_GENERATED})
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${label} TIMEOUT 600
    DISCOVERY_TIMEOUT 120
    DISCOVERY_MODE PRE_TEST)
endforeach()

# The GTK shell for GUI tests and the page test in Chromium.
include(${TESTS_DIR}/page/gui.cmake)

# Tests that start the built program need it built first.
if(TARGET tray_process_gui_test AND TARGET trailvex)
  add_dependencies(tray_process_gui_test trailvex)
endif()
