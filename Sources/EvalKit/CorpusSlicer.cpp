#include "EvalKit/CorpusSlicer.hpp"

#include "EvalKit/SplitMix64.hpp"
#include "MurvelCore/Unicode.hpp"

#include <algorithm>
#include <limits>

namespace murvel::CorpusSlicer {
namespace {

std::size_t windowEnd(const Characters& chars, std::size_t from, int budget) {
    const std::size_t n = chars.count();
    const auto b = static_cast<std::size_t>(budget);
    // A budget reaching past the integer range simply reaches the end.
    if (from >= n || b > n - from) return n;
    return from + b;
}

std::size_t typeIndex(CaretType type) {
    return static_cast<std::size_t>(std::find(CaretTypes::allCases.begin(), CaretTypes::allCases.end(), type) -
                                    CaretTypes::allCases.begin());
}

bool separated(const std::vector<std::size_t>& picked, std::size_t k, int minSeparation) {
    for (const std::size_t p : picked) {
        const std::size_t distance = p > k ? p - k : k - p;
        if (minSeparation > 0 && distance < static_cast<std::size_t>(minSeparation)) return false;
    }
    return true;
}

}  // namespace

std::size_t trimmedCount(const Characters& chars, std::size_t offset) {
    offset = std::min(offset, chars.count());
    std::size_t from = 0;
    while (from < offset && Unicode::isWhitespace(chars[from])) ++from;
    std::size_t to = offset;
    while (to > from && Unicode::isWhitespace(chars[to - 1])) --to;
    return to - from;
}

std::size_t goldNonWhitespace(const Characters& chars, std::size_t from, int budget) {
    if (budget <= 0) return 0;
    const std::size_t end = windowEnd(chars, from, budget);
    std::size_t count = 0;
    for (std::size_t t = from; t < end; ++t) {
        if (t + 1 < end && chars[t] == "\n" && chars[t + 1] == "\n") break;
        if (!Unicode::isWhitespace(chars[t])) ++count;
    }
    return count;
}

std::string goldText(const Characters& chars, std::size_t from, int budget) {
    if (budget <= 0) return {};
    std::string window(chars.range(from, windowEnd(chars, from, budget)));
    if (const auto cut = window.find("\n\n"); cut != std::string::npos) window.resize(cut);
    return window;
}

bool isFormulaicSuffix(const Characters& chars, std::size_t offset) {
    std::size_t e = std::min(offset, chars.count());
    while (e > 0 && Unicode::isWhitespace(chars[e - 1])) --e;
    for (const std::string_view phrase : formulaicPhrases()) {
        const std::size_t length = phrase.size();  // the phrases are ASCII
        if (length > e) continue;
        const std::string_view last = chars[e - 1];
        if (last.size() == 1 && (last[0] | 0x20) != phrase.back() && last[0] != phrase.back()) continue;
        if (Unicode::lowercased(chars.range(e - length, e)) == phrase) return true;
    }
    return false;
}

Candidates candidates(const Characters& chars, const SlicingSpec& spec) {
    Candidates byType;
    const std::vector<std::string_view> views = chars.views();
    const std::size_t n = chars.count();
    for (std::size_t k = 1; k < n; ++k) {
        if (goldNonWhitespace(chars, k, spec.goldChars) < 2) continue;
        if (trimmedCount(chars, k) < 2) continue;
        byType[typeIndex(CaretTypes::classify(views, k))].push_back(k);
    }
    return byType;
}

std::vector<std::size_t> formulaicOffsets(const Characters& chars, const Candidates& byType, const SlicingSpec& spec) {
    std::vector<std::size_t> out;
    for (const auto& offsets : byType) {
        for (const std::size_t k : offsets) {
            if (!isFormulaicSuffix(chars, k)) continue;
            if (classifyDifficulty(chars.prefix(k), goldText(chars, k, spec.goldChars)) == Difficulty::formulaic) {
                out.push_back(k);
            }
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

EvalCase makeCase(const EvalDocument& document, const Characters& chars, std::size_t offset, CaretType type,
                  const SlicingSpec& spec) {
    EvalCase c;
    c.id = document.id + "#" + std::to_string(offset);
    c.documentID = document.id;
    c.domain = document.domain;
    c.split = document.split;
    c.context = document.context;
    c.caretType = type;
    c.prefix = std::string(chars.prefix(offset));
    c.gold = goldText(chars, offset, spec.goldChars);
    c.difficulty = classifyDifficulty(c.prefix, c.gold);
    return c;
}

std::vector<EvalCase> slice(const EvalDocument& document, const SlicingSpec& spec) {
    const Characters chars(document.text);
    if (chars.count() < 3) return {};
    const std::vector<std::string_view> views = chars.views();
    const Candidates byType = candidates(chars, spec);
    const std::uint64_t documentSeed = spec.seed ^ stableHash(document.id);

    std::vector<std::size_t> picked;
    std::array<int, 5> reserved{};
    std::vector<EvalCase> cases;

    if (spec.difficultyReserve >= 1) {
        SplitMix64 rng(documentSeed ^ stableHash("formulaic-reserve"));
        const auto order = rng.shuffled(formulaicOffsets(chars, byType, spec));
        int taken = 0;
        for (const std::size_t k : order) {
            if (taken >= spec.difficultyReserve) break;
            const CaretType type = CaretTypes::classify(views, k);
            const int q = spec.quota(type, document);
            if (reserved[typeIndex(type)] >= q) continue;
            if (!separated(picked, k, spec.minSeparation)) continue;
            picked.push_back(k);
            ++reserved[typeIndex(type)];
            cases.push_back(makeCase(document, chars, k, type, spec));
            ++taken;
        }
    }

    for (const CaretType type : CaretTypes::allCases) {
        const int q = spec.quota(type, document);
        const auto& offsets = byType[typeIndex(type)];
        if (q < 1 || offsets.empty()) continue;
        SplitMix64 rng(documentSeed ^ stableHash(evaltext::caretTypeName(type)));
        int count = reserved[typeIndex(type)];
        for (const std::size_t k : rng.shuffled(offsets)) {
            if (count >= q) break;
            if (std::find(picked.begin(), picked.end(), k) != picked.end()) continue;
            if (!separated(picked, k, spec.minSeparation)) continue;
            picked.push_back(k);
            cases.push_back(makeCase(document, chars, k, type, spec));
            ++count;
        }
    }

    std::sort(cases.begin(), cases.end(), [](const EvalCase& l, const EvalCase& r) { return l.id < r.id; });
    return cases;
}

}  // namespace murvel::CorpusSlicer
