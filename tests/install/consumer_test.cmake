# Installs the build into WORK_DIR/stage, builds and runs a consumer through
# pkg-config, moves the prefix, builds and runs a consumer through the CMake
# package, runs the installed programs and renders the installed man pages.
# Arguments: see CMakeLists.txt. Writes only below WORK_DIR (and the build's
# install_manifest.txt).

foreach(dir BINDIR LIBDIR INCLUDEDIR MANDIR DATADIR SYSCONFDIR)
  if(IS_ABSOLUTE "${${dir}}")
    message("SKIPPED: install test: CMAKE_INSTALL_${dir} is absolute (${${dir}})")
    return()
  endif()
endforeach()
foreach(tool PKG_CONFIG GROFF)
  if(NOT ${tool})
    message("SKIPPED: install test: ${tool} not found")
    return()
  endif()
endforeach()

# run(<name> <expected status> <output regex> COMMAND...): runs the command
# and fails unless it exits with the status and its output matches.
function(run name status regex)
  execute_process(COMMAND ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "${status}" OR NOT "${out}${err}" MATCHES "${regex}")
    message(FATAL_ERROR "${name}: status ${rc} (expected ${status}), output:\n${out}${err}\n"
                        "expected to match: ${regex}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
  set(run_err "${err}" PARENT_SCOPE)
endfunction()

function(expect_files root)
  foreach(f IN LISTS ARGN)
    if(NOT EXISTS "${root}/${f}")
      message(FATAL_ERROR "not installed: ${root}/${f}")
    endif()
  endforeach()
endfunction()

# Nothing from the caller's environment may send files elsewhere.
unset(ENV{DESTDIR})
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

set(stage "${WORK_DIR}/stage")
set(moved "${WORK_DIR}/moved")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

set(config_args)
if(CONFIG)
  set(config_args --config ${CONFIG})
endif()
run(install 0 "" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${stage} ${config_args})

set(files
  ${BINDIR}/widgetcheck ${BINDIR}/linecheck
  ${LIBDIR}/${LINKER_FILE}
  ${INCLUDEDIR}/enttecdmxusb/enttecdmxusb.h ${INCLUDEDIR}/enttecdmxusb/rs232.h
  ${INCLUDEDIR}/enttec/dmx_stream.h ${INCLUDEDIR}/enttec/widget_rules.h
  ${INCLUDEDIR}/enttec/rdm/rdm_controller.h ${INCLUDEDIR}/enttec/net/dmx_bridge.h
  ${LIBDIR}/cmake/EnttecDMXUSB/EnttecDMXUSBConfig.cmake
  ${LIBDIR}/cmake/EnttecDMXUSB/EnttecDMXUSBConfigVersion.cmake
  ${LIBDIR}/pkgconfig/enttecdmxusb.pc
  ${MANDIR}/man1/widgetcheck.1 ${MANDIR}/man1/linecheck.1)
if(DMXUSB)
  list(APPEND files ${BINDIR}/dmxusb ${MANDIR}/man1/dmxusb.1
       ${DATADIR}/bash-completion/completions/dmxusb
       ${SYSCONFDIR}/dmxusb/bridge.json ${UDEVDIR}/60-dmxusb.rules
       ${MANDIR}/man5/dmxusb-show.5 ${SYSCONFDIR}/dmxusb/play.json ${INCLUDEDIR}/enttec/show/show_player.h
       ${INCLUDEDIR}/enttec/show/show_recorder.h)
endif()
if(SONAME_FILE)
  list(APPEND files ${LIBDIR}/${SONAME_FILE})
endif()
expect_files(${stage} ${files})
# The unit names the programs and the configuration of the prefix given to
# this install, not of the one configured; a second install keeps a
# configuration the admin edited.
if(DMXUSB AND NOT IS_ABSOLUTE "${UNITDIR}")
  file(STRINGS "${stage}/${UNITDIR}/dmxusb-bridge.service" exec REGEX "^ExecStart=")
  set(want "ExecStart=${stage}/${BINDIR}/dmxusb bridge --config ${stage}/${SYSCONFDIR}/dmxusb/bridge.json")
  if(NOT exec STREQUAL want)
    message(FATAL_ERROR "the installed unit has\n  ${exec}\nnot\n  ${want}")
  endif()
  file(STRINGS "${stage}/${UNITDIR}/dmxusb-play.service" exec REGEX "^ExecStart=")
  set(want "ExecStart=${stage}/${BINDIR}/dmxusb play --config ${stage}/${SYSCONFDIR}/dmxusb/play.json")
  if(NOT exec STREQUAL want)
    message(FATAL_ERROR "the installed unit has\n  ${exec}\nnot\n  ${want}")
  endif()
  file(APPEND "${stage}/${SYSCONFDIR}/dmxusb/bridge.json" "\n")
  file(READ "${stage}/${SYSCONFDIR}/dmxusb/bridge.json" edited)
  run(reinstall 0 "Kept: " ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${stage} ${config_args})
  file(READ "${stage}/${SYSCONFDIR}/dmxusb/bridge.json" after)
  if(NOT after STREQUAL edited)
    message(FATAL_ERROR "a second install replaced the edited ${stage}/${SYSCONFDIR}/dmxusb/bridge.json")
  endif()
endif()
# Only the public headers: the two classes' and enttec/.
file(GLOB_RECURSE headers RELATIVE "${stage}/${INCLUDEDIR}" "${stage}/${INCLUDEDIR}/*")
foreach(h IN LISTS headers)
  if(NOT h MATCHES "^enttec/" AND NOT h MATCHES "^enttecdmxusb/(enttecdmxusb|rs232)\\.h$")
    message(FATAL_ERROR "a private header was installed: ${h}")
  endif()
endforeach()

# pkg-config: the file names the prefix it was installed under.
set(ENV{PKG_CONFIG_PATH} "${stage}/${LIBDIR}/pkgconfig")
run(pc-version 0 "^${VERSION}\n$" ${PKG_CONFIG} --modversion enttecdmxusb)
run(pc-prefix 0 "" ${PKG_CONFIG} --variable=prefix enttecdmxusb)
string(STRIP "${run_out}" pc_prefix)
if(NOT pc_prefix STREQUAL stage)
  message(FATAL_ERROR "pkg-config prefix is ${pc_prefix}, installed under ${stage}")
endif()
run(pc-cflags 0 "" ${PKG_CONFIG} --cflags enttecdmxusb)
separate_arguments(cflags UNIX_COMMAND "${run_out}")
run(pc-libs 0 "" ${PKG_CONFIG} --libs enttecdmxusb)
separate_arguments(libs UNIX_COMMAND "${run_out}")
run(pc-build 0 "" ${CXX} -std=c++17 ${cflags} ${CONSUMER_SOURCE}/consumer.cpp
    -o ${WORK_DIR}/pc_consumer ${libs})
# pkg-config gives no run path; a shared library is found through the
# loader's search path.
run(pc-run 0 "consumer ok: Enttec OPEN DMX USB"
    ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${stage}/${LIBDIR} ${WORK_DIR}/pc_consumer)

# The CMake package and the programs must work from wherever the prefix ends
# up.
file(RENAME "${stage}" "${moved}")
set(consumer_build "${WORK_DIR}/cmake_consumer")
set(generator_args -G ${GENERATOR})
if(MAKE_PROGRAM)
  list(APPEND generator_args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
run(cmake-configure 0 "EnttecDMXUSB_DIR=${moved}/${LIBDIR}/cmake/EnttecDMXUSB\n"
    ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${consumer_build} ${generator_args}
    -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_BUILD_TYPE=${CONFIG}
    -DCMAKE_PREFIX_PATH=${moved}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DEXPECTED_VERSION=${VERSION}
    -DEXPECTED_VERSION_MAJOR=${VERSION_MAJOR})
run(cmake-build 0 "" ${CMAKE_COMMAND} --build ${consumer_build} ${config_args})
run(cmake-run 0 "consumer ok: Enttec OPEN DMX USB" ${consumer_build}/bin/consumer)

run(linecheck 0 "Peripherique : /dev/null\n\nInterface Enttec OPEN DMX USB detectee\n\n$"
    ${moved}/${BINDIR}/linecheck /dev/null)
run(widgetcheck-usage 1 "^Usage : [^\n]*widgetcheck peripherique\n"
    ${moved}/${BINDIR}/widgetcheck)

set(pages widgetcheck linecheck)
# The moved emulator preloads the moved stand-in, and detects with it.
if(DMXEMU)
  run(dmxemu-standin 0 "^${moved}/${LIBDIR}/dmxusb/libdmxstandin.so\n$"
      ${moved}/${BINDIR}/dmxemu sh -c "echo \$LD_PRELOAD")
  run(dmxemu-widgetcheck 0 "Interface Enttec DMX USB PRO detectee"
      ${moved}/${BINDIR}/dmxemu ${moved}/${BINDIR}/widgetcheck)
  list(APPEND pages dmxemu)
endif()
if(DMXUSB)
  run(dmxusb-version 0 "^dmxusb ${VERSION} \\(libenttecdmxusb ${VERSION}\\)\n$" ${moved}/${BINDIR}/dmxusb --version)
  run(dmxusb-help 0 "^usage: dmxusb COMMAND" ${moved}/${BINDIR}/dmxusb --help)
  run(dmxusb-usage 1 "dmxusb: no command given\nusage: dmxusb " ${moved}/${BINDIR}/dmxusb)
  list(APPEND pages dmxusb)
  run(man-dmxusb-show 0 "^$" ${GROFF} -man -ww -z ${moved}/${MANDIR}/man5/dmxusb-show.5)
  # The completion script, sourced as bash-completion sources it, completes
  # commands and options.
  if(BASH)
    set(script "${moved}/${DATADIR}/bash-completion/completions/dmxusb")
    run(dmxusb-completion 0 "^complete -F _dmxusb dmxusb\nmonitor\n--probe\n$"
        ${BASH} --norc --noprofile -c
        "source '${script}' && complete -p dmxusb && COMP_WORDS=(dmxusb mo) COMP_CWORD=1 && _dmxusb && printf '%s\\n' \"\${COMPREPLY[@]}\" && COMP_WORDS=(dmxusb list --p) COMP_CWORD=2 && _dmxusb && printf '%s\\n' \"\${COMPREPLY[@]}\"")
  endif()
endif()
foreach(page IN LISTS pages)
  run(man-${page} 0 "^$" ${GROFF} -man -ww -z ${moved}/${MANDIR}/man1/${page}.1)
endforeach()
message("install, pkg-config consumer, moved CMake consumer, programs, man pages and completion: ok")
