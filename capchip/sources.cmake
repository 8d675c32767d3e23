# Sources and build settings shared by the library's Linux build and its Windows cross builds.
set(TOLUCAP_PORTABLE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/device_discovery.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/driver_interface.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/exports.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/jpeg_header.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/library_lifetime.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/ram_image.cpp)
# Callers see only tolucap.h; the other headers stay beside their sources.
set(TOLUCAP_INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR}/include)

# The USB vendor identifier the library looks for in a capture device's hardware ID. The default
# is a stand-in; a packager sets the chip's real identifier here.
set(TOLUCAP_VENDOR_ID "0x1B3F" CACHE STRING "USB vendor identifier of the capture chip, hexadecimal (e.g. 0x1B3F)")

# Hands TOLUCAP_VENDOR_ID to target's sources (and, with PUBLIC, to those of its users).
function(tolucap_use_vendor_id target scope)
  if(NOT TOLUCAP_VENDOR_ID MATCHES "^(0[xX])?([0-9A-Fa-f][0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?)$")
    message(FATAL_ERROR "TOLUCAP_VENDOR_ID must be a 16-bit hexadecimal number such as 0x1B3F, "
                        "not '${TOLUCAP_VENDOR_ID}'")
  endif()
  target_compile_definitions(${target} ${scope} TOLUCAP_VENDOR_ID=0x${CMAKE_MATCH_2})
endfunction()
