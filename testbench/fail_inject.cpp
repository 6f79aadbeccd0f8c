// Failure injection: libc interposers for eventfd, epoll_create1, epoll_ctl
// and pthread_create, and their rules.
#include "fail_inject.h"

#include "fail_rules.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace failinject {
namespace {

// In the order of the Call enumerators, since the index is the enumerator's value: CallName,
// ParseCall and ParseFailList all convert between the two by a cast. A new call needs its name at
// the same position.
const char* const kNames[kCallCount] = {"eventfd", "epoll_create1", "epoll_ctl", "pthread_create"};

const testbench::ErrnoName kErrnos[] = {{"EMFILE", EMFILE}, {"ENFILE", ENFILE}, {"ENOMEM", ENOMEM},
                                        {"EAGAIN", EAGAIN}, {"EPERM", EPERM},   {"EINVAL", EINVAL},
                                        {"EBADF", EBADF},   {"EEXIST", EEXIST}, {"ENOSPC", ENOSPC}};

const testbench::FailSyntax kSyntax = {
    "call", kNames, kCallCount, kErrnos, int(sizeof kErrnos / sizeof kErrnos[0]), 1};

// Constant-initialised: a call may come before any constructor has run.
struct Rule {
    testbench::FailCountdown countdown;
    int err = 0;
    int calls = 0;
    int failures = 0;
};
// Guards g_rules; g_armed can be read without it.
std::mutex g_mu;
Rule g_rules[kCallCount];
// Any rule set at all: the calls of a test that arms nothing stay cheap.
std::atomic<bool> g_armed{false};

// The errno this call is to fail with, 0 when it passes.
int Take(Call call)
{
    // Pairs with the release stores in Fail and Clear. Until one of them has run, calls are not
    // counted either, so a test that only wants Calls() has to call Clear() first.
    if (!g_armed.load(std::memory_order_acquire))
        return 0;
    std::lock_guard<std::mutex> lock(g_mu);
    Rule& r = g_rules[static_cast<int>(call)];
    // Counted before the countdown decides, so passing calls are included and Calls() is never
    // below Failures(). The lock ends with this function and is not held during the real call.
    ++r.calls;
    if (!r.countdown.Take())
        return 0;
    ++r.failures;
    return r.err != 0 ? r.err : DefaultErrno(call);
}

// Looks the real function up on first use and keeps it in `slot`. Two threads may both find the
// slot empty, but they look up and store the same address, so no lock is needed.
template <typename Fn>
Fn Real(std::atomic<Fn>& slot, const char* name)
{
    Fn f = slot.load(std::memory_order_acquire);
    if (!f) {
        // RTLD_NEXT searches the objects after this one; a plain lookup could find the interposer
        // itself and recurse without end.
        f = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        if (!f)
            std::abort();  // nothing below us: nothing sensible to do
        slot.store(f, std::memory_order_release);
    }
    return f;
}

using EventfdFn = int (*)(unsigned int, int);
using EpollCreate1Fn = int (*)(int);
using EpollCtlFn = int (*)(int, int, int, epoll_event*);
using PthreadCreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<EventfdFn> r_eventfd{nullptr};
std::atomic<EpollCreate1Fn> r_epoll_create1{nullptr};
std::atomic<EpollCtlFn> r_epoll_ctl{nullptr};
std::atomic<PthreadCreateFn> r_pthread_create{nullptr};

}  // namespace

const char* CallName(Call call)
{
    const int i = static_cast<int>(call);
    return i >= 0 && i < kCallCount ? kNames[i] : nullptr;
}

bool ParseCall(const std::string& name, Call* out)
{
    for (int i = 0; i < kCallCount; ++i) {
        if (name == kNames[i]) {
            *out = static_cast<Call>(i);
            return true;
        }
    }
    return false;
}

