// A web server on a bridge of its own making: two outputs (a PRO with two
// RDM responders, an OPEN), driven by lines on standard input:
//   net OUTPUT SLOT=LEVEL...   the network source's levels
//   lose OUTPUT                the output's interface is lost
//   event JSON                 a bridge event
//   flood N                    N level changes on output 0, one a millisecond
//   events N SIZE [MS]         N bridge events of about SIZE bytes, one each MS (1) milliseconds
// It prints "listening ADDRESS" once it serves, "error TEXT" when it cannot
// start, and ends at the end of its input.
//   web_fake [--listen ADDR:PORT] [--token-file FILE]
#include <array>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "web_server.h"

using enttec::web::Levels;
using enttec::web::RdmTarget;
using enttec::web::WebApi;
using enttec::web::WebNotice;
using enttec::web::WebReply;
using Json = nlohmann::json;

namespace {

// One simulated RDM device. The rdm call reads these fields back, and only the identify and
// address calls change them, so a test can see its own write.
struct Responder {
    RdmTarget uid;
    int address = 1;
    bool identify = false;
    std::string label;
};

// Everything one simulated output holds. The vector of these is sized in Fake's constructor and
// never resized, so only the contents need mu_.
struct FakeOutput {
    std::string device;
    bool pro = true;
    std::string state = "running";
    // Levels from the network side, index 0 being slot 1. The net and flood commands write them,
    // whether or not the console is taken.
    Levels net{};
    // Levels from the web console. They are all zero while taken is false: setLevels refuses then,
    // and a release clears them.
    Levels web{};
    bool taken = false;
    int priority = 100;
    std::vector<Responder> responders;
    bool discovering = false;
};

// State shared by two sides: the closures from Api(), which the web server calls, and Line(),
// which main calls for each input line. Both change outputs_ under mu_ and then send a notice with
// mu_ released. The closures hold a bare this, so a Fake must outlive every WebApi taken from it.
class Fake {
public:
    Fake()
    {
        outputs_.resize(2);
        outputs_[0].device = "/dev/ttyUSB0";
        // The fields go in declaration order: uid, start address, identify, label. With the
        // footprint of 8 that the rdm call reports, the two take slots 1 to 8 and 17 to 24.
        outputs_[0].responders = {{{0x454E, 0x00000001}, 1, false, "front wash"},
                                  {{0x454E, 0x00000002}, 17, false, "back spot"}};
        outputs_[1].device = "/dev/ttyUSB1";
        outputs_[1].pro = false;
    }

    WebApi Api();
    void AddRdm(WebApi* api);
    void Line(const std::string& line);

private:
    std::string State();
    Json OutputJson(int i);
    void Notify(const WebNotice& n)
    {
        // The sink runs with sinkMu_ held, so it cannot be replaced in the middle of a call. A
        // sink must therefore not subscribe or notify on the same thread, as this mutex is not
        // recursive.
        std::lock_guard<std::mutex> lock(sinkMu_);
        if (sink_)
            sink_(n);
    }
    // Reads only the size, which is fixed after construction, so Line() may call it before taking
    // mu_.
    bool Valid(int o) const { return o >= 0 && o < int(outputs_.size()); }
    Responder* Find(int o, RdmTarget uid);

