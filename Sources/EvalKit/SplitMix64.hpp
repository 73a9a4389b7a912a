#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace murvel {

// The one source of randomness of the evaluation: every slicing, shuffle and
// bootstrap is reproduced exactly from its seed on any machine.
struct SplitMix64 {
    std::uint64_t state = 0;

    SplitMix64() = default;
    explicit SplitMix64(std::uint64_t seed) : state(seed) {}

    std::uint64_t next() {
        state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    // Uniform in 0 ..< upperBound by rejection; upperBound must be at least 1.
    std::uint64_t next(std::uint64_t upperBound) {
        if (upperBound <= 1) return 0;
        const std::uint64_t limit = upperBound * (UINT64_MAX / upperBound);
        std::uint64_t x = next();
        while (x >= limit) x = next();
        return x % upperBound;
    }

    // Fisher-Yates from the back; lists of fewer than two elements draw nothing.
    template <typename T>
    std::vector<T> shuffled(std::vector<T> list) {
        if (list.size() < 2) return list;
        for (std::size_t i = list.size() - 1; i >= 1; --i) {
            const auto j = static_cast<std::size_t>(next(static_cast<std::uint64_t>(i) + 1));
            std::swap(list[i], list[j]);
        }
        return list;
    }

    // Lets the generator drive standard algorithms too.
    using result_type = std::uint64_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return UINT64_MAX; }
    result_type operator()() { return next(); }

    friend bool operator==(const SplitMix64&, const SplitMix64&) = default;
};

// 64-bit FNV-1a over the UTF-8 bytes: unlike std::hash, fixed by the text alone.
constexpr std::uint64_t stableHash(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace murvel
