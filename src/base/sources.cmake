# The base: the clock, byte order, hex digits, the waker, the signal mask and
# the masked thread start, the holder of a file and the readers of /proc and
# /sys; it knows no device.
enttec_layer(base SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/event_waker.cpp ${CMAKE_CURRENT_LIST_DIR}/open_holder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fs_read.cpp ${CMAKE_CURRENT_LIST_DIR}/version.cpp
  ${CMAKE_CURRENT_LIST_DIR}/masked_thread.cpp)
