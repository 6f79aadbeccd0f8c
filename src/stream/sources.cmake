# The stream's parts: what DmxStream is made of (not installed): the output
# universe, the input publisher, the two line drivers and the supervisor.
enttec_layer(stream SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/dmx_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pro_outbox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fade_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_universe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_publisher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_subscribers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/open_line_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pro_line_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_supervisor.cpp)