int DefaultErrno(Call call)
{
    switch (call) {
    case Call::Eventfd:
    case Call::EpollCreate1: return EMFILE;
    case Call::EpollCtl: return ENOMEM;
    case Call::PthreadCreate: return EAGAIN;
    }
    // Reached only by a value outside the enumeration. The switch has no default, so compilers can
    // warn when a new call has no case.
    return EIO;
}

// Replaces the countdown and the error but keeps the counts, so Calls() goes on across several
// rules. Fail(Call::EpollCtl, 2) lets two calls pass, fails the third with ENOMEM and lets the
// fourth through.
void Fail(Call call, int skip, int times, int err)
{
    std::lock_guard<std::mutex> lock(g_mu);
    Rule& r = g_rules[static_cast<int>(call)];
    r.countdown = testbench::FailCountdown{skip, times};
    r.err = err;
    g_armed.store(true, std::memory_order_release);
}

void Clear()
{
    std::lock_guard<std::mutex> lock(g_mu);
    for (Rule& r : g_rules)
        r = Rule();
    // Left armed: the counts keep counting for Calls().
    g_armed.store(true, std::memory_order_release);
}

int Calls(Call call)
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_rules[static_cast<int>(call)].calls;
}

int Failures(Call call)
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_rules[static_cast<int>(call)].failures;
}

// The parser gives each name as an index into kNames, which the cast turns back into a Call. `out`
// is replaced even when the list is bad, so its contents count only when the result is true.
bool ParseFailList(const std::string& list, std::vector<FailItem>* out, std::string* error)
{
    std::vector<testbench::FailRule> rules;
    const bool ok = testbench::ParseFailList(list, kSyntax, &rules, error);
    out->clear();
    for (const testbench::FailRule& r : rules)
        out->push_back(FailItem{static_cast<Call>(r.name), r.skip, r.times, r.err});
    return ok;
}

#ifdef DMX_FAILINJECT_FROM_ENV
// Module build: armed by the environment of the program it is loaded in; a
// bad list is told on standard error and arms nothing.
__attribute__((constructor)) void ConfigureFromEnv()
{
    // As a constructor this runs when the module is loaded, ahead of the program's main. An unset
    // and an empty variable both leave the interposers passing calls through.
    const char* list = std::getenv("DMX_FAILINJECT");
    if (!list || !*list)
        return;
    std::vector<FailItem> items;
    std::string error;
    if (!ParseFailList(list, &items, &error)) {
        const std::string line = "dmxfailinject: DMX_FAILINJECT: " + error + "\n";
        (void)!fwrite(line.data(), 1, line.size(), stderr);
        return;
    }
    // Each item replaces the earlier rule for its call, so of "eventfd:1,eventfd:3" only the
    // second stays in force.
    for (const FailItem& f : items)
        Fail(f.call, f.skip, f.times, f.err);
}
#endif

}  // namespace failinject

using failinject::Call;

extern "C" {

// An injected failure never reaches the kernel, so no descriptor is made. errno is written only on
// that path; otherwise the real function's result and errno come back unchanged.
int eventfd(unsigned int initval, int flags) noexcept
{
    if (const int err = failinject::Take(Call::Eventfd)) {
        errno = err;
        return -1;
    }
    return failinject::Real(failinject::r_eventfd, "eventfd")(initval, flags);
}

int epoll_create1(int flags) noexcept
{
    if (const int err = failinject::Take(Call::EpollCreate1)) {
        errno = err;
        return -1;
    }
    return failinject::Real(failinject::r_epoll_create1, "epoll_create1")(flags);
}

int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) noexcept
{
    if (const int err = failinject::Take(Call::EpollCtl)) {
        errno = err;
        return -1;
    }
    return failinject::Real(failinject::r_epoll_ctl, "epoll_ctl")(epfd, op, fd, event);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) noexcept
{
    // pthread functions return their error instead of setting errno, so the number is passed back
    // directly. `*thread` is not written then, and the caller must not join it.
    if (const int err = failinject::Take(Call::PthreadCreate))
        return err;
    return failinject::Real(failinject::r_pthread_create, "pthread_create")(thread, attr, start, arg);
}

}  // extern "C"
