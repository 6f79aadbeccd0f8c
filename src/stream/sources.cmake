# The stream's parts: what DmxStream is made of (not installed).
target_sources(enttecdmxusb PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/stream_waker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pro_outbox.cpp)
target_include_directories(enttecdmxusb PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}>)
