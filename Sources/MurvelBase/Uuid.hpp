#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murvel {

// A random (version 4) UUID drawn from the kernel's random source.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static Uuid random();
    // Parses the canonical 8-4-4-4-12 hexadecimal form (either letter case).
    static std::optional<Uuid> parse(std::string_view text);
    // Upper-case canonical form.
    std::string toString() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace murvel

template <>
struct std::hash<murvel::Uuid> {
    std::size_t operator()(const murvel::Uuid& id) const noexcept;
};
