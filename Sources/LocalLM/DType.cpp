/*
 * Answers questions about element types through plain lookups and converts single values between
 * float32 and half precision. The conversions copy the bits into an integer with memcpy, then move
 * sign, exponent and mantissa separately, as the two formats differ in exponent bias (127 against
 * 15) and mantissa width (23 bits against 10). Nothing here keeps state, so calls may come in any
 * order.
 */
#include "LocalLM/DType.hpp"

#include <cmath>

namespace murvel {

std::size_t sizeOf(DType dtype) {
    switch (dtype) {
        case DType::float32:
        case DType::int32:
        case DType::uint32:
            return 4;
        case DType::float16:
        case DType::bfloat16:
            return 2;
        case DType::uint8:
        case DType::boolean:
            return 1;
    }
    return 1;
}

std::string_view nameOf(DType dtype) {
    switch (dtype) {
        case DType::float32:
            return "float32";
        case DType::float16:
            return "float16";
        case DType::bfloat16:
            return "bfloat16";
        case DType::int32:
            return "int32";
        case DType::uint32:
            return "uint32";
        case DType::uint8:
            return "uint8";
        case DType::boolean:
            return "bool";
    }
    return "?";
}

bool isFloating(DType dtype) {
    return dtype == DType::float32 || dtype == DType::float16 || dtype == DType::bfloat16;
}

// Matches exactly, including case; any other spelling gives nullopt, which the caller has to
// handle.
std::optional<DType> dtypeFromSafetensors(std::string_view name) {
    if (name == "F32") return DType::float32;
    if (name == "F16") return DType::float16;
    if (name == "BF16") return DType::bfloat16;
    if (name == "U32") return DType::uint32;
    if (name == "I32") return DType::int32;
    if (name == "U8") return DType::uint8;
    if (name == "BOOL") return DType::boolean;
    return std::nullopt;
}

float float16ToFloat(std::uint16_t h) {
    std::uint32_t sign = std::uint32_t(h & 0x8000u) << 16;
    std::uint32_t exponent = (h >> 10) & 0x1fu;
    std::uint32_t mantissa = h & 0x3ffu;
    std::uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {  // subnormal: normalise
            // Each shift halves the implied exponent until the leading one reaches bit 10: 0x0001
            // takes ten shifts, leaving e = 9 and exponent 103, which is 2^-24.
            int e = -1;
            do {
                ++e;
                mantissa <<= 1;
            } while ((mantissa & 0x400u) == 0);
            bits = sign | std::uint32_t(127 - 15 - e) << 23 | (mantissa & 0x3ffu) << 13;
        }
    } else if (exponent == 31) {
        bits = sign | 0x7f800000u | mantissa << 13;
    } else {
        // 112 is the bias difference 127 - 15, so 0x3c00 with exponent 15 becomes 127, giving 1.0.
        bits = sign | (exponent + 112) << 23 | mantissa << 13;
    }
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::uint16_t floatToFloat16(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    std::uint16_t sign = std::uint16_t((bits >> 16) & 0x8000u);
    std::uint32_t absBits = bits & 0x7fffffffu;
    // NaN goes first because the next test would turn it into infinity; its payload is dropped.
    if (absBits > 0x7f800000u) return sign | 0x7e00u;
    if (absBits >= 0x477ff000u) return sign | 0x7c00u;  // rounds to infinity
    if (absBits < 0x38800000u) {                        // subnormal or zero in half
        float magnitude;
        std::memcpy(&magnitude, &absBits, sizeof magnitude);
        return sign | std::uint16_t(std::nearbyint(magnitude * 16777216.0f));  // 2^24
    }
    // Ties go to even: the odd kept bit supplies the extra one that carries. 0x3f801000 rounds
    // down to 0x3c00, 0x3f803000 up to 0x3c02.
    std::uint32_t rounded = absBits + 0xfffu + ((absBits >> 13) & 1u);
    return sign | std::uint16_t((rounded - 0x38000000u) >> 13);
}

}  // namespace murvel
