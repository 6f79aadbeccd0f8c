# The network decoders: sACN and Art-Net, each with an encode/decode round trip.
foreach(target fuzz_sacn fuzz_artnet)
  enttec_fuzz_target(${target})
  list(APPEND enttec_extra_fuzz_targets ${target})
endforeach()

# The bridge's configuration reader (the tool's, which the Python module
# shares): the sources of its library and of the texts it is built on are
# compiled in, for coverage.
if(TARGET dmxusb_bridge_config)
  enttec_fuzz_target(fuzz_bridge_config)
  foreach(lib dmxusb_bridge_config dmxusb_front dmxusb_text)
    if(TARGET ${lib})
      get_target_property(lib_sources ${lib} SOURCES)
      get_target_property(lib_dir ${lib} SOURCE_DIR)
      foreach(source ${lib_sources})
        if(NOT IS_ABSOLUTE ${source})
          set(source ${lib_dir}/${source})
        endif()
        target_sources(fuzz_bridge_config PRIVATE ${source})
      endforeach()
      target_include_directories(fuzz_bridge_config PRIVATE $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
    endif()
  endforeach()
  find_package(nlohmann_json 3 REQUIRED)
  target_link_libraries(fuzz_bridge_config PRIVATE nlohmann_json::nlohmann_json)
  list(APPEND enttec_extra_fuzz_targets fuzz_bridge_config)
endif()
