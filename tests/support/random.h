/*
 * Wraps the standard Mersenne Twister, whose output is fixed, so equal seeds repeat equal
 * sequences.
 */
#pragma once

#include <cstdint>
#include <random>

// Seeded 32-bit random numbers.
class Random {
 public:
  explicit Random(uint32_t seed) : engine(seed) {}
  uint32_t operator()() { return static_cast<uint32_t>(engine()); }

 private:
  std::mt19937 engine;
};
