# Runs dmxstream under dmxemu and checks that its levels reached the interface.
#   cmake -DCASE=open|pro -DDMXEMU=... -DSTREAM=... -P run_stream.cmake
# pro:  the emulator's levels view shows channels 1-3 at 255, 128 and 64 (in
#       the first message, which also gives the slot count).
# open: the receiver's last frame starts with those three levels.
if(CASE STREQUAL "pro")
  set(args --levels)
  set(sent "messages")
  set(seen "dmxemu: dmx [0-9]+( \\([0-9]+ slots\\))?: 1=255 2=128 3=64\n")
elseif(CASE STREQUAL "open")
  set(args --open)
  set(sent "frames")
  set(seen "\nlast_first_slots: 255 128 64 0 ")
else()
  message(FATAL_ERROR "unknown case ${CASE}")
endif()
execute_process(
  COMMAND ${DMXEMU} ${args} -- ${STREAM} @NODE@ ${CASE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 50)
message("${out}${err}")
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "exit status ${rc}")
endif()
if(NOT out MATCHES "(^|\n)[1-9][0-9]* ${sent} sent\n$")
  message(FATAL_ERROR "no ${sent} sent")
endif()
if(NOT err MATCHES "${seen}")
  message(FATAL_ERROR "the levels did not reach the interface")
endif()
