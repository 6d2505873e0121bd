// replaced_allocation.h — replaces the global allocation functions of a test executable so that a
// test can count their calls or make the next non-throwing one fail. Include it in exactly one
// source file of an executable of its own: the replacements are program-wide.
#ifndef TARVO_TESTS_REPLACED_ALLOCATION_H
#define TARVO_TESTS_REPLACED_ALLOCATION_H

#include <cstdint>
#include <cstdlib>
#include <new>

namespace replaced_allocation {
// Calls of the allocation functions are counted in `allocations` while `counting` is on.
inline bool counting = false;
inline long allocations = 0;
// When armed, the next call of the non-throwing single-object form fails (and disarms it).
inline bool fail_next_nothrow = false;
// When >= 0, the non-throwing calls of either form (single object or array) count down and the
// one met at 0 fails (and disarms it): 0 fails the next call, 1 the one after, and so on.
inline long fail_nothrow_countdown = -1;
// When set, the throwing forms count down under fail_nothrow_countdown too (and the one met at 0
// throws std::bad_alloc): for code that allocates through containers as well.
inline bool countdown_throwing_too = false;

// Requests of more bytes than this fail in every form (the throwing ones throw), as when memory
// runs out, without asking the system: for tests of sizes that no machine could hold.
inline std::size_t largest_request = SIZE_MAX;

// Whether this non-throwing call is the one to fail under fail_nothrow_countdown.
inline bool countdown_fails() {
  if (fail_nothrow_countdown < 0)
    return false;
  return fail_nothrow_countdown-- == 0;
}

inline void* allocate(std::size_t size) {
  if (counting)
    allocations++;
  if (size > largest_request)
    return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace replaced_allocation

void* operator new(std::size_t size) {
  if (replaced_allocation::countdown_throwing_too && replaced_allocation::countdown_fails())
    throw std::bad_alloc();
  void* p = replaced_allocation::allocate(size);
  if (p == nullptr)
    throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) {
  if (replaced_allocation::countdown_throwing_too && replaced_allocation::countdown_fails())
    throw std::bad_alloc();
  void* p = replaced_allocation::allocate(size);
  if (p == nullptr)
    throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (replaced_allocation::countdown_fails())
    return nullptr;
  if (replaced_allocation::fail_next_nothrow) {
    replaced_allocation::fail_next_nothrow = false;
    return nullptr;
  }
  return replaced_allocation::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (replaced_allocation::countdown_fails())
    return nullptr;
  return replaced_allocation::allocate(size);
}
// The deletes hand the blocks back to free(): that is where the replaced news took them from,
// although the compiler, inlining both into one caller, cannot see it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

#endif
