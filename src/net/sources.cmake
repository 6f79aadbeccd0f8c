# The network bridge: sACN and Art-Net codecs, the merger, DmxBridge.
target_sources(enttecdmxusb PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sacn.cpp ${CMAKE_CURRENT_LIST_DIR}/artnet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/merger.cpp ${CMAKE_CURRENT_LIST_DIR}/dmx_bridge.cpp)
