// dmxemu's parts: its options (dmxemu_options.cpp), the dev root and sysfs
// tree it lays out (dmxemu_layout.cpp), and the run loop (dmxemu.cpp).
#ifndef DMX_TESTBENCH_DMXEMU_H
#define DMX_TESTBENCH_DMXEMU_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifdef DMXEMU_RDM
#include "rdm_responders.h"
#endif
#include "widget_emulator.h"

class SysfsFixture;

namespace dmxemu {

// Unplugs and replugs on schedule; polled from the main loop. `onPlug` runs
// after each unplug (false) and each successful replug (true).
struct PlugSchedule {
    double unplugAfter = -1;  // < 0: never
    double replugAfter = 1;
    long cycles = 1;  // 0: forever
    long done = 0;
    bool unplugged = false;
    double next = 0;  // monotonic seconds of the next step
    std::function<void(bool)> onPlug;

    void Start(double now)
    {
        if (unplugAfter >= 0)
            next = now + unplugAfter;
    }
    void Poll(testbench::WidgetEmulator& emu, double now, const std::string& shown);
};

struct Options {
    std::string trace, fail, module, summaryPath, devRoot, sysfsDir;
    std::vector<uint8_t> serial = {0x12, 0x34, 0xAB, 0x09};
    std::vector<uint8_t> config = {0x2C, 0x01, 9, 1, 40};
    bool preload = true, open = false, replugGiven = false, levels = false;
    PlugSchedule plug;
    int command = 0;  // argv index of the command; argc when none
#ifdef DMXEMU_RDM
    testbench::RdmSetup rdm;
#endif
};

// Takes the options, setting the emulator up as it goes. -1 when the run
// goes on (o->command set), else the exit status (help 0, a problem 2).
int ParseOptions(int argc, char** argv, testbench::WidgetEmulator& emu, Options* o);

// The bytes in hex, two digits each, `sep` between them.
std::string Hex(const std::vector<uint8_t>& bytes, const char* sep);

// A temporary dev root made by dmxemu, removed at the end.
struct TempRoot {
    std::string path;
    ~TempRoot();
};

// --sysfs DIR: DIR/sys as the kernel lays out an FTDI interface's usb-serial
// port (the identity and serial of the emulated interface) for the emulator's
// kernel name, kept in step with unplugs and replugs, and removed at the end.
class EmulatedSysfs {
public:
    EmulatedSysfs();
    ~EmulatedSysfs();
    EmulatedSysfs(const EmulatedSysfs&) = delete;
    EmulatedSysfs& operator=(const EmulatedSysfs&) = delete;

    bool Empty() const { return !tree_; }
    // In DIR, a missing or empty folder; false when it cannot be made.
    bool Make(const std::string& dir);
    std::string Sys() const;
    std::string Dev() const;
    // The interface on the emulator's kernel name ("" for none: unplugged).
    void Show(const std::string& kernelPath, bool open, const std::vector<uint8_t>& serial);

private:
    static constexpr int kPort = 1;
    std::unique_ptr<SysfsFixture> tree_;
    std::string shown_;
};

// The dev root and the sysfs tree. 0, or 1 with the reason printed.
int LayOut(testbench::WidgetEmulator& emu, Options& o, TempRoot* tempRoot, EmulatedSysfs* sysfs);
// --open: the receiver needs the trace, so there always is one. 0, or 1 with
// the reason printed; *temp when the file is dmxemu's own.
int PrepareTrace(const Options& o, std::string* tracePath, bool* temp);

}  // namespace dmxemu

#endif
