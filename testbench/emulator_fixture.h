// A fixture's start on the test bench, for GoogleTest fixtures: the emulator
// up and the driver stand-in modelling its node as a freshly plugged driver.
#ifndef DMX_TESTBENCH_EMULATOR_FIXTURE_H
#define DMX_TESTBENCH_EMULATOR_FIXTURE_H

#include <gtest/gtest.h>

#include "usbserial_standin.h"
#include "widget_emulator.h"

namespace testbench {

// Fatal to the test (from SetUp: the body is not run) when either fails.
inline void AttachStandin(const WidgetEmulator& emu)
{
    ASSERT_TRUE(emu.Ok());
    ASSERT_TRUE(standin::Attach(emu.NodePath()));
}

}  // namespace testbench

#endif
