# The show file's reader, and the round trip of its encoder.
enttec_fuzz_target(fuzz_show)
list(APPEND enttec_extra_fuzz_targets fuzz_show)
