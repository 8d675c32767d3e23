# The channel core: four device channels, their connection, events and timers, the worker
# threads' bodies, and a window port without a window. No widgets: Qt Core arrives only through
# the settings store. The transport is linked by each program (p2p) and test.
add_library(voxa_core STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/channel_control.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/channel_events.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/connection.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/control_reader.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/core_services.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/device_channel.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/loop_port.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/player.cpp
  ${PROJECT_SOURCE_DIR}/media/data_reader.cpp
  ${PROJECT_SOURCE_DIR}/media/audio_loop.cpp
  ${PROJECT_SOURCE_DIR}/record/record_loop.cpp)
target_include_directories(voxa_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(voxa_core PUBLIC voxa_protocol voxa_settings voxa_media p2p_api Threads::Threads
                      PRIVATE voxa_options)

if(TARGET p2p AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/cli/main.cpp)
  add_executable(voxa2cli ${CMAKE_CURRENT_SOURCE_DIR}/cli/main.cpp ${CMAKE_CURRENT_SOURCE_DIR}/cli/cli_options.cpp)
  target_compile_definitions(voxa2cli PRIVATE VOXA_P2P_INIT_STRING="${VOXA_P2P_INIT_STRING}")
  target_link_libraries(voxa2cli PRIVATE voxa_core p2p voxa_options)
endif()
