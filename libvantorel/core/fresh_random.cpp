/*
 * Gives each thread its own 64-bit Mersenne Twister seeded from std::random_device, and reseeds it
 * whenever process_generation() has changed, so a forked child does not repeat its parent's
 * sequence.
 */
#include "vantorel/core/fresh_random.hpp"

#include <random>

#include "vantorel/core/per_process.hpp"

namespace vantorel {

namespace {

struct Generator {
  std::uint64_t seeded_in = 0;
  bool seeded = false;
  std::mt19937_64 engine;

  void seed() {
    std::random_device device;
    std::seed_seq seeds{device(), device(), device(), device()};
    engine.seed(seeds);
  }
};

}  // namespace

std::uint64_t fresh_random() {
  thread_local Generator generator;
  const std::uint64_t here = process_generation();
  // The seeded flag forces a first seed even while the generation is still 0, where seeded_in
  // would already match.
  if (!generator.seeded || generator.seeded_in != here) {
    generator.seed();
    generator.seeded_in = here;
    generator.seeded = true;
  }
  return generator.engine();
}

}  // namespace vantorel
