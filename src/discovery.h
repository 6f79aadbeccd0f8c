// Placeholder, replaced by its owner.
#ifndef ENTTECDMXUSB_DISCOVERY_H
#define ENTTECDMXUSB_DISCOVERY_H
#endif
