// Placeholder, replaced by its owner.
#ifndef ENTTECDMXUSB_WIDGET_PROBE_H
#define ENTTECDMXUSB_WIDGET_PROBE_H
#endif
