# cindral_library(<name> [DIRS <dir>...] [HEADERS <file>...] [DEPS <target>...])
# One static library per subsystem; its sources are every .cpp file directly inside
# the listed package folders, so adding a file to a package needs no CMake edit.
# HEADERS lists header files (relative to src) that belong to this library though
# their folder belongs to another; a library of headers alone is an INTERFACE one.
function(cindral_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;HEADERS;DEPS" ${ARGN})
  set(sources "")
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# cindral_test(<name> DIRS <dir>... DEPS <target>...)
function(cindral_test name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  set(sources "")
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  # Tests trust the test release key, whatever key the shipped client has.
  target_link_libraries(${name} PRIVATE cindral_test_release_key ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    CINDRAL_BINARY="$<TARGET_FILE:cindral>"
    CINDRAL_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures"
    CINDRAL_TEST_SLOWDOWN=${CINDRAL_TEST_SLOWDOWN}
    CINDRAL_TEST_MEMORY_OVERHEAD=${CINDRAL_TEST_MEMORY_OVERHEAD})
  if(CINDRAL_TEST_MEMORY_RESERVE_MB)
    target_compile_definitions(${name} PRIVATE CINDRAL_TEST_MEMORY_RESERVE_MB=${CINDRAL_TEST_MEMORY_RESERVE_MB})
  endif()
  add_dependencies(${name} cindral)
  # A hung test's bound, not a speed check: the memory cases that run a
  # thousand analyses or rounds of 10 MB loads take up to two minutes on two
  # busy cores in the unoptimised build.
  math(EXPR timeout "300 * ${CINDRAL_TEST_SLOWDOWN}")
  set(properties TIMEOUT ${timeout})
  if(CINDRAL_TEST_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT_MODIFICATION "${CINDRAL_TEST_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT ${timeout} PROPERTIES ${properties})
endfunction()
