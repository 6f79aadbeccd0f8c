# The seed: the serial port, the interface class and the line rules it calls.
enttec_layer(seed SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/rs232.cpp ${CMAKE_CURRENT_LIST_DIR}/enttecdmxusb.cpp
  ${CMAKE_CURRENT_LIST_DIR}/widget_rules.cpp)
