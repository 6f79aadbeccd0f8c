# The network bridge: sACN and Art-Net codecs, the merger, DmxBridge (its
# loop in dmx_bridge.cpp, its parts in bridge_*.cpp).
enttec_layer(net SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/sacn.cpp ${CMAKE_CURRENT_LIST_DIR}/artnet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/merger.cpp ${CMAKE_CURRENT_LIST_DIR}/dmx_bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge_sockets.cpp ${CMAKE_CURRENT_LIST_DIR}/bridge_artpoll.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge_config.cpp ${CMAKE_CURRENT_LIST_DIR}/bridge_outputs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge_inputs.cpp ${CMAKE_CURRENT_LIST_DIR}/bridge_apply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge_protocols.cpp ${CMAKE_CURRENT_LIST_DIR}/bridge_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/artnet_rdm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sacn_discovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge_gateway.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge_sync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge_discovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge_services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge_web.cpp)
