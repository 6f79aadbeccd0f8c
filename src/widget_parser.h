// Placeholder, replaced by its owner.
#ifndef ENTTECDMXUSB_WIDGET_PARSER_H
#define ENTTECDMXUSB_WIDGET_PARSER_H
#endif
