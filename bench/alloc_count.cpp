/*
 * Counts one thread's heap allocations by replacing the global allocation functions with versions
 * that bump a thread-local counter and then forward to glibc. Arm zeroes the counter and opens the
 * interval, the replacements report through Note while that thread is armed, and Disarm closes the
 * interval and returns the total. Both calls therefore have to run on the thread being measured.
 * With DMX_ALLOC_HOOKS at 0 no replacement is compiled in, so the count stays at 0.
 */
#include "alloc_count.h"

#include <cstddef>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces sanitizers through macros, Clang through __has_feature, which is queried in a
// nested #if so that a preprocessor without it never has to parse the call.
#define DMX_ALLOC_HOOKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DMX_ALLOC_HOOKS 0
#endif
#endif
#ifndef DMX_ALLOC_HOOKS
#define DMX_ALLOC_HOOKS 1
#endif

namespace {

// Per thread: the emulator's thread allocates while it records what it reads.
thread_local bool t_armed = false;
thread_local uint64_t t_count = 0;

inline void Note()
{
    if (t_armed)
        ++t_count;
}

}  // namespace

namespace alloccount {

bool Available() { return DMX_ALLOC_HOOKS != 0; }

void Arm()
{
    // Intervals do not nest: a second Arm throws away what was counted so far.
    t_count = 0;
    t_armed = true;
}

uint64_t Disarm()
{
    t_armed = false;
    return t_count;
}

bool SelfTest()
{
    if (!Available())
        return false;
    Arm();
    int* p = new int(7);
    // The compiler may remove a new/delete or malloc/free pair whose pointer goes nowhere, which
    // would leave the count at 0.
    benchmark::DoNotOptimize(p);
    delete p;
    // Read while still armed, so each kind is checked apart: 1 after the new, 2 after the malloc.
    // A new that was also counted in malloc would already give 2 here.
    const uint64_t afterNew = t_count;
    void* m = std::malloc(24);
    benchmark::DoNotOptimize(m);
    std::free(m);
    const uint64_t afterMalloc = Disarm();
    return afterNew == 1 && afterMalloc == 2;
}

}  // namespace alloccount

#if DMX_ALLOC_HOOKS
// glibc's allocator under its own names: the replacements below forward to it,
// so the C library's free and malloc_usable_size stay valid for every block.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* ptr);

void* malloc(size_t size) noexcept
{
    Note();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept
{
    Note();
    return __libc_calloc(count, size);
}

void* realloc(void* ptr, size_t size) noexcept
{
    Note();
    return __libc_realloc(ptr, size);
}

void* memalign(size_t alignment, size_t size) noexcept
{
    Note();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept
{
    Note();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) noexcept
{
    Note();
    // The alignment must be a power of two and at least a pointer's size: 24 & 23 is 16, so 24 is
    // refused. Errors come back as the return value and leave *out untouched.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
        return 22;  // EINVAL
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr)
        return 12;  // ENOMEM
    *out = p;
    return 0;
}
}  // extern "C"

namespace {

void* NewBlock(size_t size)
{
    Note();
    // operator new must return a non-null pointer even for size 0, hence the one byte. Calling
    // __libc_malloc rather than malloc keeps this a single count.
    void* p = __libc_malloc(size ? size : 1);
    if (p == nullptr)
        std::abort();  // the benchmarks run without exceptions
    return p;
}

void* NewAligned(size_t size, std::align_val_t alignment)
{
    Note();
    void* p = __libc_memalign(size_t(alignment), size ? size : 1);
    if (p == nullptr)
        std::abort();
    return p;
}

}  // namespace

void* operator new(size_t size) { return NewBlock(size); }
void* operator new[](size_t size) { return NewBlock(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return NewBlock(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return NewBlock(size); }
void* operator new(size_t size, std::align_val_t al) { return NewAligned(size, al); }
void* operator new[](size_t size, std::align_val_t al) { return NewAligned(size, al); }
void* operator new(size_t size, std::align_val_t al, const std::nothrow_t&) noexcept
{
    return NewAligned(size, al);
}
void* operator new[](size_t size, std::align_val_t al, const std::nothrow_t&) noexcept
{
    return NewAligned(size, al);
}

// Every form of new above takes its block from glibc, whose free also accepts memalign blocks, so
// size and alignment can be ignored here. Frees are not counted.
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t) noexcept { __libc_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { __libc_free(p); }
#endif
