// Makes each call the failure injection covers once and prints what it gave,
// one "name ok" or "name ERRNO-NUMBER" line each: run with the module
// preloaded by the failure-injection tests.
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

void* Nothing(void*) { return nullptr; }

void Print(const char* name, int err)
{
    if (err == 0)
        std::printf("%s ok\n", name);
    else
        std::printf("%s %d\n", name, err);
}

}  // namespace

int main()
{
    const int efd = eventfd(0, EFD_CLOEXEC);
    Print("eventfd", efd < 0 ? errno : 0);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    Print("epoll_create1", ep < 0 ? errno : 0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    const int ctl = ep >= 0 && efd >= 0 ? epoll_ctl(ep, EPOLL_CTL_ADD, efd, &ev) : -1;
    Print("epoll_ctl", ctl < 0 ? (ep >= 0 && efd >= 0 ? errno : -1) : 0);
    pthread_t t;
    const int made = pthread_create(&t, nullptr, Nothing, nullptr);
    if (made == 0)
        pthread_join(t, nullptr);
    Print("pthread_create", made);
    return 0;
}
