// The DMX USB PRO's widget message labels, as the widget's documentation
// lists them, for the emulator alone: the library's own constants are never
// used here, so a wrong one there is not mirrored and the tests see it.
#ifndef DMX_TESTBENCH_WIDGET_LABELS_H
#define DMX_TESTBENCH_WIDGET_LABELS_H

namespace testbench {
namespace label {

constexpr int kReprogramFirmware = 1;
constexpr int kProgramFlashPage = 2;
constexpr int kGetParameters = 3;
constexpr int kSetParameters = 4;
constexpr int kReceivedDmx = 5;
constexpr int kOutputOnlySendDmx = 6;
constexpr int kSendRdm = 7;
constexpr int kReceiveDmxOnChange = 8;
constexpr int kReceivedDmxChange = 9;
constexpr int kGetSerialNumber = 10;
constexpr int kSendRdmDiscovery = 11;
// "RDM controller receive timeout": a request sent heard no answer.
constexpr int kRdmReceiveTimeout = 12;

}  // namespace label
}  // namespace testbench

#endif
