#pragma once

// Byte layout of the geolocation database file. Everything is little-endian
// and every pointer is an absolute offset from the start of the file.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pavix::geo {

inline constexpr std::size_t kHeaderLen = 256;
inline constexpr std::size_t kSlotCount = 256 * 256;
inline constexpr std::size_t kSlotLen = 8;
inline constexpr std::size_t kVectorLen = kSlotCount * kSlotLen;
inline constexpr std::size_t kRegionAreaStart = kHeaderLen + kVectorLen;
inline constexpr std::size_t kSegmentLen = 14;
inline constexpr std::size_t kMaxRegionLen = 4096;
// Readers refuse anything shorter: it cannot hold even a header and a few slots.
inline constexpr std::size_t kMinFileLen = 1024;
inline constexpr std::uint32_t kAddressesPerSlot = 65536;

inline constexpr std::uint16_t kStructureVersion = 3;
inline constexpr std::uint16_t kLegacyStructureVersion = 2;
inline constexpr std::uint16_t kIndexPolicy = 1;
inline constexpr std::uint16_t kIPv4 = 4;
inline constexpr std::uint16_t kPointerWidth = 4;

// Header field offsets.
inline constexpr std::size_t kOffVersion = 0;
inline constexpr std::size_t kOffIndexPolicy = 2;
inline constexpr std::size_t kOffCreated = 4;
inline constexpr std::size_t kOffStartIndex = 8;
inline constexpr std::size_t kOffEndIndex = 12;
inline constexpr std::size_t kOffIPVersion = 16;
inline constexpr std::size_t kOffPointerWidth = 18;
inline constexpr std::size_t kOffReserved = 20;

// Segment entry field offsets.
inline constexpr std::size_t kSegStart = 0;
inline constexpr std::size_t kSegEnd = 4;
inline constexpr std::size_t kSegDataLen = 8;
inline constexpr std::size_t kSegDataPtr = 10;

inline constexpr std::size_t slotOffset(unsigned a, unsigned b) {
    return kHeaderLen + a * 2048 + b * kSlotLen;
}

// Callers check bounds first; these only assemble bytes.
inline std::uint16_t readU16(std::string_view buf, std::size_t off) {
    auto p = reinterpret_cast<const unsigned char*>(buf.data()) + off;
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

inline std::uint32_t readU32(std::string_view buf, std::size_t off) {
    auto p = reinterpret_cast<const unsigned char*>(buf.data()) + off;
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void putU16(char* p, std::uint16_t v) {
    p[0] = static_cast<char>(v & 0xff);
    p[1] = static_cast<char>(v >> 8);
}

inline void putU32(char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace pavix::geo
