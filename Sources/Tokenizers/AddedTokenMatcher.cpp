/*
 * Finds added tokens in a text and cuts it into token segments and the plain stretches between
 * them. The build step puts the token texts into a byte trie whose end nodes hold indexes into the
 * token list, so split must be given the same list in the same order. A table of first bytes lets
 * split pass over most positions without touching the trie.
 */
#include "Tokenizers/Detail/TokenizerImpl.hpp"

#include "MurvelBase/Unicode.hpp"
#include "Tokenizers/Detail/UnicodeClass.hpp"
#include "Tokenizers/Detail/Utf8.hpp"

#include <algorithm>

namespace murvel {

// Takes only the tokens whose normalized flag equals the argument and starts from an empty trie,
// so a second call replaces the first. Empty texts are skipped: they would mark the root as a
// match and have no first byte.
void AddedTokenMatcher::build(const std::vector<AddedToken>& tokens, bool normalizedOnes) {
    nodes_.assign(1, Node{});
    std::fill(std::begin(firstByte_), std::end(firstByte_), false);
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        const AddedToken& token = tokens[t];
        if (token.normalized != normalizedOnes || token.content.empty()) continue;
        int node = 0;
        for (const char c : token.content) {
            const auto byte = static_cast<unsigned char>(c);
            int next = child(node, byte);
            if (next < 0) {
                // Nodes refer to each other by index, because push_back can move the vector's
                // storage.
                next = static_cast<int>(nodes_.size());
                nodes_[static_cast<std::size_t>(node)].children.emplace_back(byte, next);
                nodes_.push_back(Node{});
            }
            node = next;
        }
        // A text listed twice keeps its first entry.
        if (nodes_[static_cast<std::size_t>(node)].token < 0)
            nodes_[static_cast<std::size_t>(node)].token = static_cast<int>(t);
        firstByte_[static_cast<unsigned char>(token.content[0])] = true;
    }
}

int AddedTokenMatcher::child(int node, unsigned char byte) const {
    for (const auto& [b, next] : nodes_[static_cast<std::size_t>(node)].children) {
        if (b == byte) return next;
    }
    return -1;
}

namespace {

// The scalar that ends just before byte offset i, or starts at it.
char32_t scalarBefore(std::string_view text, std::size_t i) {
    // Zero stands for "no scalar", at the text's edge or on a malformed sequence. isWordScalar
    // rejects it, so the start and end of the text count as word boundaries.
    if (i == 0) return 0;
    std::size_t k = i - 1;
    while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    const std::size_t n = Utf8::sequenceLength(text, k);
    return n == 0 ? 0 : Utf8::decodeAt(text, k, n);
}

char32_t scalarAt(std::string_view text, std::size_t i) {
    if (i >= text.size()) return 0;
    const std::size_t n = Utf8::sequenceLength(text, i);
    return n == 0 ? 0 : Utf8::decodeAt(text, i, n);
}

std::size_t scalarLengthAt(std::string_view text, std::size_t i) {
    const std::size_t n = Utf8::sequenceLength(text, i);
    // A malformed byte counts as one, so a caller that adds the result always moves forward.
    return n == 0 ? 1 : n;
}

bool isWordScalar(char32_t cp) {
    return cp != 0 && (cp == '_' || UnicodeClass::isLetter(cp) || UnicodeClass::isNumber(cp));
}

}  // namespace

// The segments cover the text in order without gaps, with -1 marking plain text; an empty text
// yields none. With tokens "ab" and "abc", the text "xabcd" gives 0-1 plain, 1-4 "abc" and 4-5
// plain.
void AddedTokenMatcher::split(std::string_view text, const std::vector<AddedToken>& tokens,
                              std::vector<Segment>& out) const {
    std::size_t plainStart = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!firstByte_[static_cast<unsigned char>(text[i])]) {
            ++i;
            continue;
        }
        // Longest token starting at i.
        int node = 0;
        int best = -1;
        std::size_t bestEnd = 0;
        // Goes on past a match to look for a longer one. With "ab" and "abcd" in the trie, "abce"
        // fails at "e" and falls back to "ab", ending at 2.
        for (std::size_t k = i; k < text.size(); ++k) {
            node = child(node, static_cast<unsigned char>(text[k]));
            if (node < 0) break;
            if (nodes_[static_cast<std::size_t>(node)].token >= 0) {
                best = nodes_[static_cast<std::size_t>(node)].token;
                bestEnd = k + 1;
            }
        }
        if (best < 0) {
            ++i;
            continue;
        }
        const AddedToken& token = tokens[static_cast<std::size_t>(best)];
        // A single-word token may not touch a letter, number or underscore: "cat" is refused
        // inside "concat" because "n" precedes it.
        if (token.singleWord && (isWordScalar(scalarBefore(text, i)) || isWordScalar(scalarAt(text, bestEnd)))) {
            ++i;
            continue;
        }
        std::size_t begin = i;
        std::size_t end = bestEnd;
        if (token.lstrip) {
            // Stops at plainStart, so whitespace already given to the previous token is not
            // claimed twice.
            while (begin > plainStart) {
                const char32_t cp = scalarBefore(text, begin);
                if (!Unicode::isWhitespace(cp)) break;
                std::size_t k = begin - 1;
                while (k > plainStart && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
                begin = k;
            }
        }
        if (token.rstrip) {
            while (end < text.size() && Unicode::isWhitespace(scalarAt(text, end))) end += scalarLengthAt(text, end);
        }
        if (begin > plainStart) out.push_back({plainStart, begin, -1});
        out.push_back({begin, end, best});
        plainStart = end;
        i = end;
    }
    if (plainStart < text.size()) out.push_back({plainStart, text.size(), -1});
}

}  // namespace murvel
