# Show files and their playback: the file format's encoder, writer and
# reader, and the player that drives streams from a file.
enttec_layer(show SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/show_wire.cpp ${CMAKE_CURRENT_LIST_DIR}/show_encoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/show_writer.cpp ${CMAKE_CURRENT_LIST_DIR}/show_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/show_player.cpp)
