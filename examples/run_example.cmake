# Runs an example program under dmxemu and checks its exit status, its output
# and what it put on the line.
#   cmake -DCASE=... -DDMXEMU=... -DEXAMPLE=... -DTRACE=... -P run_example.cmake
# Cases answering_widget and silent_widget: dmxexample against the PRO
# emulator; the bytes it wrote to the node come from the stand-in's trace.
# Case open_line: any program driving an OPEN DMX USB line, run as
#   dmxemu --open --summary TRACE.summary -- EXAMPLE ARGS... @NODE@
# (ARGS a ;-list, "@NODE@" placed by dmxemu when ARGS do not hold it); it
# must exit 0, and the receiver's summary must show at least MIN_FRAMES
# frames (default 1), none cut, and, when FIRST_SLOTS is given (a ;-list of
# levels), the last frame's first slots equal to it.
# Case pro_widget: any program against the PRO emulator, run as
#   dmxemu --trace TRACE -- EXAMPLE ARGS...
# it must exit 0 and write at least MIN_MESSAGES (default 1) DMX output
# messages (label 6) to the node.

if(CASE STREQUAL "open_line" OR CASE STREQUAL "pro_widget")
  if(NOT DEFINED MIN_FRAMES)
    set(MIN_FRAMES 1)
  endif()
  if(NOT DEFINED MIN_MESSAGES)
    set(MIN_MESSAGES 1)
  endif()
  set(summary ${TRACE}.summary)
  file(REMOVE ${TRACE} ${summary})
  if(CASE STREQUAL "open_line")
    set(options --open --summary ${summary})
  else()
    set(options --trace ${TRACE})
  endif()
  execute_process(
    COMMAND ${DMXEMU} ${options} -- ${EXAMPLE} ${ARGS}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 50)
  message("${out}${err}")
  if(NOT rc STREQUAL "0")
    message(FATAL_ERROR "exit status ${rc}, expected 0")
  endif()
  if(CASE STREQUAL "open_line")
    file(STRINGS ${summary} lines)
    foreach(line IN LISTS lines)
      if(line MATCHES "^([a-z_]+): (.*)$")
        set(sum_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
      endif()
    endforeach()
    if(NOT DEFINED sum_frames OR sum_frames LESS MIN_FRAMES)
      message(FATAL_ERROR "receiver took ${sum_frames} frames, expected at least ${MIN_FRAMES}")
    endif()
    if(NOT sum_cut STREQUAL "0")
      message(FATAL_ERROR "receiver saw ${sum_cut} cut frames (${sum_faults})")
    endif()
    if(DEFINED FIRST_SLOTS)
      string(REPLACE ";" " " want "${FIRST_SLOTS}")
      string(FIND "${sum_last_first_slots} " "${want} " at)
      if(NOT at EQUAL 0)
        message(FATAL_ERROR "last frame's first slots: ${sum_last_first_slots}, expected ${want}")
      endif()
    endif()
  else()
    file(STRINGS ${TRACE} writes REGEX "^Write [0-9]+ [1-9]")
    set(stream "")
    foreach(line IN LISTS writes)
      string(REGEX REPLACE "^Write [0-9]+ [-0-9]+" "" bytes "${line}")
      string(REGEX REPLACE " [a-z_]+=[^ ]*" "" bytes "${bytes}")
      string(APPEND stream "${bytes}")
    endforeach()
    # Byte-aligned: " 7e 06" with the bytes one space apart.
    string(REGEX MATCHALL " 7e 06" found "${stream}")
    list(LENGTH found messages)
    if(messages LESS MIN_MESSAGES)
      message(FATAL_ERROR "${messages} DMX output messages written, expected at least ${MIN_MESSAGES}")
    endif()
  endif()
  return()
endif()

# The universe sent after SetCanalDMX 1-3: start code, 255 128 64, 509 zeros.
string(REPEAT "00" 509 zeros)
set(channels_msg "7e06010200ff8040${zeros}e7")
# SendDatasDMX(block, 10, 8): 18 bytes, channels 4-9 still 0.
set(block_msg "7e06120000ff80400000000000000a141e28323c4650e7")
set(mode_msg "7e08010001e7")

if(CASE STREQUAL "answering_widget")
  set(options)
  set(status 0)
  set(output_regex
    "Enttec DMX USB PRO on /dev/[^\n]*: firmware 1\\.44, serial number 1234AB09\n"
    "channel 513 refused[^\n]*\n"
    "sent channels 1-3 = 255 128 64 \\(513 bytes[^\n]*\n"
    "sent block 10-17 = 10 \\.\\. 80 \\(18 bytes[^\n]*\n"
    "receive mode: on change\n"
    "read 1: no DMX input\nread 2: no DMX input\nread 3: no DMX input\n$")
  set(sent ${channels_msg} ${block_msg} ${mode_msg})
elseif(CASE STREQUAL "silent_widget")
  set(options --silent)
  set(status 2)
  set(output_regex "^no Enttec DMX USB PRO answered on /dev/[^\n]*\n$")
  set(sent)
else()
  message(FATAL_ERROR "unknown case ${CASE}")
endif()

file(REMOVE ${TRACE})
execute_process(
  COMMAND ${DMXEMU} ${options} --trace ${TRACE} -- ${EXAMPLE} @NODE@
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 50)
message("${out}${err}")
if(NOT rc STREQUAL "${status}")
  message(FATAL_ERROR "exit status ${rc}, expected ${status}")
endif()
string(CONCAT output_regex ${output_regex})
if(NOT out MATCHES "${output_regex}")
  message(FATAL_ERROR "output does not match: ${output_regex}")
endif()

# Every byte written to the node, in order, as lower-case hex.
file(STRINGS ${TRACE} writes REGEX "^Write ")
set(stream "")
foreach(line IN LISTS writes)
  string(REGEX REPLACE "^Write [0-9]+ [-0-9]+" "" bytes "${line}")
  string(REGEX REPLACE " [a-z_]+=[^ ]*" "" bytes "${bytes}")
  string(REPLACE " " "" bytes "${bytes}")
  string(APPEND stream "${bytes}")
endforeach()
set(from 0)
foreach(msg IN LISTS sent)
  string(SUBSTRING "${stream}" ${from} -1 rest)
  string(FIND "${rest}" "${msg}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "not written (in this order): ${msg}")
  endif()
  string(LENGTH "${msg}" len)
  math(EXPR from "${from} + ${at} + ${len}")
endforeach()
