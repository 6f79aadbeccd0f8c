// How a line driver's run ended.
#ifndef ENTTECDMXUSB_LINE_END_H
#define ENTTECDMXUSB_LINE_END_H

namespace enttec {

enum class LineEnd { Lost, Stopped };

}  // namespace enttec

#endif
