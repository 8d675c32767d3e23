# The channel core: four device channels composed of the lower layers' parts, their connection,
# events and timers, the control reader, and a window port without a window. No widgets: Qt Core
# arrives only through the settings store (settings/). The transport is linked by each program (p2p) and test.
add_library(voxa_core STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/allocator_arenas.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/cancellation.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/channel_control.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/channel_events.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/connection.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/control_reader.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/core_services.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/device_channel.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/loop_port.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/player.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/recording_port.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/slot_state.cpp)
target_include_directories(voxa_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(voxa_core PUBLIC voxa_record voxa_media voxa_protocol voxa_settings voxa_clock p2p_api Threads::Threads
                      PRIVATE voxa_options)

# The inner headers of app/ (control reader), for the tests that reach
# past the public ones.
add_library(voxa_app_internal INTERFACE)
target_include_directories(voxa_app_internal INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})

add_library(voxa2cli_options STATIC ${CMAKE_CURRENT_SOURCE_DIR}/cli/cli_options.cpp)
target_include_directories(voxa2cli_options PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/cli)
target_link_libraries(voxa2cli_options PRIVATE voxa_options)

add_executable(voxa2cli ${CMAKE_CURRENT_SOURCE_DIR}/cli/main.cpp)
target_compile_definitions(voxa2cli PRIVATE VOXA_P2P_INIT_STRING="${VOXA_P2P_INIT_STRING}")
target_link_libraries(voxa2cli PRIVATE voxa_core voxa2cli_options p2p voxa_options)
