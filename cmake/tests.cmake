if(NOT VELCOR_BUILD_TESTS)
  return()
endif()
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# Headless driver: the real dispatcher behind a line protocol on stdin/stdout.
add_executable(velcor-bridge tools/velcor_bridge.cpp)
target_link_libraries(velcor-bridge PRIVATE velcor_core)

# The test sshd for the window tests: one JSON line out, stopped when stdin closes.
add_executable(velcor-test-sshd tools/test_sshd.cpp tests/support/sshd.cpp tests/support/temp_folder.cpp)
target_include_directories(velcor-test-sshd PRIVATE tests)
target_link_libraries(velcor-test-sshd PRIVATE velcor_core)

# Swaps a file in at another program's open or close of a file in a folder.
add_executable(velcor-test-swapper tools/test_swapper.cpp)

file(GLOB VELCOR_UNIT_TESTS CONFIGURE_DEPENDS tests/unit/*.cpp tests/support/*.cpp)
add_executable(velcor_tests ${VELCOR_UNIT_TESTS})
target_include_directories(velcor_tests PRIVATE tests)
# Its own main (tests/support/test_main.cpp), not GTest::gtest_main.
target_link_libraries(velcor_tests PRIVATE velcor_core GTest::gtest GTest::gmock PkgConfig::HTTPLIB)
target_compile_definitions(velcor_tests PRIVATE
  VELCOR_BRIDGE_EXE="$<TARGET_FILE:velcor-bridge>"
  VELCOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(velcor_tests velcor-bridge)
gtest_discover_tests(velcor_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

find_package(benchmark QUIET)
file(GLOB VELCOR_BENCHES CONFIGURE_DEPENDS tests/bench/*.cpp)
if(benchmark_FOUND AND VELCOR_BENCHES)
  # The SSH benchmark runs the test sshd.
  add_executable(velcor_bench ${VELCOR_BENCHES} tests/support/sshd.cpp tests/support/temp_folder.cpp)
  target_include_directories(velcor_bench PRIVATE tests)
  target_link_libraries(velcor_bench PRIVATE velcor_core benchmark::benchmark benchmark::benchmark_main)
endif()

# The front-end's unit tests run under the same runner.
find_program(NPM_EXECUTABLE npm)
if(NPM_EXECUTABLE AND EXISTS ${CMAKE_SOURCE_DIR}/frontend/package.json)
  add_test(NAME frontend_unit COMMAND ${NPM_EXECUTABLE} test WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/frontend)
  set_tests_properties(frontend_unit PROPERTIES TIMEOUT 600)
endif()

# The views in Chromium against a fake native side (frontend/browser/).
if(NPM_EXECUTABLE AND EXISTS ${CMAKE_SOURCE_DIR}/frontend/browser)
  add_test(NAME frontend_views COMMAND ${NPM_EXECUTABLE} run test:browser WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/frontend)
  set_tests_properties(frontend_views PROPERTIES TIMEOUT 900
    ENVIRONMENT "VELCOR_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots/browser")
endif()
