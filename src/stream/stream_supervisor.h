// The stream's thread and its life: Open checks the options, opens the node
// and starts the thread; the thread runs the line driver chosen for the
// interface kind until the node is lost, reopens it every 250 ms (when
// asked to), and on Stop lets the driver send its last, closes the node and
// ends.
#ifndef ENTTECDMXUSB_STREAM_SUPERVISOR_H
#define ENTTECDMXUSB_STREAM_SUPERVISOR_H

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "open_line_driver.h"
#include "pro_line_driver.h"
#include "stream_context.h"

namespace enttec {

class StreamSupervisor {
public:
    StreamSupervisor() = default;
    ~StreamSupervisor() { Stop(); }
    StreamSupervisor(const StreamSupervisor&) = delete;
    StreamSupervisor& operator=(const StreamSupervisor&) = delete;

    StreamOpenResult Open(const std::string& path, _EnttecInterfaces kind, const DmxStreamOptions& opt);
    void Stop();
    // What the last Open gave.
    const StreamOpenResult& LastOpen() const { return lastOpen_; }
    StreamContext& Context() { return ctx_; }
    const StreamContext& Context() const { return ctx_; }

private:
    using LineDriver = std::variant<OpenLineDriver, ProLineDriver>;

    void Reset(const DmxStreamOptions& opt);
    // *err: the errno behind a failure, 0 when it had none.
    StreamResult OpenNode(const std::string& node, bool sliced, int* err);
    void CloseNode();
    void Run();
    // 0, or the errno of the thread that could not start.
    int StartThread();
    void Reopen(bool first);
    void MarkLost();
    // Open past the options' check; *err: the errno behind a failure.
    StreamResult Start(const std::string& path, _EnttecInterfaces kind, const DmxStreamOptions& opt,
                       int* err);

    StreamContext ctx_;
    std::optional<LineDriver> driver_;
    std::string reopenPath_;
    bool portOpen_ = false;
    StreamOpenResult lastOpen_;
    std::thread thread_;
    // The thread has set up its scheduling and published it: Open returns
    // only then, so that Stats() gives the policy in force from the start.
    std::mutex setUpMu_;
    std::condition_variable setUpCv_;
    bool setUp_ = false;
};

}  // namespace enttec

#endif
