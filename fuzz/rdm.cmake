# RDM: the response decoder and the discovery-answer decoder, each with its
# encoder's round trip.
foreach(target fuzz_rdm_response fuzz_rdm_discovery)
  enttec_fuzz_target(${target})
  list(APPEND enttec_extra_fuzz_targets ${target})
endforeach()
