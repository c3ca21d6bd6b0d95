// What the native loops share, in plain C++ without Python: the one way they report a failure
// (`KernelError`, turned into the Python exception by `mv::raise` / `mv::check` in ref.hpp) and the
// read-ahead hint `prefetch`.
#pragma once

#include <cstdint>
#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <xmmintrin.h>
#endif

namespace mv {

// Why a native loop stopped; a, b, c of the KernelError carry the numbers its message names.
enum class Fault : uint8_t {
  None,               // no failure
  PyErrSet,           // the Python error indicator is set already (a refused nested call, a signal handler)
  InvalidArrayIndex,  // a vertex outside a GraphWrapper's lists
  OutOfBounds,        // an element access outside a typed array: a = the axis
  AxisIndex,          // NumPy's refusal of index a on axis 0 of size b
  NotInList,          // list.index's refusal: a = the value looked up
  ArrayFull,          // an append to a vertex list at its capacity
  NeighbourId,        // neighbour id a of vertex b outside 0 .. c - 1
  KnnNeighbourId,     // the same in vertex b's nearest-neighbour row
  QueueFull,          // the breadth-first queue of a slots is full at vertex b
  ShortWeights,       // vertex a's weight row has no entry at position b (c neighbours)
};

// The outcome of a native loop: Fault::None, or the failure and its numbers.
struct KernelError {
  Fault fault = Fault::None;
  int64_t a = 0, b = 0, c = 0;
  bool failed() const noexcept { return fault != Fault::None; }
};

constexpr KernelError fail(Fault f, int64_t a = 0, int64_t b = 0, int64_t c = 0) noexcept { return {f, a, b, c}; }

// A hint that the memory at `p` will be read soon; no effect on any result.  GCC counts
// `__builtin_prefetch` as free of effects: a function whose only effects are such prefetches (this
// helper, or a read-ahead step made of loads and prefetches) is found pure, and a call to it that has
// not been inlined at that point is deleted as dead code, prefetch and all.  An `asm volatile` is an
// effect the compiler keeps, so on x86 the instruction is written out; MSVC keeps `_mm_prefetch`.
inline void prefetch(const void* p) noexcept {
#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
  _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
#elif (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
  asm volatile("prefetcht0 (%0)" : : "r"(p));
#elif defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

}  // namespace mv
