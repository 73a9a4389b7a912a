#pragma once

#include "Tokenizers/Detail/FlatMaps.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel {

// The BPE model of tokenizer.json: vocabulary, ranked merges and the
// handling of characters the vocabulary lacks.
struct BpeModel {
    TokenTextMap vocab;
    MergeMap merges;
    std::optional<std::int32_t> unknownId;
    bool fuseUnknown = false;
    bool byteFallback = false;
    bool ignoreMerges = false;
    std::string continuingSubwordPrefix;
    std::string endOfWordSuffix;

    // Ids of the byte-level characters (-1 when absent) and of the <0xXX>
    // byte tokens (-1 when absent); filled by finishSetup().
    std::array<std::int32_t, 256> byteLevelIds{};
    std::array<std::int32_t, 256> byteTokenIds{};
    std::array<std::int32_t, 128> asciiIds{};  // ids of one-character ASCII tokens, -1 when absent

    void finishSetup();

    // Appends the ids of one pre-tokenized word. With `byteLevel` the word is
    // raw bytes that stand for their byte-level characters.
    void tokenize(std::string_view word, bool byteLevel, std::vector<std::int32_t>& out) const;

    // The same with a chosen merge strategy (tests compare the two).
    enum class Strategy { automatic, scan, heap };
    void tokenize(std::string_view word, bool byteLevel, std::vector<std::int32_t>& out, Strategy strategy) const;

private:
    void tokenizeUncached(std::string_view word, bool byteLevel, std::vector<std::int32_t>& out,
                          Strategy strategy) const;
    std::uint64_t cacheOwner_ = 0;  // tells this model's cached words from another's
    void initialSymbols(std::string_view word, bool byteLevel, std::vector<std::int32_t>& ids) const;
    void mergeByScan(std::vector<std::int32_t>& ids) const;
    void mergeByHeap(std::vector<std::int32_t>& ids) const;
};

}  // namespace murvel
