/*
 * Starts a thread under a temporarily changed signal mask and turns a failed start into an errno.
 */
#include "masked_thread.h"

#include <cerrno>
#include <new>
#include <system_error>

#include <pthread.h>
#include <signal.h>

#include "async_signals.h"

namespace enttec {

int StartMaskedThread(std::thread* thread, std::function<void()> body)
{
    const sigset_t blocked = AsynchronousSignals();
    sigset_t previous;
    // Done before the thread exists: blocking inside body would leave a moment in which it could
    // take a signal.
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    int err = 0;
    try {
        *thread = std::thread(std::move(body));
    } catch (const std::system_error& e) {
        err = e.code().value() != 0 ? e.code().value() : EAGAIN;
    } catch (const std::bad_alloc&) {
        err = ENOMEM;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return err;
}

}  // namespace enttec
