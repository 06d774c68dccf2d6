# GUI tests that need more than the unit libraries: the GTK shell (window, tray, notifier)
# for window_gui_test, and the page in headless Chromium (playwright-core from npm).
if(TRAILVEX_GUI)
  add_library(tvx_gtk STATIC ${APP_DIR}/shell_window_gtk.cpp ${APP_DIR}/shell_tray_gtk.cpp)
  target_link_libraries(tvx_gtk PUBLIC tvx_window tvx_gui_deps)
  target_link_libraries(window_gui_test PRIVATE tvx_gtk)
  # Tests that look at the X server as a window manager would (what is on screen, what asks
  # to be minimised), and own names on the session bus as a tray host would.
  pkg_check_modules(XSESSION REQUIRED IMPORTED_TARGET x11 gio-2.0)
  target_link_libraries(window_gui_test PRIVATE PkgConfig::XSESSION)
  target_link_libraries(tray_process_gui_test PRIVATE PkgConfig::XSESSION)
endif()

# The page test needs node; without it the test is skipped (exit 77), never failed.
add_test(NAME page_gui_test
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/run.sh ${PROJECT_BINARY_DIR}/artifacts/page)
set_tests_properties(page_gui_test PROPERTIES LABELS gui TIMEOUT 600 SKIP_RETURN_CODE 77)
