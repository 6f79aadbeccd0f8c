# The gateway's decoders: Art-Net's RDM packets and sACN universe discovery,
# each with its encoder's round trip (sACN sync is fuzz_sacn's).
foreach(target fuzz_artnet_rdm fuzz_sacn_discovery)
  enttec_fuzz_target(${target})
  list(APPEND enttec_extra_fuzz_targets ${target})
endforeach()
