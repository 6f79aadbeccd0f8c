# The library's layers, bottom up: each src/ folder, the layers its code may
# include, and its public headers under include/ (a trailing / names a
# folder). The build gives each layer the include path of these layers alone;
# tests/layers checks every #include of src/ and include/ against this list.
set(ENTTEC_LAYERS base seed widget stream rdm net show)

set(ENTTEC_LAYER_base_USES)
set(ENTTEC_LAYER_seed_USES base)
set(ENTTEC_LAYER_widget_USES base seed)
set(ENTTEC_LAYER_stream_USES base seed widget)
set(ENTTEC_LAYER_rdm_USES base seed widget stream)
set(ENTTEC_LAYER_net_USES base seed widget stream rdm)
set(ENTTEC_LAYER_show_USES base seed widget stream rdm net)

set(ENTTEC_LAYER_base_HEADERS enttec/version.h)
set(ENTTEC_LAYER_seed_HEADERS enttecdmxusb/ enttec/widget_rules.h)
set(ENTTEC_LAYER_widget_HEADERS enttec/widget_parser.h enttec/widget_probe.h enttec/discovery.h)
set(ENTTEC_LAYER_stream_HEADERS enttec/dmx_stream.h)
set(ENTTEC_LAYER_rdm_HEADERS enttec/rdm/)
set(ENTTEC_LAYER_net_HEADERS enttec/net/)
set(ENTTEC_LAYER_show_HEADERS enttec/show/)
