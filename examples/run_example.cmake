# Runs dmxexample under dmxemu and checks its exit status, its output and the
# bytes it wrote to the node (from the stand-in's trace).
#   cmake -DCASE=... -DDMXEMU=... -DEXAMPLE=... -DTRACE=... -P run_example.cmake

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
