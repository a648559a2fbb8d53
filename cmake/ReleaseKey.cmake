# The public half of the key that signs client releases, compiled into the
# self-update check. A build without one refuses every update.
set(CINDRAL_RELEASE_PUBLIC_KEY "" CACHE FILEPATH "PEM file of the release signing public key")
set(CINDRAL_RELEASE_KEY_PEM "")
if(CINDRAL_RELEASE_PUBLIC_KEY)
  file(READ "${CINDRAL_RELEASE_PUBLIC_KEY}" CINDRAL_RELEASE_KEY_PEM)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CINDRAL_RELEASE_PUBLIC_KEY}")
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/release_key.h.in" "${PROJECT_BINARY_DIR}/generated/release_key.h" @ONLY)
include_directories("${PROJECT_BINARY_DIR}/generated")
