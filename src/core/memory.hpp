#pragma once
// How much memory a large allocation may count on, so that a request that
// cannot fit is refused with a clear message before anything is allocated,
// instead of driving the machine into swap or the kernel's out-of-memory
// killer.
#include <cstdint>
#include <string>

namespace velquist::core {

// Bytes the process may still allocate: the memory the operating system
// reports as available (Linux: MemAvailable, else the physical memory),
// lowered to what a cgroup memory limit leaves.
std::uint64_t available_memory_bytes();

// Tests stand in a budget of their own for the machine's figure (0 restores
// the machine's).
void set_memory_budget_for_testing(std::uint64_t bytes);

// Hands the memory freed after a large passing allocation (the scratch of a
// table build) back to the operating system. The C library keeps freed
// blocks of its per-thread heaps for later use, so a process that built a
// table would otherwise go on holding about as much again as the table
// itself. Costs a walk over the free blocks: call it after rare, large work.
void return_free_memory() noexcept;

// "512.0 MiB", "3.2 GiB": sizes in messages.
std::string format_bytes(std::uint64_t bytes);

// a·b and a + b, stuck at the largest value instead of wrapping: estimates of
// absurd requests must stay absurd.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace velquist::core
