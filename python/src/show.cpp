// dmxusb.Show: a show file (dmxusb-show(5)) read whole, with what
// `dmxusb play --info --json` gives, and its changes in order.
#include <enttec/show/show_player.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <time.h>

#include "binding.h"

namespace dmxpy {

using namespace enttec;
using namespace enttec::show;

namespace {

// Show times are played against this clock: Run hands its values to the player's Start and Step,
// so both have to come from the same clock.
int64_t NowNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Holds the header and the totals, not the changes. Iterating reads the file at path again, so the
// file has to be there still.
struct PyShow {
    std::string path;
    ShowHeader header;
    ShowSummary summary;
};

// The file opened and checked; dmxusb.Error with the reader's reason.
ShowReader& Opened(ShowReader& reader, const std::string& path)
{
    ShowResult r;
    {
        // The inner scope ends before Raise, which builds Python objects and needs the GIL back.
        const Unlocked release;
        r = reader.Open(path);
    }
    if (!r.Ok())
        Raise(GetErrors().error, path + ": " + r.text, {{"path", py::str(path)}});
    return reader;
}

PyShow Load(const py::handle& path)
{
    PyShow s;
    // fsdecode makes str, bytes and path objects into one text form, so the rest of the code deals
    // with a single type.
    s.path = TextArg(py::module_::import("os").attr("fsdecode")(path), "path");
    ShowReader reader;
    Opened(reader, s.path);
    s.header = reader.Header();
    // Held to the end of the function, since Summarize goes through the whole file. That is sound
    // because s and reader hold no Python objects.
    const Unlocked release;
    s.summary = Summarize(reader);
    return s;
}

py::list Universes(const PyShow& s)
{
    py::list out;
    // The header's universes and the summary's universeChanges are matched by index, the same
    // index that Changes gives out.
    for (size_t u = 0; u < s.header.universes.size(); ++u) {
        py::dict d;
        d["name"] = Utf8Str(s.header.universes[u].Name());
        d["source"] = Utf8Str(s.header.universes[u].source);
        d["slots"] = s.header.universes[u].slots;
        d["changes"] = s.summary.universeChanges[u];
        out.append(d);
    }
    return out;
}

// (time in seconds, universe index, the universe's levels after it), the
// keyframes left out.
py::list Changes(const PyShow& s)
{
    // A reader of its own for each call, so every iteration starts at the first change and two of
    // them do not disturb each other.
    ShowReader reader;
    Opened(reader, s.path);
    py::list out;
    ShowChange c;
    // Stops at the first status that is not a change, whatever its reason, and returns what was
    // read up to there.
    while (reader.Next(&c) == ReadStatus::Change) {
        if (c.keyframe)
            continue;
        const int slots = s.header.universes[size_t(c.universe)].slots;
        // The levels are copied into a bytes object because the next turn reuses c. Only the
        // universe's own slots are taken, and a time of 2500 ms is given as 2.5.
        out.append(py::make_tuple(double(c.timeMs) / 1000, c.universe,
                                  py::bytes(reinterpret_cast<const char*>(c.levels), size_t(slots))));
    }
    return out;
}

// A show played to streams on a thread of its own, on the monotonic clock.
// The thread never takes the GIL.
class PyPlayer {
public:
    PyPlayer(const py::handle& path, const py::handle& outputs, bool loop)
        : path_(TextArg(py::module_::import("os").attr("fsdecode")(path), "path")), loop_(loop)
    {
        // Adds one entry per item, so an output's index is its universe's index. None is kept as
        // an entry with an empty node: dropping it would shift the outputs behind it to the wrong
        // universes.
        for (const py::handle& o : outputs) {
            if (o.is_none()) {
                outputs_.push_back({DMX_USB_PRO, std::string()});
            } else if (py::isinstance<py::tuple>(o) && py::len(o) == 2) {
                const std::string kind = TextArg(o[py::int_(0)], "kind");
                if (kind != "pro" && kind != "open")
                    throw py::value_error("an output's kind is \"pro\" or \"open\"");
                outputs_.push_back(
                    {kind == "pro" ? DMX_USB_PRO : OPEN_DMX_USB, TextArg(o[py::int_(1)], "node")});
            } else {
                outputs_.push_back({DMX_USB_PRO, TextArg(o, "node")});
            }
        }
    }
    // Joins the thread if it still runs, as destroying a joinable std::thread would end the
    // process. The GIL may stay held here because the thread does not wait for it.
    ~PyPlayer() { Halt(); }

