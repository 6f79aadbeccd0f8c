# The network bridge's service and the interfaces' udev rule (component
# "tools"): the systemd unit, its configuration SYSCONFDIR/dmxusb/bridge.json
# (which runs nothing until edited), an example configuration beside the
# documentation, and dist/60-dmxusb.rules.
if(NOT TARGET dmxusb)
  return()
endif()
set(ENTTEC_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Where the systemd unit goes, below the prefix unless absolute")
set(ENTTEC_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING
    "Where the udev rule goes, below the prefix unless absolute")

# The build tree's unit, for the tests: the paths of the configured prefix.
set(ENTTEC_BRIDGE_DMXUSB ${CMAKE_INSTALL_FULL_BINDIR}/dmxusb)
set(ENTTEC_BRIDGE_CONFIG ${CMAKE_INSTALL_FULL_SYSCONFDIR}/dmxusb/bridge.json)
configure_file(${PROJECT_SOURCE_DIR}/dist/dmxusb-bridge.service.in
  ${PROJECT_BINARY_DIR}/dmxusb-bridge.service @ONLY)

# The installed unit names the programs and the configuration where this
# install puts them: `cmake --install --prefix` chooses the prefix only now,
# so the unit is written now. The configuration folder follows GNUInstallDirs
# (/etc for the prefix /usr, /etc/opt/P for /opt/P, else PREFIX/etc). An
# existing configuration is kept: it is the admin's.
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(bindir [[${CMAKE_INSTALL_BINDIR}]])
  set(sysconfdir [[${CMAKE_INSTALL_SYSCONFDIR}]])
  if(NOT IS_ABSOLUTE \"\${bindir}\")
    set(bindir \"\${prefix}/\${bindir}\")
  endif()
  if(IS_ABSOLUTE \"\${sysconfdir}\")
  elseif(prefix STREQUAL \"/\" OR prefix STREQUAL \"/usr\")
    set(sysconfdir \"/\${sysconfdir}\")
  elseif(prefix MATCHES \"^/opt/(.+)$\")
    set(sysconfdir \"/\${sysconfdir}/opt/\${CMAKE_MATCH_1}\")
  else()
    set(sysconfdir \"\${prefix}/\${sysconfdir}\")
  endif()
  set(ENTTEC_BRIDGE_DMXUSB \"\${bindir}/dmxusb\")
  set(ENTTEC_BRIDGE_CONFIG \"\${sysconfdir}/dmxusb/bridge.json\")
  configure_file([[${PROJECT_SOURCE_DIR}/dist/dmxusb-bridge.service.in]]
    [[${PROJECT_BINARY_DIR}/installed/dmxusb-bridge.service]] @ONLY)
  if(EXISTS \"\$ENV{DESTDIR}\${ENTTEC_BRIDGE_CONFIG}\")
    message(STATUS \"Kept: \$ENV{DESTDIR}\${ENTTEC_BRIDGE_CONFIG}\")
  else()
    file(INSTALL DESTINATION \"\${sysconfdir}/dmxusb\" TYPE FILE RENAME bridge.json
      FILES [[${PROJECT_SOURCE_DIR}/dist/bridge-default.json]])
  endif()
" COMPONENT tools)
install(FILES ${PROJECT_BINARY_DIR}/installed/dmxusb-bridge.service
  DESTINATION ${ENTTEC_SYSTEMD_UNIT_DIR} COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/dist/bridge.json
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/dist/60-dmxusb.rules
  DESTINATION ${ENTTEC_UDEV_RULES_DIR} COMPONENT tools)
