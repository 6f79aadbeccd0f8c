# The show player's service (component "tools"): the systemd unit
# dmxusb-play.service, installed disabled, and its configuration
# SYSCONFDIR/dmxusb/play.json, which names no output (one already there is
# kept). Included from install.cmake after the bridge's rules.
if(NOT TARGET dmxusb)
  return()
endif()

# The build tree's unit, for the tests.
set(ENTTEC_PLAY_DMXUSB ${CMAKE_INSTALL_FULL_BINDIR}/dmxusb)
set(ENTTEC_PLAY_CONFIG ${CMAKE_INSTALL_FULL_SYSCONFDIR}/dmxusb/play.json)
configure_file(${PROJECT_SOURCE_DIR}/dist/dmxusb-play.service.in ${PROJECT_BINARY_DIR}/dmxusb-play.service @ONLY)

# The installed unit, with the paths of the prefix given to cmake --install
# (the configuration folder chosen as for the bridge's).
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
  set(ENTTEC_PLAY_DMXUSB \"\${bindir}/dmxusb\")
  set(ENTTEC_PLAY_CONFIG \"\${sysconfdir}/dmxusb/play.json\")
  configure_file([[${PROJECT_SOURCE_DIR}/dist/dmxusb-play.service.in]]
    [[${PROJECT_BINARY_DIR}/installed/dmxusb-play.service]] @ONLY)
  if(EXISTS \"\$ENV{DESTDIR}\${ENTTEC_PLAY_CONFIG}\")
    message(STATUS \"Kept: \$ENV{DESTDIR}\${ENTTEC_PLAY_CONFIG}\")
  else()
    file(INSTALL DESTINATION \"\${sysconfdir}/dmxusb\" TYPE FILE
      FILES [[${PROJECT_SOURCE_DIR}/dist/play.json]])
  endif()
" COMPONENT tools)
install(FILES ${PROJECT_BINARY_DIR}/installed/dmxusb-play.service
  DESTINATION ${ENTTEC_SYSTEMD_UNIT_DIR} COMPONENT tools)
