# Sources shared by the library's Linux build and its Windows cross build.
set(TOLUCAP_PORTABLE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/device_discovery.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/driver_interface.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/exports.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/jpeg_header.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/library_lifetime.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/ram_image.cpp)
# Callers see only tolucap.h; the other headers stay beside their sources.
set(TOLUCAP_INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR}/include)
