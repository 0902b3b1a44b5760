#pragma once
// Random numbers for the parts of ids and delays that must differ between callers. A fork child
// inherits its parent's generator state, so a generator seeded once per thread would make in
// every child the numbers its parent and its siblings make: each thread's generator is seeded
// from the operating system when the thread first draws, and again in each fork child (told by
// process_generation()), at the cost of one atomic load per draw.
//
// Thread-safety: any thread may draw; each draws from a generator of its own.

#include <cstdint>

namespace vantorel {

// 64 uniformly random bits; never the numbers another process or thread draws, save by chance.
std::uint64_t fresh_random();

}  // namespace vantorel
