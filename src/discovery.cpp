#include <enttec/discovery.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "hex_digit.h"
#include "open_holder.h"

namespace enttec {

namespace {

const char kByIdFolder[] = "serial/by-id";
const char kDmxFolder[] = "dmx";

std::string join(const std::string& dir, const std::string& name)
{
    if (dir.empty() || dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

std::string parentOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string baseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The canonical path, "" when it does not resolve (missing, dangling link).
// realpath(3) reads each component of the deep sysfs paths with a readlink
// of its own; opening with O_PATH lets the kernel walk the path once, and
// /proc/self/fd gives back where it ended. O_PATH does not open the file
// itself, so a tty's driver is never called. realpath when /proc is not there.
std::string resolved(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return "";
    char buf[PATH_MAX];
    const std::string fdLink = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t len = ::readlink(fdLink.c_str(), buf, sizeof buf);
    ::close(fd);
    if (len > 0 && size_t(len) < sizeof buf)
        return std::string(buf, size_t(len));
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr)
        return "";
    std::string out(real);
    std::free(real);
    return out;
}

// Basename of what a sysfs link (subsystem, driver) points at.
std::optional<std::string> linkName(const std::string& path)
{
    const std::string target = resolved(path);
    if (target.empty())
        return std::nullopt;
    return baseName(target);
}

// A sysfs attribute without the newline the kernel ends it with; absent when
// the file cannot be read or holds nothing.
std::optional<std::string> attribute(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (text.empty())
        return std::nullopt;
    return text;
}

// idVendor / idProduct: four hex digits, given in lower case.
std::optional<std::string> usbId(const std::string& path)
{
    std::string id = attribute(path).value_or("");
    while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back())))
        id.pop_back();
    if (id.size() != 4)
        return std::nullopt;
    for (char& c : id) {
        if (HexDigit(c) < 0)
            return std::nullopt;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return id;
}

std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(d);
    return names;
}

// Natural order: runs of digits compare by value, so ttyUSB2 < ttyUSB10.
bool naturalLess(const std::string& a, const std::string& b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i]));
        const bool db = std::isdigit(static_cast<unsigned char>(b[j]));
        if (da && db) {
            size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            size_t si = i, sj = j;
            while (si + 1 < ei && a[si] == '0') ++si;
            while (sj + 1 < ej && b[sj] == '0') ++sj;
            const std::string na = a.substr(si, ei - si), nb = b.substr(sj, ej - sj);
            if (na.size() != nb.size())
                return na.size() < nb.size();
            if (na != nb)
                return na < nb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    if (i < a.size() || j < b.size())
        return j < b.size();
    return a < b;   // equal by value (ttyUSB01, ttyUSB1): a fixed order still
}

// The links of a folder under the /dev root (serial/by-id, dmx) with what each
// resolves to, in name order so that the first of several links to one node
// is always the same.
std::vector<std::pair<std::string, std::string>> linksIn(const std::string& devRoot, const char* folder)
{
    const std::string dir = join(devRoot, folder);
    std::vector<std::string> names = entries(dir);
    std::sort(names.begin(), names.end());
    std::vector<std::pair<std::string, std::string>> links;
    for (const std::string& name : names) {
        const std::string link = join(dir, name);
        const std::string target = resolved(link);
        if (!target.empty())
            links.emplace_back(target, link);
    }
    return links;
}

std::optional<std::string> linkFor(const std::string& nodeReal,
                                   const std::vector<std::pair<std::string, std::string>>& links)
{
    if (nodeReal.empty())
        return std::nullopt;
    for (const auto& link : links)
        if (link.first == nodeReal)
            return link.second;
    return std::nullopt;
}

bool isUsbSerialName(const std::string& name)
{
    return name.compare(0, 6, "ttyUSB") == 0 || name.compare(0, 6, "ttyACM") == 0;
}

bool allDigits(const std::string& s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(),
                                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::optional<NodeHolder> holderOf(int pid)
{
    const std::string dir = "/proc/" + std::to_string(pid);
    if (pid <= 0 || ::access(dir.c_str(), F_OK) != 0)
        return std::nullopt;
    return NodeHolder{pid, attribute(dir + "/comm").value_or("")};
}

// The process named in /proc/locks as holding a lock on the file (a waiter,
// "->", holds nothing). /proc/locks gives the file as MAJOR:MINOR:INODE of
// its file system, major and minor in hex.
std::optional<NodeHolder> lockHolder(const struct stat& node)
{
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream in(line);
        std::string id, kind, mode, access, file;
        int pid = 0;
        if (!(in >> id >> kind) || kind == "->" || !(in >> mode >> access >> pid >> file))
            continue;
        unsigned maj = 0, min = 0;
        unsigned long long ino = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3)
            continue;
        if (maj == major(node.st_dev) && min == minor(node.st_dev) && ino == node.st_ino)
            if (auto holder = holderOf(pid))
                return holder;
    }
    return std::nullopt;
}

