// Little-endian fields in records held in memory, read and patched in place.
#pragma once

#include <cstdint>

// The signatures that open the records.
inline constexpr uint32_t kLocalSignature = 0x04034B50u;
inline constexpr uint32_t kCentralSignature = 0x02014B50u;
inline constexpr uint32_t kEndSignature = 0x06054B50u;
inline constexpr uint32_t kZip64EndSignature = 0x06064B50u;
inline constexpr uint32_t kZip64LocatorSignature = 0x07064B50u;

inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline uint64_t Load64(const uint8_t* p) { return uint64_t{Load32(p)} | uint64_t{Load32(p + 4)} << 32; }

// A field of width bytes (2, 4 or 8).
inline uint64_t LoadField(const uint8_t* p, uint32_t width) {
  return width == 8 ? Load64(p) : width == 4 ? Load32(p) : Load16(p);
}

inline void StoreField(uint8_t* p, uint64_t value, uint32_t width) {
  for (uint32_t k = 0; k < width; ++k) p[k] = static_cast<uint8_t>(value >> (8 * k));
}
