// The failure injection: each call fails as armed (skip, times, errno), the
// rest reach the C library, std::thread sees it, and the preload module is
// armed by DMX_FAILINJECT.
#include <gtest/gtest.h>

#include <cstdlib>

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fail_inject.h"
#include "run_program.h"

namespace {

using failinject::Call;

// The armed rules live in the failinject namespace, not in the fixture, so one left behind by a
// test would still be in force for the next. Clearing them in TearDown covers a test that a fatal
// assertion ended early.
class FailInjectTest : public ::testing::Test {
protected:
    void TearDown() override { failinject::Clear(); }
};

// -1 and errno, or the descriptor closed and 0.
int EventfdResult()
{
    const int fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

TEST_F(FailInjectTest, SkipThenTimesThenPassWithTheErrnoAsked)
{
    // One call passes, the next two fail, and the rule is then used up: four calls give 0, ENFILE,
    // ENFILE, 0.
    failinject::Fail(Call::Eventfd, 1, 2, ENFILE);
    std::vector<int> got;
    for (int i = 0; i < 4; ++i)
        got.push_back(EventfdResult());
    EXPECT_EQ(got, (std::vector<int>{0, ENFILE, ENFILE, 0}));
    // Calls counts passed and failed calls alike, so it gives 4 where Failures gives 2.
    EXPECT_EQ(failinject::Calls(Call::Eventfd), 4);
    EXPECT_EQ(failinject::Failures(Call::Eventfd), 2);
    // Fail(call, 0, 0) clears one rule; -1 fails every later call.
    failinject::Fail(Call::Eventfd, 0, -1);
    // No errno was given to this rule, so the default for eventfd, EMFILE, comes back.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(EventfdResult(), EMFILE);
    failinject::Fail(Call::Eventfd, 0, 0);
    EXPECT_EQ(EventfdResult(), 0);
}

TEST_F(FailInjectTest, EachCallFailsAloneWithItsDefaultErrno)
{
    // Both descriptors are made before anything is armed, because the epoll_ctl checks below need
    // real ones.
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    const int efd = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(ep, 0);
    ASSERT_GE(efd, 0);

    failinject::Fail(Call::EpollCreate1);
    // errno is zeroed first so that a value left by an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(epoll_create1(EPOLL_CLOEXEC), -1);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(EventfdResult(), 0);  // the other calls pass

    failinject::Fail(Call::EpollCtl);
    epoll_event ev{};
    ev.events = EPOLLIN;
    errno = 0;
    EXPECT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, efd, &ev), -1);
    EXPECT_EQ(errno, ENOMEM);
    // The arguments are those of the failed call. Had that call added efd in the kernel, this one
    // would fail with EEXIST, so 0 also shows that the injected failure stopped short of the
    // kernel.
    EXPECT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, efd, &ev), 0);  // reached the kernel
    close(efd);
    close(ep);
}

TEST_F(FailInjectTest, ThreadCreationFailsForStdThreadToo)
{
    failinject::Fail(Call::PthreadCreate);
    int err = 0;
    try {
        // The std::thread constructor turns a nonzero result of pthread_create into a system_error
        // carrying that number, so the join is reached only if the thread was made.
        std::thread t([] {});
        t.join();
    } catch (const std::system_error& e) {
        err = e.code().value();
    }
    EXPECT_EQ(err, EAGAIN);
    bool ran = false;
    // The rule covered a single call, so this thread starts. The join must come before ran is
    // read, as it orders the thread's write before the read.
    std::thread t([&] { ran = true; });
    t.join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(failinject::Failures(Call::PthreadCreate), 1);
}

TEST_F(FailInjectTest, ParsesAListAndRefusesABadOne)
{
    std::vector<failinject::FailItem> items;
    std::string error;
    ASSERT_TRUE(
        failinject::ParseFailList("eventfd,epoll_ctl:2:-1:EBADF,pthread_create:0:3:11", &items, &error));
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].call, Call::Eventfd);
    EXPECT_EQ(items[0].times, 1);
    EXPECT_EQ(items[1].skip, 2);
    EXPECT_EQ(items[1].times, -1);
    EXPECT_EQ(items[1].err, EBADF);
    EXPECT_EQ(items[2].err, 11);
    // Each entry breaks one part: an unknown name, a skip that is no number, a count below -1, an
    // unknown errno name, a fifth field, and an empty item after the last comma.
    for (const char* bad :
         {"evenfd", "eventfd:x", "eventfd:0:-2", "eventfd:0:1:ENOPE", "eventfd:0:1:1:1", "eventfd,"}) {
        EXPECT_FALSE(failinject::ParseFailList(bad, &items, &error)) << bad;
        EXPECT_NE(error.find("NAME[:SKIP[:TIMES[:ERRNO]]]"), std::string::npos) << bad;
    }
}

TEST_F(FailInjectTest, PreloadedModuleIsArmedByTheEnvironment)
{
    const std::string preload = std::string("LD_PRELOAD=") + DMX_FAILINJECT_SO;
    // The module loads before a sanitizer build's ASan runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The caller's own options are kept, and the colon is added only when there are some: "a=1"
    // becomes "a=1:verify_asan_link_order=0".
    const std::string asanOptions = "ASAN_OPTIONS=" + std::string(asan && *asan ? asan : "") +
                                    (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
    testbench::ProgramResult r =
        testbench::RunProgram({FAILINJECT_PROBE_PATH}, {preload, asanOptions}, 10000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "eventfd ok\nepoll_create1 ok\nepoll_ctl ok\npthread_create ok\n");

    r = testbench::RunProgram(
        {FAILINJECT_PROBE_PATH},
        {preload, asanOptions, "DMX_FAILINJECT=epoll_ctl:0:1:EBADF,pthread_create"}, 10000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "eventfd ok\nepoll_create1 ok\nepoll_ctl " + std::to_string(EBADF) +
                         "\npthread_create " + std::to_string(EAGAIN) + "\n");

    r = testbench::RunProgram({FAILINJECT_PROBE_PATH},
                              {preload, asanOptions, "DMX_FAILINJECT=eventfd:nope"}, 10000);
    // A list that does not parse arms nothing: the probe's calls pass, and the complaint goes to
    // standard error.
    EXPECT_EQ(r.out, "eventfd ok\nepoll_create1 ok\nepoll_ctl ok\npthread_create ok\n");
    EXPECT_NE(r.err.find("bad failure \"eventfd:nope\""), std::string::npos) << r.err;
}

}  // namespace
