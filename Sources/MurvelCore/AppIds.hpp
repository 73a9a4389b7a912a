#pragma once

// How application ids (desktop-file ids) compare, wherever one is looked up:
// ASCII letter case aside, nothing trimmed. Packagers spell one application's
// id differently ("org.keepassxc.KeePassXC" on Flathub,
// "org.keepassxc.keepassxc" elsewhere, "LastPass" for "lastpass"), and a
// password manager must stay off under every spelling. Ids are stored as
// they were given; only the comparison ignores case.

#include <map>
#include <string>
#include <string_view>

namespace murvel::AppIds {

bool same(std::string_view a, std::string_view b);

// An order in which two ids that are the same are equivalent: a map with it
// holds one entry per application, however the ids are spelled.
struct Less {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

// The entry of `map` for `id`: the one spelled exactly so, else the first
// that is the same application. end() when there is none.
template <typename Map>
typename Map::const_iterator find(const Map& map, std::string_view id) {
    if (const auto exact = map.find(std::string(id)); exact != map.end()) return exact;
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (same(it->first, id)) return it;
    }
    return map.end();
}

// Removes every entry of `map` that is the same application as `id`, before
// a new value is stored under one spelling.
template <typename Map>
void eraseSame(Map& map, std::string_view id) {
    std::erase_if(map, [&](const auto& entry) { return same(entry.first, id); });
}

}  // namespace murvel::AppIds
