# MP4 recording: Annex-B parsing, the fragmented MP4 writer over libavformat, the writer session and
# the recording control. Nothing here knows the channels or the window.
pkg_check_modules(FFMPEG_MUX REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)

add_library(voxa_recording STATIC
  ${CMAKE_CURRENT_LIST_DIR}/nal_units.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mp4_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/my_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_control.cpp)
target_include_directories(voxa_recording PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(voxa_recording PUBLIC Threads::Threads PRIVATE voxa_protocol PkgConfig::FFMPEG_MUX voxa_options)
