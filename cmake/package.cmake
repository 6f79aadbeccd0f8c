# Debian packages, with CPack's DEB generator, one per install component:
#   dmxusb               (tools)  the programs, man pages, bash completion, the
#                                 bridge's unit and configuration, the udev rule
#   libenttecdmxusb-dev  (dev)    the library, headers, CMake package, pkg-config
#   python3-dmxusb       (python) the Python module, where it is built
# `dist/make-debs` builds them (README, "Install"); in a build tree of one's
# own, `cmake --build B --target package` makes them too (configured with
# -DCMAKE_INSTALL_PREFIX=/usr for Debian's multiarch library folder).
# Dependencies come from dpkg-shlibdeps; dist/debian/ holds the changelog, the
# copyright, the conffile list and the maintainer scripts.
# A project that takes this one in makes packages of its own.
if(NOT ENTTEC_TOP_LEVEL)
  return()
endif()
set(ENTTEC_DEB_MAINTAINER "enttecdmxusb maintainers <maintainers@users.noreply.c-seed-bf3c56ef.example>"
    CACHE STRING "The Maintainer field of the Debian packages")

# The changelog's newest entry names the version the packages get.
file(STRINGS ${PROJECT_SOURCE_DIR}/dist/debian/changelog ENTTEC_DEB_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT ENTTEC_DEB_CHANGELOG_TOP MATCHES "^[a-z0-9.+-]+ \\(([^)]+)\\) ")
  message(FATAL_ERROR "dist/debian/changelog: its first line is no entry: ${ENTTEC_DEB_CHANGELOG_TOP}")
endif()
set(ENTTEC_DEB_VERSION ${CMAKE_MATCH_1})

# Set up at the end of the top folder, when every component's target (the
# Python module's among them) is known.
function(enttec_debian_packages)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME enttecdmxusb)
  set(CPACK_PACKAGE_VENDOR "enttecdmxusb")
  set(CPACK_PACKAGE_VERSION ${ENTTEC_DEB_VERSION})
  set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
  # Installed as by `cmake --install --prefix /usr` into the staging folder
  # (DESTDIR), so that what is written at install time (the unit, the
  # pkg-config file) names /usr, and /etc is /etc.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /usr)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ENTTEC_DEB_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # Debian's own way to say the package was made from this version's sources.
  set(CPACK_DEBIAN_PACKAGE_SOURCE enttecdmxusb)

  set(components tools dev)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME dmxusb)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
  set(CPACK_COMPONENT_TOOLS_DESCRIPTION
"drive Enttec DMX USB PRO and OPEN DMX USB interfaces
dmxusb finds, inspects, sets up, drives and watches the two USB DMX512
interfaces made by Enttec: levels from the command line or a script, fades,
DMX input, RDM, and a network bridge that takes sACN and Art-Net to the
interfaces as a systemd service (installed disabled). widgetcheck and
linecheck detect an interface; dmxemu emulates a DMX USB PRO for trying
it all without hardware.
The udev rule lets the user at the seat open the interfaces, tells
ModemManager to leave them alone and names them /dev/dmx/pro-SERIAL and
/dev/dmx/open-SERIAL.")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/dist/debian/conffiles
    ${PROJECT_SOURCE_DIR}/dist/debian/postinst
    ${PROJECT_SOURCE_DIR}/dist/debian/prerm
    ${PROJECT_SOURCE_DIR}/dist/debian/postrm)
  # The completion file is installed either way; bash-completion loads it.
  set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "bash-completion")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "libenttecdmxusb-dev")

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libenttecdmxusb-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_COMPONENT_DEV_DESCRIPTION
"C++17 library for Enttec DMX USB PRO and OPEN DMX USB interfaces
enttecdmxusb drives the two USB DMX512 interfaces made by Enttec through the
serial node of the kernel's USB-serial driver: framed widget messages with the
DMX USB PRO, and break, mark-after-break and slots timed by the host for the
OPEN DMX USB. A continuous stream with reconnection, DMX input, discovery of
the interfaces, RDM, and an sACN and Art-Net bridge are built on them.
This package has the static library, its headers, the CMake package
EnttecDMXUSB and the pkg-config file enttecdmxusb.")

  # The Python module, where python/ builds it (its install rules are of the
  # component "python"); left out otherwise.
  if(TARGET dmxusb_python)
    list(APPEND components python)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-dmxusb)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
    set(CPACK_COMPONENT_PYTHON_DESCRIPTION
"Python 3 module for Enttec DMX USB PRO and OPEN DMX USB interfaces
The module dmxusb gives Python the library's stream (levels, fades, DMX
input, reconnection), discovery, RDM and the sACN and Art-Net bridge, with
the timing kept on the stream's own thread in C++.")
    # The module is built for one interpreter's ABI.
    find_package(Python3 QUIET COMPONENTS Interpreter)
    if(Python3_VERSION_MAJOR AND Python3_VERSION_MINOR)
      math(EXPR next "${Python3_VERSION_MINOR} + 1")
      set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
          "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), python3 (<< ${Python3_VERSION_MAJOR}.${next})")
    else()
      set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3")
    endif()
  endif()
  set(CPACK_COMPONENTS_ALL ${components})
  message(STATUS "Debian packages (dist/make-debs): ${components}")

  # Per package: the changelog and copyright in /usr/share/doc/PACKAGE, the
  # man pages compressed (dist/debian/stage.cmake, run on the staging folder).
  set(CPACK_ENTTEC_SOURCE_DIR ${PROJECT_SOURCE_DIR})
  set(CPACK_ENTTEC_PACKAGES "")
  foreach(c IN LISTS components)
    string(TOUPPER ${c} upper)
    list(APPEND CPACK_ENTTEC_PACKAGES "${c}=${CPACK_DEBIAN_${upper}_PACKAGE_NAME}")
  endforeach()
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/dist/debian/stage.cmake)
  include(CPack)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL enttec_debian_packages)
