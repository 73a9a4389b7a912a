/*
 * Turns tokens into text one at a time, appending to text_ and returning the part each call added.
 * The decoder's fastDecode decides the path: decode all ids again, collect byte-level pieces, or
 * mix ordinary pieces with single-byte tokens. Incomplete characters wait in pending_ until later
 * tokens complete them or finish releases them. The returned views point into text_, so use them
 * before the next call that changes it.
 */
#include "Tokenizers/StreamingDecoder.hpp"

#include "MurvelBase/Unicode.hpp"

#include "Tokenizers/Detail/TokenizerImpl.hpp"
#include "Tokenizers/Detail/Utf8.hpp"

namespace murvel {

StreamingDecoder::StreamingDecoder(Tokenizer tokenizer, bool skipSpecialTokens)
    : tokenizer_(std::move(tokenizer)), skipSpecialTokens_(skipSpecialTokens) {}

void StreamingDecoder::reset() {
    text_.clear();
    pending_.clear();
    pendingByteTokens_ = 0;
    ids_.clear();
}

std::string_view StreamingDecoder::push(TokenId id) {
    const Tokenizer::Impl& im = tokenizer_.impl();
    const std::size_t before = text_.size();
    if (im.fastDecode == Tokenizer::Impl::FastDecode::none) {
        // Chains that look across tokens: decode everything again, release
        // the text once it does not end in a broken character.
        ids_.push_back(id);
        const std::string all = tokenizer_.decode(ids_, skipSpecialTokens_);
        // Trailing U+FFFD, three bytes each, may be a character whose remaining tokens are still
        // to come, so they are held back; finish releases them if they stay.
        std::size_t stable = all.size();
        while (stable >= 3 && all.compare(stable - 3, 3, "\xEF\xBF\xBD") == 0) stable -= 3;
        // Appends only when the new decoding begins with the text already released, since released
        // text cannot be taken back.
        if (stable > text_.size() && all.compare(0, text_.size(), text_) == 0)
            text_.append(all, text_.size(), stable - text_.size());
        return std::string_view(text_).substr(before);
    }
    if (id < 0 || static_cast<std::size_t>(id) >= im.pieces.size()) return {};
    if (skipSpecialTokens_ && im.special[static_cast<std::size_t>(id)]) return {};
    const TokenPiece& piece = im.pieces[static_cast<std::size_t>(id)];
    if (im.fastDecode == Tokenizer::Impl::FastDecode::byteLevel) {
        pending_ += piece.bytes;
        Utf8::drainComplete(pending_, text_);
    } else if (piece.byteValue >= 0) {
        pending_.push_back(static_cast<char>(piece.byteValue));
        ++pendingByteTokens_;
        Utf8::drainComplete(pending_, text_);
        if (pending_.empty()) pendingByteTokens_ = 0;
    } else {
        // An ordinary piece ends a run of byte tokens, so leftover bytes must be written first to
        // keep the order.
        flushBytes();
        std::string_view bytes = piece.bytes;
        while (strippedSpaces_ < im.stripLeadingSpaces && text_.empty() && !bytes.empty() && bytes.front() == ' ') {
            bytes.remove_prefix(1);
            ++strippedSpaces_;
        }
        // The first piece with other content uses up the allowance: with a limit of 1, "  Hi"
        // becomes " Hi" and later pieces keep their spaces.
        if (!bytes.empty()) strippedSpaces_ = im.stripLeadingSpaces;
        text_.append(bytes);
    }
    return std::string_view(text_).substr(before);
}

void StreamingDecoder::flushBytes() {
    if (pending_.empty()) return;
    // An unfinished character at the end of a byte run cannot be completed
    // any more: one replacement character per byte token.
    for (std::size_t k = 0; k < pendingByteTokens_; ++k) Unicode::appendScalar(text_, Utf8::replacementCharacter);
    pending_.clear();
    pendingByteTokens_ = 0;
}

std::string_view StreamingDecoder::finish() {
    const std::size_t before = text_.size();
    const Tokenizer::Impl& im = tokenizer_.impl();
    if (im.fastDecode == Tokenizer::Impl::FastDecode::none) {
        // No more tokens are expected, so the whole decoding is released, including trailing
        // replacement characters that push withheld.
        const std::string all = tokenizer_.decode(ids_, skipSpecialTokens_);
        if (all.size() > text_.size() && all.compare(0, text_.size(), text_) == 0) text_.append(all, text_.size());
    } else if (im.fastDecode == Tokenizer::Impl::FastDecode::byteLevel) {
        if (!pending_.empty()) text_ += Utf8::sanitize(pending_);
        pending_.clear();
    } else {
        flushBytes();
    }
    return std::string_view(text_).substr(before);
}

}  // namespace murvel
