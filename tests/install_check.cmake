# Installs the build tree into a fresh prefix, as a user would with
# "cmake --install", and checks that the client comes alone and runs.
# Given: BUILD_DIR, PREFIX, VERSION.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
endif()
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
if(NOT installed STREQUAL "bin/cindral")
  message(FATAL_ERROR "installed files are not the client alone: ${installed}")
endif()
execute_process(COMMAND "${PREFIX}/bin/cindral" --version RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "Cindral version ${VERSION}\n")
  message(FATAL_ERROR "the installed client answered --version with ${rc}: ${out}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
