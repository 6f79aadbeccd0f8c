// dmxemu's dev root and sysfs tree: laid out at the start, kept in step
// with unplugs, removed at the end; and the trace file --open needs.
#include "dmxemu.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "sysfs_fixture.h"

namespace dmxemu {
namespace {

// An empty TMPDIR counts as unset, so the templates built on this never start at the file system
// root by accident. The result has no trailing slash of its own; callers add one.
std::string TempBase()
{
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp");
}

}  // namespace

std::string Hex(const std::vector<uint8_t>& bytes, const char* sep)
{
    std::string out;
    for (uint8_t b : bytes) {
        char buf[8];
        // The separator goes before every byte but the first, told by `out` still being empty: 12
        // 34 AB 09 with "" gives "1234AB09", with ":" it gives "12:34:AB:09". The buffer holds the
        // two digits, the terminator and a separator of up to five characters.
        std::snprintf(buf, sizeof buf, "%s%02X", out.empty() ? "" : sep, unsigned(b));
        out += buf;
    }
    return out;
}

// Removes the folders deepest first, since rmdir takes only empty ones. Links or files still in
// them keep their folder and its parents in place, so whatever made them has to take them away
// before this runs.
TempRoot::~TempRoot()
{
    if (path.empty())
        return;
    rmdir((path + "/serial/by-id").c_str());
    rmdir((path + "/serial").c_str());
    rmdir((path + "/dmx").c_str());
    rmdir(path.c_str());
}

// Defined here, where SysfsFixture is a complete type, because the header only declares it and
// unique_ptr needs the full type to destroy it.
EmulatedSysfs::EmulatedSysfs() = default;

// On failure the fixture is dropped again, so Empty() stays true and the destructor has nothing to
// remove. Sys(), Dev() and Show() dereference the tree and may be called only after this has
// returned true.
bool EmulatedSysfs::Make(const std::string& dir)
{
    tree_.reset(new SysfsFixture(dir));
    if (!tree_->Ok())
        tree_.reset();
    return tree_ != nullptr;
}

std::string EmulatedSysfs::Sys() const { return tree_->Sys(); }

std::string EmulatedSysfs::Dev() const { return tree_->Dev(); }

void EmulatedSysfs::Show(const std::string& kernelPath, bool open, const std::vector<uint8_t>& serial)
{
    // The old device goes first, because a replug can come back under another name and `shown_` is
    // the sole record of what is in the tree.
    if (!shown_.empty())
        tree_->RemoveUsbDevice(shown_, kPort);
    // Keeps what follows the last slash: "/dev/ttyUSB0" gives "ttyUSB0". Without a slash, rfind's
    // npos + 1 wraps to 0 and the whole text is kept, so "" stays "" and means unplugged.
    shown_ = kernelPath.substr(kernelPath.rfind('/') + 1);
    if (shown_.empty())
        return;
    SysfsUsb usb;
    usb.manufacturer = std::string("ENTTEC");
    usb.product = std::string(open ? "OPEN DMX USB" : "DMX USB PRO");
    usb.serial = Hex(serial, "");
    tree_->AddUsbSerialDevice(shown_, kPort, usb, "ftdi_sio");
}

EmulatedSysfs::~EmulatedSysfs()
{
    if (!tree_)
        return;
    std::error_code ec;
    // The sys tree is removed with all its contents; the error_code overload keeps a failure from
    // throwing out of the destructor.
    std::filesystem::remove_all(tree_->Sys(), ec);
    // Copied before the reset, as the fixture that knows the root is gone when the loop below
    // needs it. The last entry, "", is DIR itself, which therefore goes too if it is empty by
    // then.
    const std::string root = tree_->Root();
    tree_.reset();
    for (const char* sub : {"/dev/serial/by-id", "/dev/serial", "/dev/dmx", "/dev", ""})
        rmdir((root + sub).c_str());
}

int LayOut(testbench::WidgetEmulator& emu, Options& o, TempRoot* tempRoot, EmulatedSysfs* sysfs)
{
    if (!o.sysfsDir.empty()) {
        if (!sysfs->Make(o.sysfsDir)) {
            std::fprintf(stderr, "dmxemu: --sysfs %s: cannot make the tree there\n", o.sysfsDir.c_str());
            return 1;
        }
        // An explicit --dev-root wins over DIR/dev. Filling it in here also keeps the next step
        // from making a temporary root.
        if (o.devRoot.empty())
            o.devRoot = sysfs->Dev();
    }
    // A scheduled unplug needs a root so that the command has a link that outlives the
    // pseudo-terminal. `tempRoot` gets the path only when the folder was made here, so a folder
    // named by the user is not removed through it.
    if (o.devRoot.empty() && o.plug.unplugAfter >= 0) {
        std::string tmpl = TempBase() + "/dmxemu-XXXXXX";
        if (!mkdtemp(&tmpl[0])) {
            std::fprintf(stderr, "dmxemu: cannot make a dev root: %s\n", std::strerror(errno));
            return 1;
        }
        o.devRoot = tempRoot->path = tmpl;
    }
    std::string byIdName;
    if (o.open)
        byIdName = "usb-ENTTEC_OPEN_DMX_USB_" + Hex(o.serial, "") + "-if00-port0";
    // As the package's udev rule names it.
    emu.SetDmxName(std::string(o.open ? "open-" : "pro-") + Hex(o.serial, ""));
    if (!o.devRoot.empty() && !emu.SetDevRoot(o.devRoot, 0, byIdName)) {
        std::fprintf(stderr, "dmxemu: cannot make the links under %s: %s\n", o.devRoot.c_str(),
                     std::strerror(errno));
        return 1;
    }
    if (!sysfs->Empty()) {
        sysfs->Show(emu.KernelPath(), o.open, o.serial);
        // The callback is stored inside `o` and refers back to `o`, `emu` and `sysfs`, so all
        // three must stay where they are for as long as the schedule is polled. A copy of `o`
        // would still call back into the first one.
        o.plug.onPlug = [&emu, sysfs, &o](bool plugged) {
            sysfs->Show(plugged ? emu.KernelPath() : "", o.open, o.serial);
        };
    }
    return 0;
}

int PrepareTrace(const Options& o, std::string* tracePath, bool* temp)
{
    *tracePath = o.trace;
    *temp = false;
    if (!o.open || !tracePath->empty() || !o.preload)
        return 0;
    std::string tmpl = TempBase() + "/dmxemu-trace-XXXXXX";
    // mkstemp fills in the X's in place and creates the file, which reserves the name; only the
    // name is needed from here on, so the descriptor is closed.
    int fd = mkstemp(&tmpl[0]);
    if (fd < 0) {
        std::fprintf(stderr, "dmxemu: cannot make a trace file: %s\n", std::strerror(errno));
        return 1;
    }
    ::close(fd);
    *tracePath = tmpl;
    *temp = true;
    return 0;
}

}  // namespace dmxemu
