/*
 * Turns text into token ids and back, and renders chats, reading tables in a shared const Impl.
 * Encoding repairs invalid UTF-8, cuts out added tokens found in the raw text, normalizes what
 * lies between them, cuts out those found in normalized text, and sends the remaining pieces depth
 * first through the pre-tokenizer steps to the model. Decoding uses per-id pieces when the loader
 * has picked a fast path, and otherwise runs the decoder steps over a list of token texts. Scratch
 * lists are thread_local so that concurrent calls do not share them.
 */
#include "Tokenizers/Tokenizer.hpp"

#include "MurvelBase/Unicode.hpp"

#include "Tokenizers/Detail/ByteLevel.hpp"
#include "Tokenizers/Detail/TokenizerImpl.hpp"
#include "Tokenizers/Detail/UnicodeClass.hpp"
#include "Tokenizers/Detail/Utf8.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace murvel {

namespace {

bool isAscii(std::string_view s) {
    for (const char c : s) {
        // Where char is signed, a byte such as 0xC3 is negative and would pass the comparison
        // without the cast.
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

std::string unicodeNormalize(std::string_view text, NormalizerStep::Kind kind) {
    // ASCII text is the same in all four normalization forms, so ICU is not needed for it.
    if (isAscii(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = nullptr;
    switch (kind) {
        case NormalizerStep::Kind::nfc:
            n = icu::Normalizer2::getNFCInstance(status);
            break;
        case NormalizerStep::Kind::nfd:
            n = icu::Normalizer2::getNFDInstance(status);
            break;
        case NormalizerStep::Kind::nfkc:
            n = icu::Normalizer2::getNFKCInstance(status);
            break;
        // This stands for nfkd, the one other kind that normalize() passes here.
        default:
            n = icu::Normalizer2::getNFKDInstance(status);
            break;
    }
    // An ICU failure here or below is not reported: the caller gets the text back as it was.
    if (U_FAILURE(status) || n == nullptr) return std::string(text);
    const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
    if (n->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(text);
    // ICU calls do nothing when they are handed a failed status, so an error from the check above
    // must be cleared before normalizing.
    status = U_ZERO_ERROR;
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    n->normalizeUTF8(0, piece, sink, nullptr, status);
    if (U_FAILURE(status)) return std::string(text);
    return out;
}

// Replaces from left to right without overlaps and does not search inserted content again. For
// "aaa" with pattern "aa" and content "b", the hit at 0 moves the search to 2, nothing more is
// found, and the result is "ba".
std::string replaceAll(std::string_view text, std::string_view pattern, std::string_view content) {
    std::string out;
    // An empty pattern is found at every position without moving the search forward, so the loop
    // below would not end.
    if (pattern.empty()) return std::string(text);
    std::size_t at = 0, hit;
    while ((hit = text.find(pattern, at)) != std::string_view::npos) {
        out.append(text.substr(at, hit - at));
        out.append(content);
        at = hit + pattern.size();
    }
    out.append(text.substr(at));
    return out;
}

// Trims whole code points, so Unicode spaces of several bytes go too. A sequence length of 0 stops
// the trimming on that side.
std::string stripWhitespace(std::string_view text, bool left, bool right) {
    std::size_t b = 0, e = text.size();
    if (left) {
        while (b < e) {
            std::size_t n = Utf8::sequenceLength(text, b);
            if (n == 0 || !Unicode::isWhitespace(Utf8::decodeAt(text, b, n))) break;
            b += n;
        }
    }
    if (right) {
        // Walks back over continuation bytes (10xxxxxx) to the lead byte before decoding. For
        // U+3000, the bytes E3 80 80, k goes from the last byte to E3 and all three are dropped.
        // Stopping at b keeps the two ends from crossing when the text is all whitespace.
        while (e > b) {
            std::size_t k = e - 1;
            while (k > b && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
            std::size_t n = Utf8::sequenceLength(text, k);
            if (n == 0 || !Unicode::isWhitespace(Utf8::decodeAt(text, k, n))) break;
            e = k;
        }
    }
    return std::string(text.substr(b, e - b));
}

std::string lowercase(std::string_view text) {
    std::string out;
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale makes ids independent of the user's settings; under Turkish rules, for
    // example, "I" would become a dotless i.
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
    return out;
}

using Range = SplitPattern::Range;

// Pieces of `text` for the matches of a split pattern under a behaviour.
void splitPieces(std::string_view text, const std::vector<Range>& matches, PreTokenizerStep::Behavior behavior,
                 bool invert, std::vector<Range>& out) {
    using B = PreTokenizerStep::Behavior;
    // All pieces in order, each flagged whether it is a match.
    thread_local std::vector<std::pair<Range, bool>> all;
    // Clearing keeps the capacity, so later calls on this thread seldom allocate.
    all.clear();
    std::size_t prev = 0;
    // Matches must come in order and without overlaps, since prev only moves forward. In "a-b"
    // with the match {1,2}, the list becomes {0,1}, {1,2}, {2,3} flagged false, true, false;
    // invert flips the flags and leaves the ranges alone.
    for (const Range& m : matches) {
        if (m.first > prev) all.push_back({{prev, m.first}, invert});
        all.push_back({m, !invert});
        prev = m.second;
    }
    if (prev < text.size()) all.push_back({{prev, text.size()}, invert});
    // For "a--b" with each dash a match of its own, isolated gives a, -, -, b; removed gives a, b;
    // contiguous gives a, --, b; mergedWithPrevious gives a-, -, b; mergedWithNext gives a, -, -b.
    switch (behavior) {
        case B::isolated:
            for (const auto& [r, isMatch] : all) out.push_back(r);
            break;
        case B::removed:
            for (const auto& [r, isMatch] : all) {
                if (!isMatch) out.push_back(r);
            }
            break;
        case B::contiguous: {
            bool previousMatch = false;
            bool any = false;
            for (const auto& [r, isMatch] : all) {
                // Neighbouring ranges touch, so moving the end is enough to join them. The flag
                // any keeps the first piece from joining something that was already in out.
                if (any && isMatch == previousMatch) {
                    out.back().second = r.second;
                } else {
                    out.push_back(r);
                }
                any = true;
                previousMatch = isMatch;
            }
            break;
        }
        case B::mergedWithPrevious: {
            bool previousMatch = false;
            for (const auto& [r, isMatch] : all) {
                // Only the first match of a run joins the piece before it. A match at the very
                // start has nothing to join and stands alone; this test looks at the whole of out,
                // which forEachPiece() clears beforehand.
                if (isMatch && !previousMatch && !out.empty()) {
                    out.back().second = r.second;
                } else {
                    out.push_back(r);
                }
                previousMatch = isMatch;
            }
            break;
        }
        case B::mergedWithNext: {
            const std::size_t base = out.size();
            bool previousMatch = false;
            // Going backwards, the piece a match must join is already the last one in out, so only
            // its start has to move.
            for (auto it = all.rbegin(); it != all.rend(); ++it) {
                const auto& [r, isMatch] = *it;
                if (isMatch && !previousMatch && out.size() > base) {
                    out.back().first = r.first;
                } else {
                    out.push_back(r);
                }
                previousMatch = isMatch;
            }
            // Puts this call's pieces back in text order, leaving anything before base untouched.
            std::reverse(out.begin() + static_cast<std::ptrdiff_t>(base), out.end());
            break;
        }
    }
}

}  // namespace

// Steps run in their listed order, each on the result of the one before, so reordering them can
// change the ids.
std::string Tokenizer::Impl::normalize(std::string_view text) const {
    std::string s(text);
    for (const NormalizerStep& n : normalizers) {
        using K = NormalizerStep::Kind;
        switch (n.kind) {
            case K::nfc:
            case K::nfd:
            case K::nfkc:
            case K::nfkd:
                s = unicodeNormalize(s, n.kind);
                break;
            case K::replace:
                s = replaceAll(s, n.pattern, n.content);
                break;
            case K::prepend:
                // Text that is empty, or has been emptied by an earlier step, stays empty and
                // yields no tokens.
                if (!s.empty()) s.insert(0, n.content);
                break;
            case K::lowercase:
                // ASCII letters are lowered by adding 32 ('A' 65 becomes 'a' 97), which spares the
                // trip through UTF-16 that ICU needs.
                s = isAscii(s) ? [&] { std::string t = s; for (char& c : t) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32); return t; }() : lowercase(s);
                break;
            case K::strip:
                s = stripWhitespace(s, n.stripLeft, n.stripRight);
                break;
        }
    }
    return s;
}

// U+2581 in UTF-8, three bytes. findMarkerJoins() in the loader holds the same bytes, and the two
// must agree for the cuts below to be right.
constexpr std::string_view metaspaceMarker = "\xE2\x96\x81";

void Tokenizer::Impl::tokenizeWord(std::string_view word, std::vector<TokenId>& out) const {
    // The loader sets this flag only after checking the vocabulary for tokens that reach across a
    // cut; without it the word goes to the model whole.
    if (!splitAtMarkers) {
        model.tokenize(word, byteLevelInput, out);
        return;
    }
    // BPE is quadratic in a word's length, and a text whose spaces became
    // markers is one long word: cut it where a run of markers begins.
    std::size_t start = 0;
    // Starting at 1 leaves a marker that opens the word with the text after it.
    std::size_t at = word.find(metaspaceMarker, 1);
    // In "▁Hi▁▁you" the marker at byte 5 follows "i", so "▁Hi" is sent and start becomes 5. The
    // one at 8 follows another marker and is passed over, and "▁▁you" goes out after the loop.
    while (at != std::string_view::npos) {
        const std::string_view before = word.substr(0, at);
        const bool afterMarker = before.size() >= metaspaceMarker.size() &&
                                 before.substr(before.size() - metaspaceMarker.size()) == metaspaceMarker;
        // A character in joinsMarker stands directly before a marker inside some token. Cutting
        // there would keep BPE from ever building that token.
        bool joins = false;
        for (const std::string& c : joinsMarker)
            joins = joins || (before.size() >= c.size() && before.substr(before.size() - c.size()) == c);
        if (!afterMarker && !joins && at > start) {
            // The flag can be a plain false, because findMarkerJoins() does not turn splitting on
            // for byte-level input.
            model.tokenize(word.substr(start, at - start), false, out);
            start = at;
        }
        at = word.find(metaspaceMarker, at + metaspaceMarker.size());
    }
    model.tokenize(word.substr(start), false, out);
}

void Tokenizer::Impl::preTokenize(std::size_t step, std::string_view piece, bool atStart,
                                  std::vector<TokenId>& out) const {
    // Empty pieces yield no ids, and the steps below may rely on there being a first byte.
    if (piece.empty()) return;
    // Past the last step the piece is a finished word. As each piece is followed down to here
    // before the next one starts, ids reach out in text order.
    if (step == preTokenizers.size()) {
        tokenizeWord(piece, out);
        return;
    }
    const PreTokenizerStep& p = preTokenizers[step];
    using K = PreTokenizerStep::Kind;
    // One scratch list per depth: pieces refer into `piece`, which outlives them.
    thread_local std::vector<std::vector<Range>> matchScratch, pieceScratch;
    // The outer lists grow to the deepest step seen on this thread and are then reused.
    if (matchScratch.size() <= step) {
        matchScratch.resize(step + 1);
        pieceScratch.resize(step + 1);
    }
    auto forEachPiece = [&](std::string_view text, const SplitPattern& pattern, PreTokenizerStep::Behavior behavior,
                            bool invert, bool start) {
        // The lists are moved into locals because the recursion below may resize the outer
        // vectors, which would leave references into them dangling.
        std::vector<Range> matches = std::move(matchScratch[step]);
        std::vector<Range> pieces = std::move(pieceScratch[step]);
        matches.clear();
        pieces.clear();
        pattern.findAll(text, matches);
        splitPieces(text, matches, behavior, invert, pieces);
        for (const Range& r : pieces) {
            // Only the piece at offset 0 of a text that itself began the input still counts as the
            // start; the metaspace step depends on this.
            preTokenize(step + 1, text.substr(r.first, r.second - r.first), start && r.first == 0, out);
        }
        // Handing the lists back keeps their capacity for the next piece at this depth.
        matchScratch[step] = std::move(matches);
        pieceScratch[step] = std::move(pieces);
    };
    switch (p.kind) {
        case K::split:
            forEachPiece(piece, *p.pattern, p.behavior, p.invert, atStart);
            break;
        case K::byteLevel: {
            std::string prefixed;
            std::string_view text = piece;
            // The view is switched to the prefixed copy, which has to live until the recursion
            // returns, as the pieces point into it.
            if (p.addPrefixSpace && piece.front() != ' ') {
                prefixed.reserve(piece.size() + 1);
                prefixed.push_back(' ');
                prefixed.append(piece);
                text = prefixed;
            }
            // Without a pattern the text goes on uncut. The model turns it into byte-level form
            // later, told to do so by byteLevelInput.
            if (p.pattern) {
                forEachPiece(text, *p.pattern, PreTokenizerStep::Behavior::isolated, false, atStart);
            } else {
                preTokenize(step + 1, text, atStart, out);
            }
            break;
        }
        // With the replacement "▁", prepend set to first and atStart true, "a b" becomes "a▁b",
        // then "▁a▁b", and is split into "▁a" and "▁b".
        case K::metaspace: {
            std::string text = replaceAll(piece, " ", p.replacement);
            // Text that began with a space already has its marker here, so no second one is added
            // in front.
            const bool startsWithReplacement = text.compare(0, p.replacement.size(), p.replacement) == 0;
            if (!startsWithReplacement && (p.prepend == PreTokenizerStep::Prepend::always ||
                                           (p.prepend == PreTokenizerStep::Prepend::first && atStart))) {
                text.insert(0, p.replacement);
            }
            if (p.splitOnReplacement) {
                const auto literal = SplitPattern::literal(p.replacement);
                // mergedWithNext keeps each marker at the head of the word that follows it.
                forEachPiece(text, *literal, PreTokenizerStep::Behavior::mergedWithNext, false, atStart);
            } else {
                preTokenize(step + 1, text, atStart, out);
            }
            break;
        }
        case K::whitespaceSplit: {
            std::size_t i = 0;
            while (i < piece.size()) {
                std::size_t n = Utf8::sequenceLength(piece, i);
                // A length of 0 is taken as one byte so that the loop moves on.
                if (n == 0) n = 1;
                if (Unicode::isWhitespace(Utf8::decodeAt(piece, i, n))) {
                    i += n;
                    continue;
                }
                std::size_t j = i;
                while (j < piece.size()) {
                    std::size_t m = Utf8::sequenceLength(piece, j);
                    if (m == 0) m = 1;
                    if (Unicode::isWhitespace(Utf8::decodeAt(piece, j, m))) break;
                    j += m;
                }
                // Whitespace is dropped and the word passed on as a view into piece. After leading
                // whitespace i is not 0, so no word counts as the start.
                preTokenize(step + 1, piece.substr(i, j - i), atStart && i == 0, out);
                i = j;
            }
            break;
        }
    }
}

void Tokenizer::Impl::encodeText(std::string_view text, bool atStart, std::vector<TokenId>& out) const {
    if (text.empty()) return;
    // With nothing to normalize and no tokens to match afterwards, the caller's text is used
    // directly and a copy is saved.
    if (normalizers.empty() && normalizedMatcher.empty()) {
        preTokenize(0, text, atStart, out);
        return;
    }
    const std::string normalized = normalize(text);
    if (normalizedMatcher.empty()) {
        preTokenize(0, normalized, atStart, out);
        return;
    }
    std::vector<AddedTokenMatcher::Segment> segments;
    normalizedMatcher.split(normalized, addedTokens, segments);
    for (const auto& s : segments) {
        if (s.token >= 0) {
            // A segment's token is an index into addedTokens, not an id; a negative one marks
            // ordinary text.
            out.push_back(addedTokens[static_cast<std::size_t>(s.token)].id);
        } else {
            preTokenize(0, std::string_view(normalized).substr(s.begin, s.end - s.begin), atStart && s.begin == 0, out);
        }
    }
}

std::vector<TokenId> Tokenizer::encode(std::string_view text, bool addSpecialTokens) const {
    const Impl& im = *impl_;
    std::string sanitized;
    if (!Utf8::isValid(text)) {
        sanitized = Utf8::sanitize(text);
        // The view now points into sanitized, which is declared outside the block so that it
        // outlives every use of text.
        text = sanitized;
    }
    std::vector<TokenId> out;
    // A guess of one token per three bytes to limit reallocation; the vector still grows if there
    // are more.
    out.reserve(text.size() / 3 + 4);
    if (addSpecialTokens) out.insert(out.end(), im.prefixIds.begin(), im.prefixIds.end());
    if (im.rawMatcher.empty()) {
        im.encodeText(text, true, out);
    } else {
        thread_local std::vector<AddedTokenMatcher::Segment> segments;
        // The list is taken from the thread's slot and returned after the loop, so its capacity
        // carries over between calls.
        std::vector<AddedTokenMatcher::Segment> local = std::move(segments);
        local.clear();
        im.rawMatcher.split(text, im.addedTokens, local);
        for (const auto& s : local) {
            if (s.token >= 0) {
                out.push_back(im.addedTokens[static_cast<std::size_t>(s.token)].id);
            } else {
                // Text behind an added token is not the start: in "<s>Hi", with "<s>" matched,
                // "Hi" begins at 3, and a metaspace step set to first adds no marker to it.
                im.encodeText(text.substr(s.begin, s.end - s.begin), s.begin == 0, out);
            }
        }
        segments = std::move(local);
    }
    if (addSpecialTokens) out.insert(out.end(), im.suffixIds.begin(), im.suffixIds.end());
    return out;
}

std::size_t Tokenizer::tokenCount(std::string_view text, bool addSpecialTokens) const {
    // Gives what encode() would for empty text without building a list. The default for
    // addSpecialTokens is false here but true in encode(), so calls that leave it out can differ
    // by the framing tokens.
    if (text.empty()) return addSpecialTokens ? impl_->prefixIds.size() + impl_->suffixIds.size() : 0;
    return encode(text, addSpecialTokens).size();
}

// ------------------------------------------------------------------ decode

std::string Tokenizer::Impl::decodeFast(std::span<const TokenId> ids, bool skipSpecial) const {
    std::string out;
    out.reserve(ids.size() * 4);
    // One character can be spread over several tokens, as "é" is when C3 and A9 are separate, so
    // the bytes are joined first and checked as a whole.
    if (fastDecode == FastDecode::byteLevel) {
        for (const TokenId id : ids) {
            if (id < 0 || static_cast<std::size_t>(id) >= pieces.size()) continue;
            if (skipSpecial && special[static_cast<std::size_t>(id)]) continue;
            out += pieces[static_cast<std::size_t>(id)].bytes;
        }
        return Utf8::isValid(out) ? out : Utf8::sanitize(out);
    }
    std::string run;  // consecutive byte-fallback bytes
    std::size_t runTokens = 0;
    // Ends a run of byte tokens. If its bytes are not valid UTF-8, the whole run is replaced, one
    // U+FFFD for each token: E2 96 on its own gives two.
    auto flush = [&] {
        if (runTokens == 0) return;
        if (Utf8::isValid(run)) {
            out += run;
        } else {
            for (std::size_t k = 0; k < runTokens; ++k) Unicode::appendScalar(out, Utf8::replacementCharacter);
        }
        run.clear();
        runTokens = 0;
    };
    for (const TokenId id : ids) {
        if (id < 0 || static_cast<std::size_t>(id) >= pieces.size()) continue;
        if (skipSpecial && special[static_cast<std::size_t>(id)]) continue;
        const TokenPiece& p = pieces[static_cast<std::size_t>(id)];
        if (p.byteValue >= 0) {
            run.push_back(static_cast<char>(p.byteValue));
            ++runTokens;
        } else {
            // Pending bytes must be written before this text to keep the order.
            flush();
            out += p.bytes;
        }
    }
    flush();
    // Removes at most stripLeadingSpaces spaces, from the front of the whole text rather than of
    // each token: with 1, "  a" becomes " a".
    std::size_t cut = 0;
    while (cut < stripLeadingSpaces && cut < out.size() && out[cut] == ' ') ++cut;
    out.erase(0, cut);
    return out;
}

std::string Tokenizer::Impl::decodeGeneric(std::span<const TokenId> ids, bool skipSpecial) const {
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    for (const TokenId id : ids) {
        if (id < 0 || static_cast<std::size_t>(id) >= idToText.size()) continue;
        if (skipSpecial && special[static_cast<std::size_t>(id)]) continue;
        tokens.push_back(idToText[static_cast<std::size_t>(id)]);
    }
    using K = DecoderStep::Kind;
    // Each step rewrites the token list for the next one. Some leave a single entry, after which
    // later steps treat the whole text as one token.
    for (const DecoderStep& d : decoders) {
        switch (d.kind) {
            case K::byteLevel: {
                std::string bytes;
                for (const std::string& t : tokens) {
                    std::string mapped;
                    // A token that cannot be mapped back to bytes is kept as its text.
                    bytes += ByteLevel::unmap(t, mapped) ? mapped : t;
                }
                tokens.assign(1, Utf8::sanitize(bytes));
                break;
            }
            case K::replace:
                for (std::string& t : tokens) t = replaceAll(t, d.pattern, d.content);
                break;
            case K::byteFallback: {
                std::vector<std::string> next;
                std::string run;
                std::size_t runTokens = 0;
                auto flush = [&] {
                    if (runTokens == 0) return;
                    if (Utf8::isValid(run)) {
                        next.push_back(run);
                    } else {
                        for (std::size_t k = 0; k < runTokens; ++k) next.emplace_back("\xEF\xBF\xBD");
                    }
                    run.clear();
                    runTokens = 0;
                };
                for (const std::string& t : tokens) {
                    int value = -1;
                    // Only the exact six-character form counts: "<0x41>" gives 65, the byte for
                    // "A".
                    if (t.size() == 6 && t.compare(0, 3, "<0x") == 0 && t[5] == '>') {
                        value = static_cast<int>(std::strtol(t.substr(3, 2).c_str(), nullptr, 16));
                        // strtol also accepts a sign or a space and returns 0 when it finds no
                        // digits, so both characters are checked to be hex digits.
                        if (!std::isxdigit(static_cast<unsigned char>(t[3])) ||
                            !std::isxdigit(static_cast<unsigned char>(t[4])))
                            value = -1;
                    }
                    if (value >= 0) {
                        run.push_back(static_cast<char>(value));
                        ++runTokens;
                    } else {
                        flush();
                        next.push_back(t);
                    }
                }
                flush();
                tokens = std::move(next);
                break;
            }
            // Joining lets a following strip act on the ends of the whole text instead of on every
            // token.
            case K::fuse: {
                std::string all;
                for (const std::string& t : tokens) all += t;
                tokens.assign(1, std::move(all));
                break;
            }
            case K::strip:
                for (std::string& t : tokens) {
                    std::size_t b = 0;
                    // Takes off up to d.start copies from the front; the loop after it takes up to
                    // d.stop from the back. Requiring e >= b + size keeps them from removing the
                    // same copy twice: a lone " " with 1 and 1 ends with b and e both 1, which is
                    // empty.
                    for (std::size_t k = 0; k < d.start && t.compare(b, d.content.size(), d.content) == 0; ++k)
                        b += d.content.size();
                    std::size_t e = t.size();
                    for (std::size_t k = 0; k < d.stop && e >= b + d.content.size() &&
                                            t.compare(e - d.content.size(), d.content.size(), d.content) == 0;
                         ++k)
                        e -= d.content.size();
                    t = t.substr(b, e - b);
                }
                break;
            case K::metaspace:
                for (std::size_t i = 0; i < tokens.size(); ++i) {
                    tokens[i] = replaceAll(tokens[i], d.content, " ");
                    // Only the first token loses a space, and only one, to undo the marker that
                    // encoding may have put in front.
                    if (i == 0 && d.prependSpace && !tokens[i].empty() && tokens[i][0] == ' ') tokens[i].erase(0, 1);
                }
                break;
        }
    }
    std::string out;
    for (const std::string& t : tokens) out += t;
    return out;
}

std::string Tokenizer::decode(std::span<const TokenId> ids, bool skipSpecialTokens) const {
    // Which path applies is settled by buildPieces() at load time.
    if (impl_->fastDecode != Impl::FastDecode::none) return impl_->decodeFast(ids, skipSpecialTokens);
    return impl_->decodeGeneric(ids, skipSpecialTokens);
}

// --------------------------------------------------------------- lookups

std::optional<TokenId> Tokenizer::tokenToId(std::string_view token) const {
    // Added tokens come first, so they win when the vocabulary holds the same text. A negative
    // result means not found, while 0 is a real id.
    if (const TokenId a = impl_->addedByText.find(token); a >= 0) return a;
    if (const TokenId v = impl_->model.vocab.find(token); v >= 0) return v;
    return std::nullopt;
}

std::optional<std::string> Tokenizer::idToToken(TokenId id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= impl_->idToText.size()) return std::nullopt;
    const std::string& t = impl_->idToText[static_cast<std::size_t>(id)];
    // Empty entries are gaps left when an added token's id lies beyond the end of the table.
    if (t.empty()) return std::nullopt;
    return t;
}

std::size_t Tokenizer::vocabularySize() const {
    return impl_->idToText.size();
}

std::optional<std::string> Tokenizer::bosToken() const {
    return impl_->bos;
}
std::optional<std::string> Tokenizer::eosToken() const {
    return impl_->eos;
}
std::optional<std::string> Tokenizer::unknownToken() const {
    return impl_->unk;
}

std::optional<TokenId> Tokenizer::bosTokenId() const {
    // A configured text that is in neither table has no id, so this can be empty while bosToken()
    // is not.
    return impl_->bos ? tokenToId(*impl_->bos) : std::nullopt;
}
std::optional<TokenId> Tokenizer::eosTokenId() const {
    return impl_->eos ? tokenToId(*impl_->eos) : std::nullopt;
}
std::optional<TokenId> Tokenizer::unknownTokenId() const {
    return impl_->unk ? tokenToId(*impl_->unk) : std::nullopt;
}

bool Tokenizer::addsBosToken() const {
    const auto bos = bosTokenId();
    // When no BOS id is known, any prefix counts as one.
    return !impl_->prefixIds.empty() && (!bos || impl_->prefixIds.front() == *bos);
}

std::vector<std::string> Tokenizer::specialTokenTexts() const {
    std::vector<std::string> out;
    for (const AddedToken& a : impl_->addedTokens) {
        if (a.special) out.push_back(a.content);
    }
    return out;
}

bool Tokenizer::isSpecial(TokenId id) const {
    return id >= 0 && static_cast<std::size_t>(id) < impl_->special.size() &&
           impl_->special[static_cast<std::size_t>(id)];
}

// ---------------------------------------------------------- chat template

std::optional<std::string> Tokenizer::chatTemplate() const {
    return impl_->chatTemplateSource;
}

std::string Tokenizer::applyChatTemplate(const nlohmann::json& messages, bool addGenerationPrompt,
                                         const nlohmann::json& tools, const nlohmann::json& extraContext) const {
    const Impl& im = *impl_;
    // A template that failed to parse still has its source, so it passes this check and raises the
    // stored error below instead.
    if (!im.chatTemplateSource) {
        throw ChatTemplateError(ChatTemplateError::Kind::missingTemplate,
                                "This model's tokenizer has no chat template.");
    }
    if (im.chatTemplateProblem) throw *im.chatTemplateProblem;
    // Later assignments win: the configured tokens go in first and extraContext last, so a caller
    // can override any of them, even "messages".
    nlohmann::ordered_json context = nlohmann::ordered_json(im.templateTokens);
    context["messages"] = messages;
    context["add_generation_prompt"] = addGenerationPrompt;
    // Null tools leave the variable undefined rather than null, which a template can tell apart.
    if (!tools.is_null()) context["tools"] = tools;
    if (extraContext.is_object()) {
        for (auto it = extraContext.begin(); it != extraContext.end(); ++it) context[it.key()] = it.value();
    }
    return im.chatTemplate->render(context);
}

std::string Tokenizer::applyChatTemplate(const std::vector<ChatMessage>& messages, bool addGenerationPrompt) const {
    // Starting from an array makes a chat without messages an empty list instead of null.
    nlohmann::json list = nlohmann::json::array();
    for (const ChatMessage& m : messages) list.push_back({{"role", m.role}, {"content", m.content}});
    return applyChatTemplate(list, addGenerationPrompt);
}

std::vector<TokenId> Tokenizer::encodeChat(const nlohmann::json& messages, bool addGenerationPrompt,
                                           const nlohmann::json& tools, const nlohmann::json& extraContext) const {
    // The literal false keeps prefixIds and suffixIds out, so a BOS that the template writes is
    // not doubled.
    return encode(applyChatTemplate(messages, addGenerationPrompt, tools, extraContext), false);
}

}  // namespace murvel