    // Guards the contents of outputs_. It is separate from sinkMu_ so that a sink may read state
    // or levels back during a notice.
    std::mutex mu_;
    std::vector<FakeOutput> outputs_;
    std::mutex sinkMu_;
    std::function<void(const WebNotice&)> sink_;
};

// Expects the caller to hold mu_ and an index in range; State() provides both.
Json Fake::OutputJson(int i)
{
    const FakeOutput& o = outputs_[size_t(i)];
    Json sources = Json::array();
    // The desk is a fixed source at priority 100, the same figure the levels call compares the
    // console's priority with.
    sources.push_back({{"protocol", "sacn"},
                       {"name", "desk"},
                       {"cid", "5f0e0ab0-0000-4000-8000-000000000001"},
                       {"address", "127.0.0.1"},
                       {"priority", 100},
                       {"packets", 42},
                       {"age_ms", 20},
                       {"state", "live"}});
    if (o.taken)
        sources.push_back({{"protocol", "web"},
                           {"name", "web"},
                           {"cid", nullptr},
                           {"address", ""},
                           {"priority", o.priority},
                           {"packets", 0},
                           {"age_ms", 0},
                           {"state", "live"}});
    Json j = {{"index", i},
              {"device", o.device},
              {"kind", o.pro ? "pro" : "open"},
              {"state", o.state},
              {"sacn", i + 1},
              {"artnet", nullptr},
              {"rate", o.pro ? 40 : 30},
              {"merge", "htp"},
              {"loss", "hold"},
              {"sources", sources},
              {"console", {{"taken", o.taken}, {"priority", o.priority}}}};
    // The counter's key depends on the kind: "messages" for a PRO, "frames" for an OPEN.
    j[o.pro ? "messages" : "frames"] = 100;
    if (o.pro)
        j["rdm"] = {{"responders", o.responders.size()}, {"discovering", o.discovering}};
    return j;
}

std::string Fake::State()
{
    std::lock_guard<std::mutex> lock(mu_);
    Json outs = Json::array();
    for (size_t i = 0; i < outputs_.size(); ++i)
        outs.push_back(OutputJson(int(i)));
    Json doc = {{"version", "1.0.0"},
                {"name", "fake bridge"},
                {"started", 1700000000},
                {"outputs", outs},
                {"inputs", Json::array()}};
    return doc.dump();
}

// Expects mu_ held and a valid output. The pointer leads into outputs_, so it is to be used only
// while the lock lasts.
Responder* Fake::Find(int o, RdmTarget uid)
{
    for (Responder& r : outputs_[size_t(o)].responders)
        if (r.uid.manufacturer == uid.manufacturer && r.uid.device == uid.device)
            return &r;
    return nullptr;
}

WebApi Fake::Api()
{
    WebApi a;
    a.state = [this] { return State(); };
    a.levels = [this](int o, Levels* out) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!Valid(o))
            return false;
        const FakeOutput& f = outputs_[size_t(o)];
        // Above priority 100 a taken console drives alone; otherwise the higher level wins in each
        // slot. With net at 200 and web at 50, a console taken at 150 gives 50, and one taken at
        // 100 gives 200.
        for (size_t i = 0; i < 512; ++i)
            (*out)[i] = f.taken && f.priority > 100
                            ? f.web[i]
                            : std::max(f.net[i], f.taken ? f.web[i] : uint8_t(0));
        return true;
    };
    // Take and release are one call. The inner block ends the lock before the notices, since a
    // sink that reads the output again would otherwise lock mu_ twice.
    a.console = [this](int o, bool take, int priority) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!Valid(o))
                return WebReply::Fail(404, "not_found", "no output " + std::to_string(o));
            outputs_[size_t(o)].taken = take;
            outputs_[size_t(o)].priority = priority;
            // A release drops the console's levels, so the next take starts from zero and not from
            // the old look.
            if (!take)
                outputs_[size_t(o)].web.fill(0);
        }
        Notify({WebNotice::Kind::State, o, ""});
        Notify({WebNotice::Kind::Levels, o, ""});
        return WebReply::Ok();
    };
    a.setLevels = [this](int o, const std::vector<std::pair<int, int>>& slots) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!Valid(o))
                return WebReply::Fail(404, "not_found", "no output " + std::to_string(o));
            // Checked after the output itself, so an unknown output answers 404 and a known one
            // that is not taken answers 409.
            if (!outputs_[size_t(o)].taken)
                return WebReply::Fail(409, "not_taken", "take the console first");
            for (const auto& s : slots)
                outputs_[size_t(o)].web[size_t(s.first - 1)] = uint8_t(s.second);
        }
        Notify({WebNotice::Kind::Levels, o, ""});
        return WebReply::Ok();
    };
    AddRdm(&a);
    a.reload = [] { return WebReply::Ok("{\"reloaded\":true}"); };
    // There is one sink: a later subscription replaces the earlier one, and an empty function ends
    // the notices.
    a.subscribe = [this](std::function<void(const WebNotice&)> sink) {
        std::lock_guard<std::mutex> lock(sinkMu_);
        sink_ = std::move(sink);
    };
    return a;
}

void Fake::AddRdm(WebApi* api)
{
    WebApi& a = *api;
    a.rdm = [this](int o) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!Valid(o) || !outputs_[size_t(o)].pro)
            return WebReply::Fail(404, "not_found", "no RDM on output " + std::to_string(o));
        Json list = Json::array();
        for (const Responder& r : outputs_[size_t(o)].responders) {
            char uid[16];
            // Manufacturer and device in hex, zero-padded: the first responder gives
            // "454e:00000001", 13 characters and the terminator.
            std::snprintf(uid, sizeof uid, "%04x:%08x", r.uid.manufacturer, unsigned(r.uid.device));
            list.push_back({{"uid", uid},
                            {"manufacturer", "Fake"},
                            {"model", "Par"},
                            {"label", r.label},
                            {"start_address", r.address},
                            {"footprint", 8},
                            {"personality", 1},
                            {"identify", r.identify}});
        }
        Json doc = {
            {"output", o}, {"discovering", outputs_[size_t(o)].discovering}, {"responders", list}};
        return WebReply::Ok(doc.dump());
    };
    // Answers 202 and changes nothing: the responders are those the constructor set.
    a.rdmDiscover = [this](int o) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!Valid(o) || !outputs_[size_t(o)].pro)
            return WebReply::Fail(404, "not_found", "no RDM on output " + std::to_string(o));
        return WebReply{202, "{\"started\":true}", "", ""};
    };
    a.identify = [this](int o, RdmTarget uid, bool on) {
        std::lock_guard<std::mutex> lock(mu_);
        // Valid() has to come first, as both the index and Find() rely on it. A bad output, an
        // OPEN and an unknown uid all end in the same 404.
        Responder* r = Valid(o) && outputs_[size_t(o)].pro ? Find(o, uid) : nullptr;
        if (r == nullptr)
            return WebReply::Fail(404, "not_found", "no such responder");
        r->identify = on;
        return WebReply::Ok();
    };
    a.address = [this](int o, RdmTarget uid, int address) {
        std::lock_guard<std::mutex> lock(mu_);
        Responder* r = Valid(o) && outputs_[size_t(o)].pro ? Find(o, uid) : nullptr;
        if (r == nullptr)
            return WebReply::Fail(404, "not_found", "no such responder");
        r->address = address;
        return WebReply::Ok();
    };
}

