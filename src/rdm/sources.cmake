# RDM: the frame codec and the controller on a running DMX USB PRO stream.
enttec_layer(rdm SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/rdm_codec.cpp ${CMAKE_CURRENT_LIST_DIR}/rdm_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rdm_discovery.cpp ${CMAKE_CURRENT_LIST_DIR}/rdm_on_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rdm_values.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rdm_relay.cpp)
