/*
 * Estimates how many bytes the process may still allocate, and formats sizes for messages. A
 * nonzero test budget overrides everything; otherwise MemAvailable from /proc/meminfo, or total
 * physical memory when that is unreadable, is lowered to the cgroup v2 headroom when a limit is
 * set.
 */
#include "core/memory.hpp"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velquist::core {

namespace {

// Cap for the saturating helpers, and the value meaning that physical memory is unknown.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
std::atomic<std::uint64_t> test_budget{0};

std::optional<std::uint64_t> meminfo_available() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  // Entries are read as key, number and unit; the loop stops at the first MemAvailable, whose
  // figure is in KiB, or when parsing fails.
  while (in >> key >> kib >> unit) {
    if (key == "MemAvailable:") return saturating_mul(kib, 1024);
  }
  return std::nullopt;
}

std::uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return kMax;
  return saturating_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page));
}

std::optional<std::uint64_t> read_number(const char* path) {
  std::ifstream in(path);
  std::uint64_t v = 0;
  if (in >> v) return v;  // "max" (no limit) does not parse
  return std::nullopt;
}

// What the cgroup (v2) limit leaves, when there is one.
std::optional<std::uint64_t> cgroup_headroom() {
  const auto limit = read_number("/sys/fs/cgroup/memory.max");
  if (!limit) return std::nullopt;
  const auto used = read_number("/sys/fs/cgroup/memory.current");
  // A missing usage figure counts as zero; usage above the limit leaves zero headroom, not a
  // wrapped value.
  const std::uint64_t u = used ? *used : 0;
  return *limit > u ? *limit - u : 0;
}

}  // namespace

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // Example: a = 2^33, b = 2^32 gives b > kMax / a, so kMax.
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

std::uint64_t available_memory_bytes() {
  if (const std::uint64_t budget = test_budget.load()) return budget;
  std::uint64_t bytes = meminfo_available().value_or(physical_memory());
  if (const auto headroom = cgroup_headroom(); headroom && *headroom < bytes) bytes = *headroom;
  return bytes;
}

void set_memory_budget_for_testing(std::uint64_t bytes) { test_budget.store(bytes); }

std::string format_bytes(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  char text[64];
  // 1.5 GiB prints as "1.5 GiB"; anything below 1 GiB, even 100 bytes, prints in MiB, as "0.0
  // MiB".
  if (b >= 1024.0 * 1024.0 * 1024.0) {
    std::snprintf(text, sizeof text, "%.1f GiB", b / (1024.0 * 1024.0 * 1024.0));
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", b / (1024.0 * 1024.0));
  }
  return text;
}

void return_free_memory() noexcept {
#if defined(__GLIBC__)
  // Does nothing outside glibc.
  malloc_trim(0);
#endif
}

}  // namespace velquist::core
