// Counts heap allocations made by the calling thread between Arm and Disarm:
// operator new in every form, malloc, calloc, realloc, memalign, aligned_alloc
// and posix_memalign. The counting replacements are left out of sanitizer
// builds, whose runtimes own the allocator; Available() then says false.
#ifndef DMX_BENCH_ALLOC_COUNT_H
#define DMX_BENCH_ALLOC_COUNT_H

#include <cstdint>

namespace alloccount {

bool Available();
void Arm();
// Allocations since Arm on this thread.
uint64_t Disarm();
// True when a deliberate operator new and a deliberate malloc are both seen.
bool SelfTest();

}  // namespace alloccount

#endif