    void Start()
    {
        // Still true after the show has ended by itself, since Run goes on until it is told to
        // stop. Playing again therefore takes a stop() first.
        if (thread_.joinable())
            throw py::value_error("the player is playing: stop() it first");
        player_ = std::make_unique<ShowPlayer>();
        PlayerOptions o;
        o.loop = loop_;
        ShowResult r;
        {
            const Unlocked release;
            r = player_->Open(path_, o);
        }
        if (!r.Ok())
            Raise(GetErrors().error, path_ + ": " + r.text, {{"path", py::str(path_)}});
        OpenStreams();
        // Has to come before the thread is made: a stop_ left true by the last stop() would end
        // Run's loop at once, and an old done_ would make wait() return early.
        done_ = stop_ = false;
        thread_ = std::thread([this] { Run(); });
    }
    void Stop()
    {
        // Halt waits for the thread to end, and other Python threads can run meanwhile.
        const Unlocked release;
        Halt();
    }
    bool Wait(const py::handle& timeout)
    {
        // Each slice waits for done_ for at most ms and tells WaitInSlices whether the end has
        // come. The predicate covers a show that ended before wait() was called, whose
        // notification is long past.
        return WaitInSlices(TimeoutMs(timeout), [this](int ms) {
            std::unique_lock<std::mutex> lock(mu_);
            return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; });
        });
    }
    // Gives the value Run copied after its last step, so that callers do not touch the player
    // while the thread uses it.
    double Position()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return double(positionMs_) / 1000;
    }
    uint64_t Loops()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return loops_;
    }

private:
    void OpenStreams()
    {
        streams_.clear();
        for (size_t i = 0; i < outputs_.size(); ++i) {
            // Adds a null entry first, so streams_ stays in step with outputs_ even for a skipped
            // universe. Code that goes through streams_ has to test for null.
            streams_.emplace_back();
            if (outputs_[i].second.empty())
                continue;
            DmxStreamOptions opt;
            opt.input = InputMode::Off;
            streams_.back() = std::make_unique<DmxStream>();
            StreamResult r;
            {
                const Unlocked release;
                r = streams_.back()->Open(outputs_[i].second, outputs_[i].first, opt);
            }
            if (r != StreamResult::Ok) {
                const Unlocked release;
                // One failure gives up the streams already opened, so a failed start() keeps no
                // interface. The GIL is back before Raise below.
                streams_.clear();
            }
            if (r != StreamResult::Ok)
                Raise(GetErrors().stream[int(r)], outputs_[i].second + ": " + StreamResultText(r),
                      {{"path", py::str(outputs_[i].second)}, {"text", py::str(StreamResultText(r))}});
            PlayerOutput out;
            // A borrowed pointer: streams_ keeps the stream and must not be cleared while Run is
            // stepping the player.
            out.stream = streams_.back().get();
            player_->SetOutput(int(i), out);
        }
    }
    void Run()
    {
        player_->Start(NowNs());
        // The lock is let go for each Step, so position, loops and stop() do not have to wait
        // while the player works. It is held for the copies and given up again inside wait_for.
        std::unique_lock<std::mutex> lock(mu_);
        while (!stop_) {
            lock.unlock();
            const int64_t now = NowNs();
            // Sleeps until the player's next event but for 100 ms at most. If Step names a time
            // 250 ms ahead, the next turn comes after 100 ms and the position is refreshed then.
            const int64_t next = std::min(player_->Step(now), now + 100000000);
            lock.lock();
            positionMs_ = player_->PositionMs();
            loops_ = player_->Loops();
            // Wakes the waiters once, on the first turn that finds the show done. The loop itself
            // goes on stepping until stop_ is set.
            if (player_->Done() && !done_) {
                done_ = true;
                cv_.notify_all();
            }
            // The time left is worked out afresh because the step and the lock took some of it. If
            // it is already zero or less, the wait ends at once and the next step follows.
            cv_.wait_for(lock, std::chrono::nanoseconds(next - NowNs()), [this] { return stop_; });
        }
    }
    void Halt()
    {
        {
            // Set under the mutex so that Run cannot test stop_, miss the notification and then
            // sleep out its whole wait.
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable())
            thread_.join();
        // Only after the join, since Run's steps may still send to these streams. A second call
        // finds no thread to join, so stop() followed by the destructor is fine.
        for (auto& s : streams_)
            if (s)
                s->Stop();
    }

    std::string path_;
    bool loop_;
    // The interface kind and the node for each universe; an empty node marks one that is skipped.
    std::vector<std::pair<_EnttecInterfaces, std::string>> outputs_;
    std::unique_ptr<ShowPlayer> player_;
    std::vector<std::unique_ptr<DmxStream>> streams_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false, done_ = false;
    int64_t positionMs_ = 0;
    uint64_t loops_ = 0;
};

}  // namespace

