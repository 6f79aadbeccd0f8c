# The network bridge: sACN and Art-Net codecs, the merger, DmxBridge.
target_sources(enttecdmxusb PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sacn.cpp ${CMAKE_CURRENT_LIST_DIR}/artnet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/merger.cpp ${CMAKE_CURRENT_LIST_DIR}/dmx_bridge.cpp)
target_include_directories(enttecdmxusb PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}>)
foreach(h sacn.h artnet.h merger.h dmx_bridge.h)
  set_property(TARGET enttecdmxusb APPEND PROPERTY PUBLIC_HEADER ${CMAKE_CURRENT_LIST_DIR}/${h})
endforeach()
