#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace murvel {

inline std::uint64_t hashBytes(std::string_view s) {
    // FNV-1a, then a final mix so that the low bits spread well.
    std::uint64_t h = 1469598103934665603ull;
    for (const char c : s) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 32;
    return h;
}

inline std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

// Open-addressing map from token text to id over texts kept in an arena.
class TokenTextMap {
public:
    void reserve(std::size_t n) {
        std::size_t cap = 16;
        while (cap < n * 2) cap <<= 1;
        slots_.assign(cap, Slot{});
        mask_ = cap - 1;
    }

    // Returns false (and changes nothing) when the text is already there.
    bool insert(std::string_view text, std::int32_t id) { return insert(text, id, hashBytes(text)); }
    std::int32_t find(std::string_view text) const { return find(text, hashBytes(text)); }

    // The same with the text's hashBytes already known. Loading a vocabulary
    // hashes a batch of texts and prefetches their slots first, so that the
    // cache misses of a large table overlap instead of queueing.
    void prefetch(std::uint64_t h) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[h & mask_]);
    }
    bool insert(std::string_view text, std::int32_t id, std::uint64_t h) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        std::size_t i = h & mask_;
        while (slots_[i].id >= 0) {
            if (slots_[i].hash == h && view(slots_[i]) == text) return false;
            i = (i + 1) & mask_;
        }
        slots_[i] = Slot{h, static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(text.size()), id};
        arena_.append(text);
        ++size_;
        return true;
    }

    std::int32_t find(std::string_view text, std::uint64_t h) const {
        if (slots_.empty()) return -1;
        std::size_t i = h & mask_;
        while (slots_[i].id >= 0) {
            if (slots_[i].hash == h && view(slots_[i]) == text) return slots_[i].id;
            i = (i + 1) & mask_;
        }
        return -1;
    }

    std::size_t size() const { return size_; }

    // Calls visit(text, id) for every entry, in no particular order.
    template <class Visit>
    void forEach(Visit&& visit) const {
        for (const Slot& s : slots_) {
            if (s.id >= 0) visit(view(s), s.id);
        }
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        std::int32_t id = -1;
    };
    std::string_view view(const Slot& s) const { return std::string_view(arena_).substr(s.offset, s.length); }
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        std::size_t cap = old.empty() ? 16 : old.size() * 2;
        slots_.assign(cap, Slot{});
        mask_ = cap - 1;
        for (const Slot& s : old) {
            if (s.id < 0) continue;
            std::size_t i = s.hash & mask_;
            while (slots_[i].id >= 0) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
    std::string arena_;
};

// Open-addressing map from a pair of token ids to (merge rank, merged id).
class MergeMap {
public:
    struct Merge {
        std::int32_t rank;
        std::int32_t merged;
    };

    void reserve(std::size_t n) {
        std::size_t cap = 16;
        while (cap < n * 2) cap <<= 1;
        slots_.assign(cap, Slot{});
        mask_ = cap - 1;
    }

    static std::uint64_t key(std::int32_t a, std::int32_t b) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b);
    }

    void prefetch(std::int32_t a, std::int32_t b) const { __builtin_prefetch(&slots_[mix64(key(a, b)) & mask_]); }

    // A pair listed twice keeps its later rank, as the reference loader does.
    void insert(std::int32_t a, std::int32_t b, Merge m) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        const std::uint64_t k = key(a, b);
        std::size_t i = mix64(k) & mask_;
        while (slots_[i].used) {
            if (slots_[i].key == k) {
                slots_[i].merge = m;
                return;
            }
            i = (i + 1) & mask_;
        }
        slots_[i] = Slot{k, m, true};
        ++size_;
    }

    const Merge* find(std::int32_t a, std::int32_t b) const {
        const std::uint64_t k = key(a, b);
        std::size_t i = mix64(k) & mask_;
        while (slots_[i].used) {
            if (slots_[i].key == k) return &slots_[i].merge;
            i = (i + 1) & mask_;
        }
        return nullptr;
    }

private:
    struct Slot {
        std::uint64_t key = 0;
        Merge merge{0, 0};
        bool used = false;
    };
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        std::size_t cap = old.empty() ? 16 : old.size() * 2;
        slots_.assign(cap, Slot{});
        mask_ = cap - 1;
        for (const Slot& s : old) {
            if (!s.used) continue;
            std::size_t i = mix64(s.key) & mask_;
            while (slots_[i].used) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }

    std::vector<Slot> slots_{16};
    std::size_t mask_ = 15;
    std::size_t size_ = 0;
};

}  // namespace murvel
