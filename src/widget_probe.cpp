#include "widget_probe.h"
