# RDM: the frame codec and the controller on a running DMX USB PRO stream.
target_sources(enttecdmxusb PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/rdm_codec.cpp ${CMAKE_CURRENT_LIST_DIR}/rdm_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rdm_on_stream.cpp)
target_include_directories(enttecdmxusb PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}>)
set_property(TARGET enttecdmxusb APPEND PROPERTY PUBLIC_HEADER
  ${CMAKE_CURRENT_LIST_DIR}/rdm_codec.h ${CMAKE_CURRENT_LIST_DIR}/rdm_controller.h)
