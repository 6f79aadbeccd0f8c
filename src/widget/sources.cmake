# The widget's messages: the parser, their encoding, the probe, and the
# discovery of USB serial nodes.
enttec_layer(widget SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/widget_parser.cpp ${CMAKE_CURRENT_LIST_DIR}/widget_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/widget_probe.cpp ${CMAKE_CURRENT_LIST_DIR}/discovery.cpp)
