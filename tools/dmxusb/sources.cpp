// dmxusb sources: the sACN sources and Art-Net senders heard on the
// network, from universe discovery and from the data itself. Opens no
// interface.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <curses.h>

#include "common.h"
#include <enttec/net/artnet.h>
#include <enttec/net/dmx_bridge.h>
#include <enttec/net/sacn.h>
#include <enttec/net/sacn_discovery.h>

namespace dmxusb {

namespace {

using namespace enttec::net;

const char kSourcesHelp[] =
    "Lists what is sending DMX on the network, so that you can see it before\n"
    "patching: each sACN source (from the universe discovery that every source\n"
    "sends every 10 s, and from its data) with its name, CID, address, the\n"
    "universes it announces and those it sends, its priority and its packets a\n"
    "second; and each Art-Net sender of ArtDmx with its address, port-addresses\n"
    "and packets a second. It opens no interface and sends nothing.\n"
    "\n"
    "On a terminal: a table kept up to date (q quits). Otherwise, or with --for,\n"
    "the table once, when it ends.\n"
    "\n"
    "@options@"
    "\n"
    "Runs until q, --for, SIGINT or SIGTERM (exit status 0); 2 when the ports\n"
    "cannot be listened on.\n";

// Groups a socket may join (the kernel's igmp_max_memberships default).
const int kGroupsPerSocket = 20;
// Upper limit on joined groups, the discovery group among them. At 20 to a socket, 512 groups take
// 26 sockets, so announcements cannot make the descriptors grow without end.
const int kMaxGroups = 512;
const int64_t kSecondNs = 1000000000;

// The options with their defaults. forSeconds 0 means no time limit; bind stays text until
// Listener::Open parses it.
struct SourcesArgs {
    bool json = false;
    double forSeconds = 0;
    std::string bind = "0.0.0.0";
};

// Packets counted for a rate: the whole run's, and the last second's.
struct Rate {
    uint64_t packets = 0;
    int64_t firstNs = 0, lastNs = 0;
    uint64_t atTick = 0;
    double lastSecond = 0;
    void Count(int64_t now)
    {
        if (packets++ == 0)
            firstNs = now;
        lastNs = now;
    }
    // Divides by the time that really passed, as the loop may tick late: 144 packets with atTick
    // at 100, after 1.1 s, give 40 a second. seconds must not be 0; Listen calls this only after a
    // second or more.
    void Tick(double seconds)
    {
        lastSecond = double(packets - atTick) / seconds;
        atTick = packets;
    }
    // Intervals between packets over their span, as a receiver counts.
    double Average() const
    {
        // 45 packets over exactly 1 s are 44 intervals, so 44 a second. One packet, or several
        // with the same time, has no span to divide by and gives 0.
        return packets > 1 && lastNs > firstNs ? double(packets - 1) * 1e9 / double(lastNs - firstNs)
                                               : 0;
    }
};

// One sACN source, filled from two kinds of packet: discovery sets announced; data sets priority,
// sending and rate; both set the name and address. A source known only from discovery keeps
// priority -1 and rate 0.
struct SacnSeen {
    std::string name, cid, address;
    int priority = -1;  // -1: no data yet
    std::set<int> announced, sending;
    Rate rate;
};

struct ArtSeen {
    std::string address;
    std::set<int> portAddresses;
    Rate rate;
};

// Everything heard in the run. No entry is taken out, so a sender that falls silent stays listed
// while its last-second rate drops to 0. The ordered maps keep the rows in a steady order between
// drawings.
struct Heard {
    std::map<std::string, SacnSeen> sacn;  // by CID
    std::map<uint32_t, ArtSeen> artnet;  // by address
};

// The field may fill all 64 bytes with no terminating zero, so the scan stops at the end too. The
// bytes come straight from the network, hence the pass through Utf8Replaced.
std::string NameOf(const uint8_t name[64])
{
    size_t n = 0;
    while (n < 64 && name[n])
        ++n;
    return Utf8Replaced(std::string(reinterpret_cast<const char*>(name), n));
}

// Writes a port-address as net, sub-net and universe: 291 (0x123) gives "1.2.3".
std::string PortAddressText(int pa)
{
    return std::to_string(pa >> 8) + "." + std::to_string(pa >> 4 & 0x0F) + "." +
           std::to_string(pa & 0x0F);
}

// "1-4,7" for a set of universes.
std::string RangesText(const std::set<int>& s)
{
    std::string out;
    for (auto it = s.begin(); it != s.end();) {
        const int first = *it;
        int last = first;
        // Goes on while the next value follows directly. For {1, 2, 3, 4, 7}, last reaches 4 and
        // the iterator stops at 7, which gives "1-4"; the next turn adds ",7".
        for (++it; it != s.end() && *it == last + 1; ++it)
            last = *it;
        out += (out.empty() ? "" : ",") + std::to_string(first);
        if (last != first)
            out += "-" + std::to_string(last);
    }
    return out.empty() ? "-" : out;
}

// Owns the UDP sockets. fds_ holds each one opened, for Read to empty and the destructor to close;
// groupFds_ repeats those that carry group memberships, the last being the one still filling. Open
// comes before Join, as it sets the address both use. Pass it by reference: a copy would close the
// same descriptors.
class Listener {
public:
    ~Listener()
    {
        for (int fd : fds_)
            close(fd);
    }
    // The two ports on the bind address, and the discovery group: "" or why not.
    std::string Open(const std::string& bind)
    {
        if (!ParseIpv4(bind, &bind_))
            return "--bind " + Shown(bind) + ": not an IPv4 address";
        const int sacn = Socket(kSacnPort), art = Socket(kArtNetPort);
        if (sacn < 0 || art < 0)
            return std::string("cannot listen on UDP ports ") + std::to_string(kSacnPort) + " and " +
                   std::to_string(kArtNetPort) + " of " + bind + ": " + std::strerror(errno);
        Join(kSacnDiscoveryUniverse);
        return std::string();
    }
    // The group of a universe a source announces, on a socket with room.
    void Join(int universe)
    {
        if (joined_.count(universe) || int(joined_.size()) >= kMaxGroups)
            return;
        // The 21st group opens a second socket. The sACN socket that Open makes directly is not in
        // groupFds_, so the first join opens one of its own.
        if (groupFds_.empty() || perSocket_ == kGroupsPerSocket) {
            const int fd = Socket(kSacnPort);
            if (fd < 0)
                return;
            groupFds_.push_back(fd);
            perSocket_ = 0;
        }
        ip_mreq m{};
        m.imr_multiaddr.s_addr = htonl(SacnGroup(universe));
        m.imr_interface.s_addr = htonl(bind_);
        // Only a join that worked is recorded, so a universe refused now is tried again when it is
        // next announced.
        if (setsockopt(groupFds_.back(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0) {
            joined_.insert(universe);
            ++perSocket_;
        }
    }
    const std::vector<int>& Fds() const { return fds_; }

private:
    int Socket(int port)
    {
        // Non-blocking, because Read empties a socket by calling recvfrom until it fails.
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        // A bridge on the same machine may hold the ports too.
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(bind_);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            // close may change errno, and Open reports the reason bind gave.
            const int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        fds_.push_back(fd);
        return fd;
    }
    uint32_t bind_ = 0;
    std::vector<int> fds_, groupFds_;
    int perSocket_ = 0;
    std::set<int> joined_;
};

// Tries a datagram as discovery first, then as DMX data, and drops anything else. Both kinds find
// their entry by CID, so announcements and data meet in one row whichever comes first. Discovery
// packets do not count in the rate.
void TakeSacn(Heard& h, Listener& l, const uint8_t* p, size_t n, uint32_t from, int64_t now)
{
    SacnUniverseList list;
    if (DecodeSacnDiscovery(p, n, &list) == SacnDiscoveryReject::Ok) {
        SacnSeen& s = h.sacn[CidText(list.cid)];
        s.cid = CidText(list.cid);
        s.name = NameOf(list.sourceName);
        s.address = Ipv4Text(from);
        // A list can span several pages. Page 0 starts it afresh, which drops universes no longer
        // announced; later pages add to it.
        if (list.page == 0)
            s.announced.clear();
        for (int i = 0; i < list.count; ++i) {
            s.announced.insert(list.UniverseAt(i));
            // sACN multicasts each universe to a group of its own, so the data has to be asked for
            // universe by universe.
            l.Join(list.UniverseAt(i));
        }
        return;
    }
    SacnPacket packet;
    // Preview data is not meant for live output, so it neither lists a source nor counts in a
    // rate.
    if (DecodeSacn(p, n, &packet) != SacnReject::Ok || packet.kind != SacnPacket::Kind::Data ||
        (packet.data.options & kSacnOptionPreview))
        return;
    const SacnData& d = packet.data;
    SacnSeen& s = h.sacn[CidText(d.cid)];
    s.cid = CidText(d.cid);
    s.name = NameOf(d.sourceName);
    s.address = Ipv4Text(from);
    s.priority = d.priority;
    s.sending.insert(d.universe);
    s.rate.Count(now);
}

// Only ArtDmx makes an entry; polls and replies do not. The key is the sender's address, so
// several programs on one machine share a row and a rate.
void TakeArtNet(Heard& h, const uint8_t* p, size_t n, uint32_t from, int64_t now)
{
    ArtPacket packet;
    if (DecodeArtNet(p, n, &packet) != ArtReject::Ok || packet.op != ArtOp::Dmx)
        return;
    ArtSeen& a = h.artnet[from];
    a.address = Ipv4Text(from);
    a.portAddresses.insert(packet.dmx.portAddress);
    a.rate.Count(now);
}

// Everything waiting on the sockets.
void Read(Heard& h, Listener& l)
{
    // TakeSacn may join a group and so append a socket to fds_ during this loop. An index with the
    // size asked anew stays valid where an iterator might not, and reaches the new socket in the
    // same pass.
    for (size_t i = 0; i < l.Fds().size(); ++i) {
        const int fd = l.Fds()[i];
        sockaddr_in local{};
        socklen_t len = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        const bool art = ntohs(local.sin_port) == kArtNetPort;
        // At most 256 datagrams from a socket in one visit, so a busy one cannot hold up the
        // others, the screen or the stop check. The rest stay queued and make the next poll return
        // at once.
        for (int k = 0; k < 256; ++k) {
            uint8_t buf[1500];
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            const ssize_t n =
                recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            // Usually this just means the queue is empty. An empty datagram gives 0 instead and
            // goes on to the decoder.
            if (n < 0)
                break;
            const uint32_t address = ntohl(from.sin_addr.s_addr);
            if (art)
                TakeArtNet(h, buf, size_t(n), address, NowNs());
            else
                TakeSacn(h, l, buf, size_t(n), address, NowNs());
        }
    }
}

Json UniversesJson(const std::set<int>& s)
{
    Json a = Json::array();
    for (int u : s)
        a.push_back(u);
    return a;
}

double Rounded(double v) { return double(std::llround(v * 10)) / 10; }

// Rates are the whole run's, as the JSON is printed once at the end. A source with no data yet has
// priority null and an empty sending list.
Json HeardJson(const Heard& h)
{
    Json doc = {{"sacn", Json::array()}, {"artnet", Json::array()}};
    for (const auto& kv : h.sacn) {
        const SacnSeen& s = kv.second;
        doc["sacn"].push_back({{"name", s.name},
                               {"cid", s.cid},
                               {"address", s.address},
                               {"priority", s.priority < 0 ? Json(nullptr) : Json(s.priority)},
                               {"announced", UniversesJson(s.announced)},
                               {"sending", UniversesJson(s.sending)},
                               {"rate", Rounded(s.rate.Average())}});
    }
    for (const auto& kv : h.artnet) {
        Json pas = Json::array();
        for (int pa : kv.second.portAddresses)
            pas.push_back(PortAddressText(pa));
        doc["artnet"].push_back({{"address", kv.second.address},
                                 {"port_addresses", pas},
                                 {"rate", Rounded(kv.second.rate.Average())}});
    }
    return doc;
}

// The table as lines; `live`: the last second's rates, else the run's.
std::vector<std::string> TableLines(const Heard& h, bool live)
{
    std::vector<std::string> lines;
    char line[512];
    const auto rate = [live](const Rate& r) { return live ? r.lastSecond : r.Average(); };
    lines.push_back("sACN sources: " + std::to_string(h.sacn.size()));
    if (!h.sacn.empty()) {
        std::snprintf(line, sizeof line, "  %-20s %-36s %-15s %4s %-12s %-12s %6s", "NAME", "CID",
                      "ADDRESS", "PRIO", "ANNOUNCED", "SENDING", "RATE");
        lines.push_back(line);
    }
    for (const auto& kv : h.sacn) {
        const SacnSeen& s = kv.second;
        const std::string priority = s.priority < 0 ? "-" : std::to_string(s.priority);
        std::snprintf(line, sizeof line, "  %-20s %-36s %-15s %4s %-12s %-12s %6.1f",
                      Shown(s.name, 20).c_str(), s.cid.c_str(), s.address.c_str(), priority.c_str(),
                      RangesText(s.announced).c_str(), RangesText(s.sending).c_str(), rate(s.rate));
        lines.push_back(line);
    }
    lines.push_back("Art-Net senders: " + std::to_string(h.artnet.size()));
    if (!h.artnet.empty()) {
        std::snprintf(line, sizeof line, "  %-15s %-40s %6s", "ADDRESS", "PORT-ADDRESSES", "RATE");
        lines.push_back(line);
    }
    for (const auto& kv : h.artnet) {
        std::string pas;
        for (int pa : kv.second.portAddresses)
            pas += (pas.empty() ? "" : ",") + PortAddressText(pa);
        std::snprintf(line, sizeof line, "  %-15s %-40s %6.1f", kv.second.address.c_str(), pas.c_str(),
                      rate(kv.second.rate));
        lines.push_back(line);
    }
    return lines;
}

// Redraws the whole table with last-second rates. The bottom row is kept for the key hint, and
// table lines that do not fit above it are left out.
void Draw(const Heard& h)
{
    erase();
    const std::vector<std::string> lines = TableLines(h, true);
    for (int r = 0; r < LINES - 1 && r < int(lines.size()); ++r)
        mvaddnstr(r, 0, lines[size_t(r)].c_str(), COLS);
    mvaddnstr(LINES - 1, 0, "q quits", COLS);
    refresh();
}

// newterm returns null on failure where initscr would end the program; the caller then listens
// without a screen and prints the table at the end.
SCREEN* LiveScreen()
{
    SCREEN* s = newterm(nullptr, stdout, stdin);
    if (!s)
        return nullptr;
    cbreak();
    noecho();
    nodelay(stdscr, TRUE);
    curs_set(0);
    return s;
}

// Reads until the end, a signal or q; the screen once a second.
void Listen(Heard& h, Listener& l, SCREEN* screen, int64_t endNs)
{
    int64_t tickNs = NowNs();
    while (!StopRequested()) {
        const int64_t now = NowNs();
        if (endNs && now >= endNs)
            break;
        if (now - tickNs >= kSecondNs) {
            const double seconds = double(now - tickNs) / 1e9;
            for (auto& kv : h.sacn)
                kv.second.rate.Tick(seconds);
            for (auto& kv : h.artnet)
                kv.second.rate.Tick(seconds);
            tickNs = now;
            if (screen)
                Draw(h);
        }
        if (screen && getch() == 'q')
            break;
        // Built anew each turn, because a join may have added a socket. StopFd is among them so
        // that a signal ends the wait.
        std::vector<pollfd> fds;
        for (int fd : l.Fds())
            fds.push_back({fd, POLLIN, 0});
        fds.push_back({StopFd(), POLLIN, 0});
        if (screen)
            fds.push_back({STDIN_FILENO, POLLIN, 0});
        int waitMs = 200;
        // The added 1 ms rounds up: with 0.4 ms left the wait is 1 ms, where 0 would make the loop
        // spin until the end. With 50 ms left it is 51.
        if (endNs)
            waitMs = int(std::min<int64_t>(waitMs, (endNs - now) / 1000000 + 1));
        if (poll(fds.data(), fds.size(), waitMs) > 0)
            Read(h, l);
    }
}

const OptionRow<SourcesArgs> kSourcesOptions[] = {
    {{"for", 0, "SECONDS", "listen that long, then print the table once (decimals allowed)"},
     [](SourcesArgs& a, const char* v) {
         return ParseSeconds(v, &a.forSeconds) ? std::string() : SecondsProblem();
     }},
    {{"json", 'j', nullptr,
      "print once at the end, as JSON: {\"sacn\": [{name, cid, address, priority, announced, sending, "
      "rate}], "
      "\"artnet\": [{address, port_addresses, rate}]}"},
     SetFlag<SourcesArgs, &SourcesArgs::json>},
    {{"bind", 'b', "ADDR",
      "listen on this IPv4 address only, and join the groups on its interface (default 0.0.0.0)"},
     [](SourcesArgs& a, const char* v) {
         a.bind = v;
         return std::string();
     }},
};

int RunSources(const Command& c, int argc, char** argv)
{
    SourcesArgs a;
    std::vector<std::string> operands;
    int status = ParseOptions(c, argc, argv, kSourcesOptions, a, &operands);
    if (status >= 0)
        return status;
    if (!operands.empty())
        return UsageError(c, "unexpected argument '" + Shown(operands[0]) + "'");
    if (!InstallStopSignals())
        return Fail("cannot set up signal handling", "signals", EXIT_USAGE);
    Listener listener;
    const std::string error = listener.Open(a.bind);
    if (!error.empty())
        return Fail(error, "listen", EXIT_NO_INTERFACE);
    // curses draws on stdout and reads keys from stdin, so both must be terminals.
    const bool live =
        !a.json && a.forSeconds == 0 && isatty(STDOUT_FILENO) == 1 && isatty(STDIN_FILENO) == 1;
    SCREEN* screen = live ? LiveScreen() : nullptr;
    Heard heard;
    const int64_t start = NowNs();
    Listen(heard, listener, screen, a.forSeconds > 0 ? start + int64_t(a.forSeconds * 1e9) : 0);
    if (screen) {
        // The terminal must be back in its normal mode before the table is printed below; a live
        // run ends with that table too, now with the run's averages.
        endwin();
        delscreen(screen);
    }
    if (a.json) {
        PrintJson(HeardJson(heard));
    } else {
        for (const std::string& line : TableLines(heard, false))
            std::printf("%s\n", line.c_str());
    }
    return EXIT_DONE;
}

}  // namespace

const Command kSourcesCommand = {
    "sources",    "",
    "",           "lists the sACN sources and Art-Net senders on the network",
    kSourcesHelp, OptionsOf(kSourcesOptions),
    {},           nullptr,
    RunSources};

}  // namespace dmxusb
