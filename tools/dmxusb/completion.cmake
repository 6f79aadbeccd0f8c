# Writes what 'PROGRAM --completion' prints to OUTPUT (the build's step
# that makes dmxusb's bash completion).
execute_process(COMMAND ${PROGRAM} --completion OUTPUT_FILE ${OUTPUT}.new RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.new)
  message(FATAL_ERROR "${PROGRAM} --completion failed: ${status}")
endif()
file(RENAME ${OUTPUT}.new ${OUTPUT})