// Runs one command to its end on the caller's thread. An unknown command or an invalid output
// changes nothing and sends no notice.
void Fake::Line(const std::string& line)
{
    std::istringstream in(line);
    std::string cmd;
    int o = 0;
    in >> cmd;
    if (cmd == "net" && in >> o && Valid(o)) {
        std::string kv;
        std::lock_guard<std::mutex> lock(mu_);
        // Each pair is split at its equals sign: "10=255" sets net[9] to 255. Slots outside 1 to
        // 512 are skipped, and slots not named keep their level.
        while (in >> kv) {
            const size_t eq = kv.find('=');
            const int slot = std::stoi(kv.substr(0, eq)), level = std::stoi(kv.substr(eq + 1));
            if (slot >= 1 && slot <= 512)
                outputs_[size_t(o)].net[size_t(slot - 1)] = uint8_t(level);
        }
    } else if (cmd == "lose" && in >> o && Valid(o)) {
        std::lock_guard<std::mutex> lock(mu_);
        // No command sets the state back to "running", so an output stays lost until the program
        // ends.
        outputs_[size_t(o)].state = "lost";
    } else if (cmd == "event") {
        // The JSON is passed on as typed, from just after "event " (six characters). Output -1
        // stands for no particular output.
        Notify({WebNotice::Kind::Bridge, -1, line.substr(6)});
        // Returns here because the notices at the end are for commands that name an output.
        return;
    } else if (cmd == "events" && in >> o) {
        size_t size = 0;
        // A missing MS leaves this at 1, because a read at the end of the line does not touch the
        // variable.
        int gapMs = 1;
        in >> size >> gapMs;
        for (int i = 0; i < o; ++i) {
            // SIZE is the length of the padding alone: with SIZE 100 the first event is 131 bytes.
            Notify({WebNotice::Kind::Bridge, -1,
                    "{\"event\":\"test\",\"n\":" + std::to_string(i) + ",\"pad\":\"" +
                        std::string(size, 'x') + "\"}"});
            std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        }
        return;
    } else if (cmd == "flood" && in >> o) {
        for (int i = 0; i < o; ++i) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                // The level wraps after 255 (i = 256 gives 0), so each step differs from the one
                // before.
                outputs_[0].net[0] = uint8_t(i);
            }
            Notify({WebNotice::Kind::Levels, 0, ""});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return;
    } else {
        return;
    }
    // Only net and lose get here, with o a valid output; in events and flood o is a count.
    Notify({WebNotice::Kind::Levels, o, ""});
    Notify({WebNotice::Kind::State, o, ""});
}

}  // namespace

int main(int argc, char** argv)
{
    std::string listen = "127.0.0.1:0", tokenFile;
    // Options are read in pairs of name and value; a pair with an unknown name is passed over.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--listen")
            listen = argv[i + 1];
        else if (k == "--token-file")
            tokenFile = argv[i + 1];
    }
    enttec::web::WebOptions options;
    enttec::web::WebError e = enttec::web::MakeWebOptions(listen, tokenFile, &options);
    // Declared before the server, so it is destroyed after it and the server's closures never
    // outlive their Fake.
    Fake fake;
    enttec::web::WebServer server;
    // Start is tried only with good options; either failure ends in the one error line below.
    if (e.Ok())
        e = server.Start(options, fake.Api());
    if (!e.Ok()) {
        std::printf("error %s\n", e.text.c_str());
        return 1;
    }
    std::printf("listening %s\n", server.Address().c_str());
    // Standard output to a pipe is buffered in blocks, so without the flush a waiting test would
    // not see the address.
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        fake.Line(line);
        // Printed once the command is done, notices included; after "flood 500" it comes at least
        // half a second later. Unknown commands get it too.
        std::printf("ok\n");
        std::fflush(stdout);
    }
    server.Stop();
    return 0;
}
