# The public half of the key that signs client releases, compiled into the
# self-update check. A build without one never installs a release: it warns
# that a newer version is available and goes on.
set(CINDRAL_RELEASE_PUBLIC_KEY "" CACHE FILEPATH "PEM file of the release signing public key")

# cindral_release_key(<name> <PEM file, or "" for none>)
# An object library that defines the key an executable trusts. The key belongs
# to the executable, not to a library: the shipped client takes the configured
# key, and test programs take the test key, from the same libraries.
function(cindral_release_key name pem_file)
  set(CINDRAL_RELEASE_KEY_PEM "")
  if(pem_file)
    file(READ "${pem_file}" CINDRAL_RELEASE_KEY_PEM)
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${pem_file}")
  endif()
  set(source "${PROJECT_BINARY_DIR}/generated/${name}.cpp")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/release_key.cpp.in" "${source}" @ONLY)
  add_library(${name} OBJECT "${source}")
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src")
endfunction()
