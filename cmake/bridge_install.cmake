# The network bridge's service: the systemd unit (reading its configuration
# from /etc), and an example configuration beside the documentation.
if(NOT TARGET dmxusb)
  return()
endif()
set(ENTTEC_BRIDGE_DMXUSB ${CMAKE_INSTALL_FULL_BINDIR}/dmxusb)
set(ENTTEC_BRIDGE_CONFIG /etc/dmxusb/bridge.json)
set(ENTTEC_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Where the systemd unit goes, below the prefix unless absolute")
configure_file(${PROJECT_SOURCE_DIR}/dist/dmxusb-bridge.service.in
  ${PROJECT_BINARY_DIR}/dmxusb-bridge.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/dmxusb-bridge.service DESTINATION ${ENTTEC_SYSTEMD_UNIT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/dist/bridge.json
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
