# The network decoders: sACN and Art-Net, each with an encode/decode round trip.
foreach(target fuzz_sacn fuzz_artnet)
  enttec_fuzz_target(${target})
  list(APPEND enttec_extra_fuzz_targets ${target})
endforeach()

# The bridge's configuration reader (the tool's, which the Python module
# shares), its sources compiled in for coverage.
find_package(nlohmann_json 3 QUIET)
if(nlohmann_json_FOUND)
  enttec_fuzz_target(fuzz_bridge_config)
  target_sources(fuzz_bridge_config PRIVATE
    ${PROJECT_SOURCE_DIR}/tools/dmxusb/bridge_config.cpp ${PROJECT_SOURCE_DIR}/tools/dmxusb/bridge_config_file.cpp
    ${PROJECT_SOURCE_DIR}/tools/dmxusb/text.cpp)
  target_include_directories(fuzz_bridge_config PRIVATE ${PROJECT_SOURCE_DIR}/tools/dmxusb)
  target_link_libraries(fuzz_bridge_config PRIVATE nlohmann_json::nlohmann_json)
  list(APPEND enttec_extra_fuzz_targets fuzz_bridge_config)
endif()
