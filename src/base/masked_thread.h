// The start of a library thread that takes no asynchronous signal (not
// installed): a caller's handlers run on the caller's threads only and never
// cut the library's waits.
#ifndef ENTTECDMXUSB_MASKED_THREAD_H
#define ENTTECDMXUSB_MASKED_THREAD_H

#include <functional>
#include <thread>

namespace enttec {

// Starts *thread running `body` with every asynchronous signal blocked (the
// thread inherits the mask; the caller's own is restored before the return).
// 0 when it runs, else the errno of the failure: the std::system_error's
// code (EAGAIN when that code is 0), ENOMEM for std::bad_alloc; *thread is
// then left as it was.
int StartMaskedThread(std::thread* thread, std::function<void()> body);

}  // namespace enttec

#endif
