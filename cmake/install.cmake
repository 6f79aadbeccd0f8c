# Install rules: the two check programs and dmxusb (with its bash completion),
# the library and its headers, a CMake package (EnttecDMXUSB::enttecdmxusb), a
# pkg-config file and the man pages. Each rule belongs to the component of the
# Debian package it goes into (cmake/package.cmake): "tools" (dmxusb) or "dev"
# (libenttecdmxusb-dev).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ENTTEC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/EnttecDMXUSB)
set(ENTTEC_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Consumers may link the static library into shared objects of their own.
set_target_properties(enttecdmxusb PROPERTIES POSITION_INDEPENDENT_CODE ON)

# A sanitized library needs the sanitizer runtimes in whatever links it.
if(ENTTEC_SANITIZE)
  set(ENTTEC_CONSUMER_LINK_FLAGS -fsanitize=address,undefined)
  target_link_options(enttecdmxusb INTERFACE
    $<INSTALL_INTERFACE:${ENTTEC_CONSUMER_LINK_FLAGS}>)
endif()

# Installed programs find a shared library relative to themselves, so the
# prefix can be moved.
if(BUILD_SHARED_LIBS)
  file(RELATIVE_PATH ENTTEC_BIN_TO_LIB
    ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  foreach(tool widgetcheck linecheck dmxusb)
    if(NOT TARGET ${tool})
      continue()
    endif()
    get_target_property(rpath ${tool} INSTALL_RPATH)
    if(NOT rpath)
      set_target_properties(${tool} PROPERTIES INSTALL_RPATH "\$ORIGIN/${ENTTEC_BIN_TO_LIB}")
    endif()
  endforeach()
endif()

install(TARGETS enttecdmxusb EXPORT EnttecDMXUSBTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT dev)
# The public headers: the two classes' own, where they have always been, and
# everything built on them under enttec/.
install(FILES ${PROJECT_SOURCE_DIR}/include/enttecdmxusb/enttecdmxusb.h
  ${PROJECT_SOURCE_DIR}/include/enttecdmxusb/rs232.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/enttecdmxusb COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/enttec
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev FILES_MATCHING PATTERN "*.h")
install(TARGETS widgetcheck linecheck RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
# dmxusb is built only where its dependencies are (tools/dmxusb).
if(TARGET dmxusb)
  install(TARGETS dmxusb RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/man/dmxusb.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/man/dmxusb-show.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT tools)
  # Where bash-completion looks for a command's script: by the command's name.
  # The build makes it from the command tables (tools/dmxusb).
  install(FILES ${PROJECT_BINARY_DIR}/tools/dmxusb/dmxusb.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME dmxusb COMPONENT tools)
endif()
# The emulator, where it is built (with the tests, or ENTTEC_BUILD_DMXEMU),
# and the driver stand-in it preloads, in a folder of the project's own: the
# emulator looks for it there, relative to itself. testbench/ comes later.
function(enttec_install_dmxemu)
  if(TARGET dmxemu)
    install(TARGETS dmxemu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    install(TARGETS dmxstandin LIBRARY DESTINATION ${ENTTEC_STANDIN_DIR} COMPONENT tools)
    install(FILES ${PROJECT_SOURCE_DIR}/man/dmxemu.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL enttec_install_dmxemu)

install(EXPORT EnttecDMXUSBTargets
  NAMESPACE EnttecDMXUSB::
  FILE EnttecDMXUSBTargets.cmake
  DESTINATION ${ENTTEC_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/EnttecDMXUSBConfig.cmake.in
  ${PROJECT_BINARY_DIR}/EnttecDMXUSBConfig.cmake
  INSTALL_DESTINATION ${ENTTEC_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/EnttecDMXUSBConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/EnttecDMXUSBConfig.cmake
  ${PROJECT_BINARY_DIR}/EnttecDMXUSBConfigVersion.cmake
  DESTINATION ${ENTTEC_CMAKE_DIR} COMPONENT dev)

# pkg-config file. `cmake --install --prefix` chooses the prefix only when
# installing, so the file is written then, with the prefix of that install.
set(ENTTEC_PC_LIBS_EXTRA "")
foreach(flag IN LISTS ENTTEC_CONSUMER_LINK_FLAGS)
  string(APPEND ENTTEC_PC_LIBS_EXTRA " ${flag}")
endforeach()
install(CODE "
  set(ENTTEC_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(ENTTEC_PC_LIBDIR [[${CMAKE_INSTALL_LIBDIR}]])
  set(ENTTEC_PC_INCLUDEDIR [[${CMAKE_INSTALL_INCLUDEDIR}]])
  foreach(kind LIBDIR INCLUDEDIR)
    if(NOT IS_ABSOLUTE \"\${ENTTEC_PC_\${kind}}\")
      set(ENTTEC_PC_\${kind} \"\\\${prefix}/\${ENTTEC_PC_\${kind}}\")
    endif()
  endforeach()
  set(ENTTEC_PC_VERSION [[${PROJECT_VERSION}]])
  set(ENTTEC_PC_LIBS_EXTRA [[${ENTTEC_PC_LIBS_EXTRA}]])
  configure_file([[${CMAKE_CURRENT_LIST_DIR}/enttecdmxusb.pc.in]]
    [[${PROJECT_BINARY_DIR}/enttecdmxusb.pc]] @ONLY)
" COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/enttecdmxusb.pc DESTINATION ${ENTTEC_PC_DIR} COMPONENT dev)

install(FILES ${PROJECT_SOURCE_DIR}/man/widgetcheck.1 ${PROJECT_SOURCE_DIR}/man/linecheck.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)

# The network bridge's unit and example configuration.
include(${CMAKE_CURRENT_LIST_DIR}/bridge_install.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/play_install.cmake)