void BindShow(py::module_& m)
{
    py::class_<PyShow>(m, "Show", R"doc(A show file that `dmxusb record` made, read whole.

duration, universes (name, source, slots, changes), changes, bytes, complete
and cut_at_byte are what `dmxusb play --info --json` gives. Iterating gives
each change in order as (time_s, universe, levels): the time from the
recording's start, the universe's index in `universes`, and the universe's
levels after the change. A cut or damaged file is read up to the cut and
past the damage (complete is False); one that cannot be read at all (not a
show, a damaged header, a newer major version) raises dmxusb.Error.)doc")
        .def(py::init(&Load), py::arg("path"),
             "Reads the file at path (str, bytes or a path object) whole.")
        .def_property_readonly(
            "duration", [](const PyShow& s) { return double(s.summary.durationMs) / 1000; },
            "The show's length in seconds.")
        .def_property_readonly("universes", &Universes,
                               "The universes in the recording's order, as dicts.")
        .def_property_readonly(
            "changes", [](const PyShow& s) { return s.summary.changes; },
            "The changes the file holds (keyframes not counted).")
        .def_property_readonly(
            "bytes", [](const PyShow& s) { return s.summary.bytes; }, "The file's size.")
        .def_property_readonly(
            "complete", [](const PyShow& s) { return s.summary.complete; },
            "False for a file that is cut or damaged.")
        .def_property_readonly(
            "cut_at_byte",
            [](const PyShow& s) {
                // The size serves as the position of the cut, because a cut file ends where it was
                // cut.
                return s.summary.cut ? py::object(py::int_(s.summary.bytes)) : py::object(py::none());
            },
            "Where a cut file ends, else None.")
        .def("__iter__", [](const PyShow& s) { return py::iter(Changes(s)); });

    py::class_<PyPlayer>(m, "Player",
                         R"doc(A show file played out through interfaces on a thread of its own.

outputs gives the file's universes, in their order, an interface each: a
node (a DMX USB PRO), a ("pro" or "open", node) pair, or None to skip one.
Each change goes out at its recorded time from the start of play. start()
opens the interfaces (raising the stream's exceptions) and plays; without
loop, play ends with the file, holding the last look.)doc")
        .def(py::init<const py::handle&, const py::handle&, bool>(), py::arg("path"), py::arg("outputs"),
             py::arg("loop") = false, "Reads nothing yet: start() opens the file and the interfaces.")
        .def("start", &PyPlayer::Start, "Opens the file and the interfaces and starts playing.")
        .def("stop", &PyPlayer::Stop, "Stops playing and closes the interfaces.")
        .def("wait", &PyPlayer::Wait, py::arg("timeout") = py::none(),
             "Waits at most timeout seconds (None: no bound) for the end; True when it came.")
        .def_property_readonly("position", &PyPlayer::Position, "Where the show is, in seconds.")
        .def_property_readonly("loops", &PyPlayer::Loops, "The passes finished (loop=True).");
}

}  // namespace dmxpy
