// Device emulator of the DMX USB PRO on a pseudo-terminal.
//
// The emulator holds the master side; programs open NodePath() (the slave).
// A thread reads what the program writes, takes it apart into widget
// messages (7E, label, length lo, length hi, payload, end byte) and answers
// as the widget's firmware would:
//   label 3 (configuration request) -> 7E 03 n 00 <config bytes> E7
//       (default config: firmware 1.44, break 9, MAB 1, 40 frames/s;
//        any length can be set, e.g. longer than five)
//   label 10 (serial-number request) -> 7E 0A n 00 <serial bytes> E7
//       (default 12 34 AB 09)
//   label 4 (set parameters: user-config length lo, hi, break, MAB, rate,
//       then the user configuration) -> no answer; break, MAB and rate are
//       stored and later label 3 answers carry them (firmware bytes kept).
//   label 8 (receive mode: 0 every frame, 1 changes only) -> no answer; with
//       StreamInput(hz) on, the widget then "receives" DMX: hz times a
//       second a label 5 message (status 0, start code 0, slot 1 = a frame
//       counter, the other slots 0) in mode 0, or a label 9 message with
//       slot 1's new level in mode 1, until another mode, a replug or Stop.
//   labels 7 and 11 (RDM request, discovery request) -> what the RDM
//       handler gives, when one is set (SetRdmHandler, rdm_responders.h)
//   anything else (6 DMX output, ...) -> no answer.
// Only messages whose end byte is E7 are answered; every message is kept.
//
// Scripts replace the answer to chosen requests: On(3, 2, {...}) plays the
// steps for the second configuration request, On(3, 0, {...}) for every one
// without a rule of its own. An empty step list means silence. Steps play one
// after another, each after its delay, with non-blocking writes.
//
// Nothing blocks the caller longer than the timeout it passes, and the
// destructor always returns (it joins the thread).
//
// Dev-root mode (SetDevRoot) lays the node out as udev does for a USB-serial
// interface, under a folder of the test's own:
//   DEVROOT/ttyUSB<n> -> /dev/pts/N
//   DEVROOT/serial/by-id/usb-ENTTEC_DMX_USB_PRO_<serial>-if00-port0 -> ../../ttyUSB<n>
//   DEVROOT/dmx/NAME -> ../ttyUSB<n>  (with SetDmxName)
// Unplug() hangs the pty up (the program's side reads end of file once it
// returns, writes fail) and removes both links; Replug() opens a new pty, links
// DEVROOT/ttyUSB<n+1> to it and points the by-id link there: the stable path
// stays, the kernel name changes, as after a real replug. Settings, scripts
// and what was received are kept across a replug.
#ifndef DMX_TESTBENCH_WIDGET_EMULATOR_H
#define DMX_TESTBENCH_WIDGET_EMULATOR_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testbench {

// 7E, label, length lo, length hi, payload, E7.
std::vector<uint8_t> Frame(int label, const std::vector<uint8_t>& payload);
// Payload of a received-DMX message (label 5): status, then the frame
// (start code and levels).
std::vector<uint8_t> DmxInPayload(uint8_t status, const std::vector<uint8_t>& frame);
// Payload of an input-change message (label 9) for the group starting at
// universe position 8 * startGroup: `changes` are (offset 0..39, level);
// the levels go out in bit order whatever order they are given in.
std::vector<uint8_t> ChangePayload(uint8_t startGroup, std::vector<std::pair<int, uint8_t>> changes);

struct Step {
    enum class Kind {
        Bytes,  // send `bytes`
        Answer,  // send the normal answer to the request (none for most labels)
        Garbage,  // send non-7E bytes without end, until StopGarbage or a script change
        HangUp,  // close the master: the program's side reads end of file
    };
    Kind kind = Kind::Bytes;
    std::vector<uint8_t> bytes;
    int delayUs = 0;  // wait before this step starts

    static Step Bytes(std::vector<uint8_t> bytes, int delayUs = 0);
    static Step Message(int label, const std::vector<uint8_t>& payload, int delayUs = 0);
    static Step Answer(int delayUs = 0);
    static Step Garbage(int delayUs = 0);
    static Step HangUp(int delayUs = 0);
};

struct Message {
    int label = 0;
    std::vector<uint8_t> payload;
    bool endOk = false;  // end byte was E7
    int64_t ns = 0;  // CLOCK_MONOTONIC when the end byte came
};

class WidgetEmulator {
public:
    WidgetEmulator();
    ~WidgetEmulator();
    WidgetEmulator(const WidgetEmulator&) = delete;
    WidgetEmulator& operator=(const WidgetEmulator&) = delete;

    // False when no pseudo-terminal could be had (nothing else works then).
    bool Ok() const { return ok_; }
    // The pseudo-terminal's slave (a new one after each Replug).
    std::string NodePath() const;

    // Makes the dev-root links for the current pty: DEVROOT/ttyUSB<number>
    // and the by-id link (named `byIdName`, or the PRO name above with the
    // serial-number bytes in hex when empty). Folders are made as needed.
    // false when a link could not be made.
    bool SetDevRoot(const std::string& devRoot, int number = 0,
                    const std::string& byIdName = std::string());
    // DEVROOT/dmx/NAME -> ../ttyUSB<n> as well, the name the package's udev
    // rule gives (pro-SERIAL, open-SERIAL); with byId false no by-id link.
    // Call before SetDevRoot; kept in step with replugs as the other links.
    void SetDmxName(const std::string& name, bool byId = true);
    // The by-id link / DEVROOT/ttyUSB<n> ("" without a dev root; the kernel
    // path names the current number, also while unplugged).
    std::string LinkPath() const;
    std::string KernelPath() const;
    // Hangs the node up and removes the links. Idempotent.
    void Unplug();
    // A new pty and links (see above); an unplug first when still plugged.
    // false when no pseudo-terminal could be had.
    bool Replug();
    bool Plugged() const;

