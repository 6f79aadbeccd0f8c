# Show files and their playback: the file format's encoder, writer and
# reader, the recorder that feeds the writer from DMX inputs and the network,
# and the player that drives streams from a file.
enttec_layer(show SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/show_wire.cpp ${CMAKE_CURRENT_LIST_DIR}/show_encoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/show_writer.cpp ${CMAKE_CURRENT_LIST_DIR}/show_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/show_player.cpp ${CMAKE_CURRENT_LIST_DIR}/show_net_tap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/show_recorder.cpp)
