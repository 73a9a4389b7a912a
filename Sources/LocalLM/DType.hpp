#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace murvel {

enum class DType { float32, float16, bfloat16, int32, uint32, uint8, boolean };

std::size_t sizeOf(DType dtype);
std::string_view nameOf(DType dtype);
bool isFloating(DType dtype);
// The safetensors spelling ("F32", "F16", "BF16", "U32", ...), nothing for types the engine does not read.
std::optional<DType> dtypeFromSafetensors(std::string_view name);

inline float bfloat16ToFloat(std::uint16_t bits) {
    std::uint32_t wide = std::uint32_t(bits) << 16;
    float value;
    std::memcpy(&value, &wide, sizeof value);
    return value;
}

// Round to nearest even, NaN stays NaN.
inline std::uint16_t floatToBfloat16(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    if ((bits & 0x7fffffffu) > 0x7f800000u) return std::uint16_t((bits >> 16) | 0x40u);
    bits += 0x7fffu + ((bits >> 16) & 1u);
    return std::uint16_t(bits >> 16);
}

float float16ToFloat(std::uint16_t bits);
std::uint16_t floatToFloat16(float value);

}  // namespace murvel
