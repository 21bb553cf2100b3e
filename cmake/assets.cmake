# The front-end, compressed into the program: a build tool walks the built
# front-end folder and writes the streams, an assembler file that .incbin's
# them and the C++ tables; they become the static library velcor_assets.

set(VELCOR_DIST_DIR "${CMAKE_SOURCE_DIR}/dist" CACHE PATH "The built front-end folder that is embedded")
if(NOT IS_DIRECTORY "${VELCOR_DIST_DIR}")
  message(FATAL_ERROR
    "The front-end folder ${VELCOR_DIST_DIR} does not exist. Build the front-end first "
    "(`make test` or `make run` do it, or `cd frontend && npm ci && npm run build`), then run CMake again.")
endif()

enable_language(ASM)

add_executable(embed_assets tools/embed_assets.cpp)
target_include_directories(embed_assets PRIVATE src)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto Threads::Threads)

file(GLOB_RECURSE VELCOR_DIST_FILES CONFIGURE_DEPENDS "${VELCOR_DIST_DIR}/*")
set(VELCOR_ASSETS_OUT "${CMAKE_BINARY_DIR}/embedded_assets")
# A removed file makes no remaining input newer: this list, rewritten only when
# it changes, makes the table follow removals too.
list(JOIN VELCOR_DIST_FILES "\n" VELCOR_DIST_LIST)
file(CONFIGURE OUTPUT ${VELCOR_ASSETS_OUT}/dist-files.txt CONTENT "${VELCOR_DIST_LIST}\n" @ONLY)
add_custom_command(
  OUTPUT ${VELCOR_ASSETS_OUT}/embedded_assets.s ${VELCOR_ASSETS_OUT}/embedded_assets.cpp
  COMMAND embed_assets "${VELCOR_DIST_DIR}" "${VELCOR_ASSETS_OUT}"
  DEPENDS embed_assets ${VELCOR_DIST_FILES} ${VELCOR_ASSETS_OUT}/dist-files.txt
  COMMENT "Embedding the front-end from ${VELCOR_DIST_DIR}"
  VERBATIM)

add_library(velcor_assets STATIC ${VELCOR_ASSETS_OUT}/embedded_assets.s ${VELCOR_ASSETS_OUT}/embedded_assets.cpp)
target_link_libraries(velcor_assets PUBLIC velcor_core)

if(TARGET velcor_tests)
  target_link_libraries(velcor_tests PRIVATE velcor_assets)
  target_compile_definitions(velcor_tests PRIVATE
    VELCOR_DIST_DIR="${VELCOR_DIST_DIR}"
    VELCOR_EMBED_ASSETS_EXE="$<TARGET_FILE:embed_assets>")
  add_dependencies(velcor_tests embed_assets)
endif()
