// Placeholder, replaced by its owner.
#ifndef ENTTECDMXUSB_DMX_STREAM_H
#define ENTTECDMXUSB_DMX_STREAM_H
#endif
