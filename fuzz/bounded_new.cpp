// Global operator new and delete of the fuzz programs.
//
// On a real machine a file that declares a huge image makes the loader's
// allocation fail with std::bad_alloc, which it reports as "too large to
// load". Under AddressSanitizer operator new aborts instead of throwing, so
// every such file would count as a crash. These replacements restore the
// real behaviour above 64 MiB (a machine with little memory; larger images
// also take the instrumented decoders longer than the fuzzer's per-input
// time limit) and otherwise allocate with malloc, which AddressSanitizer still
// checks for overflows, use after free and leaks.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t kLargestAllocation = std::size_t{64} << 20;

void* allocate(std::size_t n) {
  if (n <= kLargestAllocation) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  }
  throw std::bad_alloc();
}

void* allocate_nothrow(std::size_t n) noexcept {
  if (n > kLargestAllocation) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