    void SetConfig(std::vector<uint8_t> payload);
    void SetSerialNumber(std::vector<uint8_t> payload);
    // Silent: answer nothing and play no script (a sink, as for an OPEN DMX
    // USB line). Requests are still kept.
    void SetSilent(bool silent);
    // Held: stop reading the master, so written bytes stay in the pty.
    void HoldInput(bool held);
    // DMX input at `hz` messages a second once a receive mode is set (see
    // above); 0 stops it. Messages wait behind at most a few others when
    // nobody reads (no backlog builds up).
    void StreamInput(int hz);
    // Off: received bytes and messages are answered and counted (Requests)
    // but not kept, nor what was sent (RawBytes, Messages, SentBytes stay
    // empty), for long runs. On by default.
    void KeepReceived(bool keep);
    // Script for the nth request (1-based, counted since start or
    // ClearReceived) with this label; nth 0 = every one without its own rule.
    void On(int label, int nth, std::vector<Step> steps);
    void ClearScripts();
    void StopGarbage();
    // Labels 7 and 11 (RDM) without a script rule: the handler's steps are
    // the answer (rdm_responders.h). Called on the emulator's thread with its
    // lock held, so it must not call the emulator. nullptr: no answer.
    using RdmHandler = std::function<std::vector<Step>(int label, const std::vector<uint8_t>&)>;
    void SetRdmHandler(RdmHandler handler);

    // Sent by the thread as soon as it can, after anything already queued.
    void Push(std::vector<uint8_t> bytes);
    void PushMessage(int label, const std::vector<uint8_t>& payload);
    // Plays steps now, as a script would.
    void Play(std::vector<Step> steps);

    std::vector<Message> Messages() const;
    std::vector<uint8_t> RawBytes() const;  // everything received, in order
    std::vector<uint8_t> SentBytes() const;  // everything the emulator wrote
    int Requests(int label) const;  // complete messages with that label
    // Forget what was received (and the request counts), keep settings.
    void ClearReceived();
    // Called on the emulator's thread for every message taken apart, kept or
    // not (KeepReceived), before it is answered; with the emulator's lock
    // held, so it must not call the emulator. nullptr: none.
    using MessageObserver = std::function<void(const Message&)>;
    void SetMessageObserver(MessageObserver observer);

    bool WaitForMessages(size_t n, int timeoutMs) const;
    bool WaitForBytes(size_t n, int timeoutMs) const;
    bool WaitForRequests(int label, int n, int timeoutMs) const;
    // True once every queued byte has been written to the master.
    bool WaitForSent(int timeoutMs) const;
    // True once the node is hung up (Unplug, or a HangUp step played): from
    // then on the program's side reads end of file. A reader woken by the
    // hang-up itself may get EIO for a moment before that, as the kernel
    // wakes it before it hangs the slave up.
    bool WaitForHangUp(int timeoutMs) const;
    bool HungUp() const;

    // Stops the thread and closes the pseudo-terminal. Idempotent.
    void Stop();

private:
    struct Out {
        Step step;
        size_t offset = 0;
        bool started = false;
        int64_t dueNs = 0;
    };
    enum class Parse { Idle, Label, LenLo, LenHi, Payload, End };

    void Run();
    void Wake();
    void Feed(const uint8_t* p, size_t n, int64_t ns);
    void Answer(int label);
    void Enqueue(std::vector<Step> steps);
    // Writes what is due; returns the poll timeout in ms and whether the
    // thread waits for POLLOUT.
    int Pump(bool* wantOut);
    int PumpOut(bool* wantOut);
    // Queues the input message that is due, if any; ms until the next one
    // (-1: none coming).
    int PumpInput();
    void HangUpNow();
    void RemoveLinks();
    bool MakeLinks();

    std::string node_;
    std::string devRoot_;
    std::string byIdName_;
    std::string dmxName_;
    bool byIdLink_ = true;
    int number_ = 0;
    bool ok_ = false;
    int master_ = -1;
    int slave_ = -1;
    int wake_ = -1;
    bool hungUp_ = false;
    bool unplug_ = false;  // asked of the thread (Unplug)
    bool running_ = false;  // the thread

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool stop_ = false;
    bool silent_ = false;
    bool held_ = false;
    bool keep_ = true;
    int inputHz_ = 0;
    int inputMode_ = -1;  // label 8 not seen
    int64_t nextInputNs_ = 0;
    uint8_t inputCounter_ = 0;
    std::vector<uint8_t> config_;
    std::vector<uint8_t> serial_;
    std::map<std::pair<int, int>, std::vector<Step>> scripts_;
    RdmHandler rdm_;
    MessageObserver observer_;
    std::deque<Out> out_;
    std::vector<Message> messages_;
    std::vector<uint8_t> raw_;
    std::vector<uint8_t> sent_;
    std::map<int, int> requests_;
    uint8_t garbage_ = 0;

    Parse state_ = Parse::Idle;
    Message cur_;
    size_t want_ = 0;

    std::thread thread_;
};

}  // namespace testbench

#endif
