// Failure injection for the setup calls of the library's threads: eventfd,
// epoll_create1, epoll_ctl and pthread_create fail on demand, as a system
// out of descriptors, memory or threads would make them.
//
// Two forms, as the stand-in has:
//  - the object `dmxfailinject_obj`, linked into a test executable: its
//    definitions win over the C library's for every call in the executable,
//    the library's and libstdc++'s (std::thread) included; armed with Fail()
//    below;
//  - the module `dmxfailinject` for LD_PRELOAD, armed by the environment:
//    DMX_FAILINJECT=NAME[:SKIP[:TIMES[:ERRNO]]][,...], with the names of
//    CallName ("eventfd", "epoll_create1", "epoll_ctl", "pthread_create").
//
// A failing eventfd, epoll_create1 or epoll_ctl returns -1 with errno set;
// a failing pthread_create returns the error number (and creates nothing).
// Calls that pass go to the real function. Every thread's calls count.
#ifndef DMX_TESTBENCH_FAIL_INJECT_H
#define DMX_TESTBENCH_FAIL_INJECT_H

#include <string>
#include <vector>

namespace failinject {

enum class Call { Eventfd, EpollCreate1, EpollCtl, PthreadCreate };
constexpr int kCallCount = static_cast<int>(Call::PthreadCreate) + 1;

// "eventfd", "epoll_create1", "epoll_ctl", "pthread_create".
const char* CallName(Call call);
bool ParseCall(const std::string& name, Call* out);

// What a failure gives when no errno is named: EMFILE for eventfd and
// epoll_create1, ENOMEM for epoll_ctl, EAGAIN for pthread_create.
int DefaultErrno(Call call);

// From now on the next `skip` calls of `call` pass, then `times` fail
// (-1: every later call) with `err` (0: DefaultErrno). Replaces the call's
// earlier rule; Fail(call, 0, 0) clears it.
void Fail(Call call, int skip = 0, int times = 1, int err = 0);
// Every call passes again; the counts start again from 0.
void Clear();
// Calls of `call` seen since the first Fail or Clear (counting starts
// there), and those among them that were made to fail.
int Calls(Call call);
int Failures(Call call);

struct FailItem {
    Call call = Call::Eventfd;
    int skip = 0;
    int times = 1;
    int err = 0;
};
// NAME[:SKIP[:TIMES[:ERRNO]]][,...]: SKIP 0 or more, TIMES -1 (all) or more
// (default 1), ERRNO a name (EMFILE, ENFILE, ENOMEM, EAGAIN, EPERM, EINVAL,
// EBADF, EEXIST, ENOSPC) or a number. False with *error set on a bad list.
bool ParseFailList(const std::string& list, std::vector<FailItem>* out, std::string* error);

}  // namespace failinject

#endif