// Another process with a descriptor open on the file.
std::optional<NodeHolder> openHolder(const struct stat& node)
{
    std::vector<std::string> pids = entries("/proc");
    pids.erase(std::remove_if(pids.begin(), pids.end(), [](const std::string& p) { return !allDigits(p); }),
               pids.end());
    std::sort(pids.begin(), pids.end(), naturalLess);
    const int self = int(::getpid());
    for (const std::string& p : pids) {
        const int pid = std::atoi(p.c_str());
        if (pid == self)
            continue;
        const std::string fdDir = "/proc/" + p + "/fd";
        for (const std::string& fd : entries(fdDir)) {
            struct stat st;
            if (::stat(join(fdDir, fd).c_str(), &st) == 0 && sameFile(st, node))
                if (auto holder = holderOf(pid))
                    return holder;
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<SerialNode> ListSerialNodes(const std::string& sysRoot, const std::string& devRoot)
{
    const std::string classDir = join(sysRoot, "class/tty");
    std::vector<std::string> names = entries(classDir);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& n) { return !isUsbSerialName(n); }),
                names.end());
    std::sort(names.begin(), names.end(), naturalLess);

    const auto links = linksIn(devRoot, kByIdFolder);
    const auto dmxLinks = linksIn(devRoot, kDmxFolder);
    std::vector<SerialNode> nodes;
    for (const std::string& name : names) {
        // A tty without a device link (or with one that no longer resolves:
        // unplugged while we look) is not a device's port.
        const std::string device = resolved(join(join(classDir, name), "device"));
        if (device.empty())
            continue;

        SerialNode node;
        node.node = join(devRoot, name);
        const std::string real = resolved(node.node);
        node.byId = linkFor(real, links);
        node.dmxName = linkFor(real, dmxLinks);

        // usb-serial drivers (ftdi_sio, pl2303, ...) put a port device between
        // the tty and the USB interface; cdc_acm binds the interface itself.
        const std::string subsystem = linkName(join(device, "subsystem")).value_or("");
        std::string usbInterface;
        if (subsystem == "usb-serial")
            usbInterface = parentOf(device);
        else if (subsystem == "usb")
            usbInterface = device;
        node.driver = linkName(join(device, "driver"));

        if (!usbInterface.empty()) {
            const std::string usbDevice = parentOf(usbInterface);
            node.vendorId = usbId(join(usbDevice, "idVendor"));
            node.productId = usbId(join(usbDevice, "idProduct"));
            node.manufacturer = attribute(join(usbDevice, "manufacturer"));
            node.product = attribute(join(usbDevice, "product"));
            node.serial = attribute(join(usbDevice, "serial"));
            node.ftdi = node.vendorId == "0403" && node.productId == "6001";
        }
        nodes.push_back(std::move(node));
    }
    return nodes;
}

std::string FindByIdLink(const std::string& nodePath, const std::string& devRoot)
{
    return linkFor(resolved(nodePath), linksIn(devRoot, kByIdFolder)).value_or("");
}

std::string FindDmxLink(const std::string& nodePath, const std::string& devRoot)
{
    return linkFor(resolved(nodePath), linksIn(devRoot, kDmxFolder)).value_or("");
}

std::string FindStableLink(const std::string& nodePath, const std::string& devRoot)
{
    const std::string dmx = FindDmxLink(nodePath, devRoot);
    return dmx.empty() ? FindByIdLink(nodePath, devRoot) : dmx;
}

std::optional<NodeHolder> FindNodeHolder(const std::string& nodePath)
{
    struct stat node;
    if (::stat(nodePath.c_str(), &node) != 0)
        return std::nullopt;
    if (auto holder = lockHolder(node))
        return holder;
    return openHolder(node);
}

std::optional<NodeHolder> FindNodeLockHolder(const std::string& nodePath)
{
    struct stat node;
    if (::stat(nodePath.c_str(), &node) != 0)
        return std::nullopt;
    return lockHolder(node);
}

std::optional<NodeHolder> FindOpenHolder(const struct stat& file)
{
    return openHolder(file);
}

}  // namespace enttec
