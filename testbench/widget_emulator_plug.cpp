// The emulator's pseudo-terminal, its dev-root links as udev lays them out,
// and the unplug and replug model.
#include "widget_emulator.h"
#include "widget_emulator_pty.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace testbench {
namespace emulator {

void CloseQuietly(int fd)
{
    if (fd >= 0)
        syscall(SYS_close, fd);
}

bool OpenPty(Pty* p)
{
    p->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p->master < 0)
        return false;
    char name[128];
    if (grantpt(p->master) != 0 || unlockpt(p->master) != 0 ||
        ptsname_r(p->master, name, sizeof name) != 0) {
        CloseQuietly(p->master);
        p->master = -1;
        return false;
    }
    p->name = name;
    // Termios requests on the master act on the slave, so this makes the
    // slave raw without the stand-in seeing it.
    termios t;
    if (tcgetattr(p->master, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(p->master, TCSANOW, &t);
    }
    // Held open for the pty's whole life: with no slave open, reads on the
    // master give EIO, and the slave's settings would fall back to the
    // defaults.
    p->slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    int fl = fcntl(p->master, F_GETFL);
    if (p->slave < 0 || fl < 0 || fcntl(p->master, F_SETFL, fl | O_NONBLOCK) != 0) {
        CloseQuietly(p->slave);
        CloseQuietly(p->master);
        p->slave = p->master = -1;
        p->name.clear();
        return false;
    }
    return true;
}

}  // namespace emulator

namespace {

// mkdir -p.
bool MakeDirs(const std::string& path)
{
    for (size_t p = 1;; ++p) {
        p = path.find('/', p);
        std::string part = path.substr(0, p);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        if (p == std::string::npos)
            return true;
    }
}

// A symbolic link put in place in one step (a new one, then renamed over).
bool PlaceLink(const std::string& target, const std::string& link)
{
    std::string tmp = link + ".new";
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0)
        return false;
    if (rename(tmp.c_str(), link.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

using emulator::CloseQuietly;
using emulator::OpenPty;
using emulator::Pty;

// Under the lock.
void WidgetEmulator::RemoveLinks()
{
    if (devRoot_.empty())
        return;
    unlink((devRoot_ + "/serial/by-id/" + byIdName_).c_str());
    if (!dmxName_.empty())
        unlink((devRoot_ + "/dmx/" + dmxName_).c_str());
    unlink((devRoot_ + "/ttyUSB" + std::to_string(number_)).c_str());
}

// Under the lock.
bool WidgetEmulator::MakeLinks()
{
    std::string tty = "ttyUSB" + std::to_string(number_);
    if (!MakeDirs(devRoot_) || !PlaceLink(node_, devRoot_ + "/" + tty))
        return false;
    if (byIdLink_ && !(MakeDirs(devRoot_ + "/serial/by-id") &&
                       PlaceLink("../../" + tty, devRoot_ + "/serial/by-id/" + byIdName_)))
        return false;
    return dmxName_.empty() ||
           (MakeDirs(devRoot_ + "/dmx") && PlaceLink("../" + tty, devRoot_ + "/dmx/" + dmxName_));
}

void WidgetEmulator::SetDmxName(const std::string& name, bool byId)
{
    std::lock_guard<std::mutex> lock(mu_);
    dmxName_ = name;
    byIdLink_ = byId;
}

bool WidgetEmulator::SetDevRoot(const std::string& devRoot, int number, const std::string& byIdName)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (!ok_ || devRoot.empty())
        return false;
    RemoveLinks();
    devRoot_ = devRoot;
    while (devRoot_.size() > 1 && devRoot_.back() == '/')
        devRoot_.pop_back();
    number_ = number < 0 ? 0 : number;
    byIdName_ = byIdName;
    if (byIdName_.empty()) {
        std::string hex;
        for (uint8_t b : serial_) {
            char buf[3];
            std::snprintf(buf, sizeof buf, "%02X", unsigned(b));
            hex += buf;
        }
        byIdName_ = "usb-ENTTEC_DMX_USB_PRO_" + hex + "-if00-port0";
    }
    if (hungUp_)
        return true;  // links come with the next Replug
    return MakeLinks();
}

std::string WidgetEmulator::LinkPath() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return devRoot_.empty() ? std::string() : devRoot_ + "/serial/by-id/" + byIdName_;
}

std::string WidgetEmulator::KernelPath() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return devRoot_.empty() ? std::string() : devRoot_ + "/ttyUSB" + std::to_string(number_);
}

void WidgetEmulator::Unplug()
{
    std::unique_lock<std::mutex> lock(mu_);
    if (!ok_)
        return;
    RemoveLinks();
    if (hungUp_ || master_ < 0)
        return;
    // A close from here while the thread polls the master would hang the
    // slave up only once that poll returns: the thread closes it between
    // polls, so that the slave is hung up when this returns.
    if (!running_ || std::this_thread::get_id() == thread_.get_id()) {
        HangUpNow();
        return;
    }
    unplug_ = true;
    lock.unlock();
    Wake();
    lock.lock();
    cv_.wait(lock, [&] { return hungUp_ || !running_; });
    if (!hungUp_ && master_ >= 0)
        HangUpNow();
}

bool WidgetEmulator::Replug()
{
    Unplug();
    Pty pty;
    if (!OpenPty(&pty))
        return false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_ || !ok_) {
            CloseQuietly(pty.slave);
            CloseQuietly(pty.master);
            return false;
        }
        master_ = pty.master;
        slave_ = pty.slave;
        node_ = pty.name;
        hungUp_ = false;
        state_ = Parse::Idle;
        inputMode_ = -1;  // a freshly plugged widget waits to be asked
        if (!devRoot_.empty()) {
            ++number_;
            MakeLinks();
        }
    }
    Wake();
    return true;
}

bool WidgetEmulator::Plugged() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return ok_ && !hungUp_;
}

// Under the lock, on the thread.
void WidgetEmulator::HangUpNow()
{
    // Closing the master hangs the slave up: reads there give end of file.
    CloseQuietly(master_);
    CloseQuietly(slave_);
    master_ = slave_ = -1;
    hungUp_ = true;
    out_.clear();
    cv_.notify_all();
}

}  // namespace testbench
