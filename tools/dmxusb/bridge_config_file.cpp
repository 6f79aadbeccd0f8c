// The bridge's configuration from a file (read only when it is a regular
// file, without blocking, of a bounded size), and the text of its errors.
#include "bridge_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "text.h"

namespace dmxusb {

namespace {

const char kMaxBytesText[] = "1 MiB";

BridgeConfigRead Refused(const std::string& message)
{
    BridgeConfigRead r;
    r.error = {"", 0, message};
    return r;
}

// Why a file of this type is not read; "" for a regular file.
std::string TypeProblem(mode_t mode)
{
    if (S_ISREG(mode))
        return "";
    if (S_ISDIR(mode))
        return "is a directory, not a configuration file";
    if (S_ISFIFO(mode))
        return "is a FIFO (named pipe): a configuration is read only from a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "is a device: a configuration is read only from a regular file";
    if (S_ISSOCK(mode))
        return "is a socket: a configuration is read only from a regular file";
    return "is not a regular file";
}

}  // namespace

BridgeConfigRead ReadBridgeConfigFile(const std::string& path)
{
    // Its type is looked at before it is opened: opening a device can change
    // a line (a serial node raises DTR), and a FIFO blocks an open without
    // O_NONBLOCK.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return Refused(std::string("cannot be read: ") + std::strerror(errno));
    std::string problem = TypeProblem(st.st_mode);
    if (!problem.empty())
        return Refused(problem);
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return Refused(std::string("cannot be read: ") + std::strerror(errno));
    // What was opened, in case the name was swapped meanwhile.
    problem = fstat(fd, &st) != 0 ? std::string("cannot be read: ") + std::strerror(errno)
                                  : TypeProblem(st.st_mode);
    if (problem.empty() && uint64_t(st.st_size) > kBridgeConfigMaxBytes)
        problem = std::to_string(st.st_size) + " bytes: a configuration has at most " + kMaxBytesText;
    std::string text;
    // At most one byte past the limit, whatever its size said (a file of
    // /proc says 0).
    char buf[65536];
    while (problem.empty()) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            problem = std::string("cannot be read: ") + std::strerror(errno);
        else if (n == 0)
            break;
        else if (text.size() + size_t(n) > kBridgeConfigMaxBytes)
            problem = std::string("more than ") + kMaxBytesText + ": a configuration has at most " +
                      kMaxBytesText;
        else
            text.append(buf, size_t(n));
    }
    close(fd);
    if (!problem.empty())
        return Refused(problem);
    return ReadBridgeConfigText(text);
}

std::string BridgeConfigErrorText(const std::string& file, const BridgeConfigError& e)
{
    std::string text = file.empty() ? "" : Shown(file, 1000);
    if (e.line > 0)
        text += (text.empty() ? "line " : ":") + std::to_string(e.line);
    if (!text.empty())
        text += ": ";
    if (!e.path.empty())
        text += Shown(e.path, 80) + ": ";
    return text + e.message;
}

}  // namespace dmxusb
