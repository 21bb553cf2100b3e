# The window executable: the GTK 3 + WebKitGTK layer over the core library.
if(NOT VELCOR_BUILD_GUI)
  return()
endif()

option(VELCOR_DEV_SERVER "Load the page from the front-end dev server on http://localhost:1420/" OFF)

pkg_check_modules(GTK_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)

# The page's transport is a front-end file that the layer injects as it is;
# editing it configures again.
set(VELCOR_TRANSPORT_JS "${CMAKE_SOURCE_DIR}/frontend/src/bridge/transport.js")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VELCOR_TRANSPORT_JS}")
file(READ "${VELCOR_TRANSPORT_JS}" VELCOR_TRANSPORT_SOURCE)
string(FIND "${VELCOR_TRANSPORT_SOURCE}" ")velcor_js\"" VELCOR_TRANSPORT_CLASH)
if(NOT VELCOR_TRANSPORT_CLASH EQUAL -1)
  message(FATAL_ERROR "${VELCOR_TRANSPORT_JS} holds the delimiter of the string it is embedded in")
endif()
set(VELCOR_TRANSPORT_CPP "${CMAKE_BINARY_DIR}/generated/transport_script.cpp")
file(CONFIGURE OUTPUT "${VELCOR_TRANSPORT_CPP}" CONTENT [=[
#include "platform/gtk/layer.hpp"

namespace velcor::gtk {
const std::string_view kTransportScript = R"velcor_js(@VELCOR_TRANSPORT_SOURCE@)velcor_js";
}  // namespace velcor::gtk
]=] @ONLY)

file(GLOB VELCOR_GTK_SOURCES CONFIGURE_DEPENDS src/platform/gtk/*.cpp)
add_library(velcor_gtk STATIC ${VELCOR_GTK_SOURCES} "${VELCOR_TRANSPORT_CPP}")
target_link_libraries(velcor_gtk PUBLIC velcor_core velcor_assets PkgConfig::GTK_WEBKIT)
if(VELCOR_DEV_SERVER)
  target_compile_definitions(velcor_gtk PRIVATE VELCOR_DEV_SERVER)
endif()

add_executable(velcorpdf src/main.cpp)
target_link_libraries(velcorpdf PRIVATE velcor_gtk)

# Smoke test of the real window under a virtual display: a harness drives the
# page that the layer serves from the embedded table.
if(VELCOR_BUILD_TESTS)
  enable_testing()
  add_executable(velcor_gui_smoke tests/gui/smoke.cpp)
  target_link_libraries(velcor_gui_smoke PRIVATE velcor_gtk)
  target_compile_definitions(velcor_gui_smoke PRIVATE VELCOR_DIST_DIR="${CMAKE_SOURCE_DIR}/dist")
  add_test(NAME gui_smoke
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/gui/run_smoke.sh $<TARGET_FILE:velcor_gui_smoke> ${CMAKE_BINARY_DIR})
  set_tests_properties(gui_smoke PROPERTIES TIMEOUT 600)
endif()

# Without a display the framework cannot be built: start-up must end with 101.
if(VELCOR_BUILD_TESTS)
  add_test(NAME gui_no_display_exit_101
    COMMAND bash -c "out=$(env -u DISPLAY -u WAYLAND_DISPLAY \"$0\" 2>&1); rc=$?; echo \"$out\"; [ $rc -eq 101 ] && [[ $out == 'failed to start the VelcorPDF application: '* ]]"
            $<TARGET_FILE:velcorpdf>)
  set_tests_properties(gui_no_display_exit_101 PROPERTIES TIMEOUT 30)
endif()

# The real window over WebDriver: one ctest entry per tests/window/*.test.mjs.
find_program(NODE_EXECUTABLE node)
if(VELCOR_BUILD_TESTS AND NODE_EXECUTABLE)
  file(GLOB VELCOR_WINDOW_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/window/*.test.mjs)
  foreach(window_test IN LISTS VELCOR_WINDOW_TESTS)
    get_filename_component(window_name ${window_test} NAME)
    string(REGEX REPLACE "\\.test\\.mjs$" "" window_name ${window_name})
    add_test(NAME window_${window_name}
      COMMAND bash ${CMAKE_SOURCE_DIR}/tests/window/run.sh ${window_test} ${CMAKE_BINARY_DIR})
    # One real window at a time: several web processes at once starve each
    # other on a small machine and their sessions time out. The files that
    # load, draw and recognise the most get more time on a slow machine, and
    # the remote road with its folder of 300,000 files, and the files replaced
    # or still being written under a card (40 MB orders, reads waited out, writers
    # that pause).
    set(window_timeout 300)
    if(window_name MATCHES "^(hostile|documents|ocr|remote|remote_stalled|flows|replaced_local|replaced_remote|half_written|writers)$")
      set(window_timeout 600)
    endif()
    set_tests_properties(window_${window_name} PROPERTIES TIMEOUT ${window_timeout} RESOURCE_LOCK real_window)
  endforeach()
  # A burst of 500 files into the watched folder: about a minute when quiet,
  # many more on two loaded cores.
  if(TEST window_limits)
    set_tests_properties(window_limits PROPERTIES TIMEOUT 1800)
  endif()
  # Four heavy drawings, each drawn to its operation limit: about 3 minutes on
  # two busy cores, 6 when the drawn operations are kept.
  if(TEST window_drawings)
    set_tests_properties(window_drawings PROPERTIES TIMEOUT 900)
  endif()
endif()
