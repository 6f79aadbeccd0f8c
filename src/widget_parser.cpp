#include "widget_parser.h"
