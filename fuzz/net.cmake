# The network decoders: sACN and Art-Net, each with an encode/decode round trip.
foreach(target fuzz_sacn fuzz_artnet)
  enttec_fuzz_target(${target})
  list(APPEND enttec_extra_fuzz_targets ${target})
endforeach()
