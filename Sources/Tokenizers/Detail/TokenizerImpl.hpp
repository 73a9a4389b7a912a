#pragma once

#include "Tokenizers/ChatTemplate.hpp"
#include "Tokenizers/Detail/BpeModel.hpp"
#include "Tokenizers/Detail/SplitPattern.hpp"
#include "Tokenizers/Tokenizer.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murvel {

struct AddedToken {
    TokenId id = 0;
    std::string content;
    bool singleWord = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = false;
    bool special = false;
};

// Leftmost-longest matcher over the added tokens' texts.
class AddedTokenMatcher {
public:
    void build(const std::vector<AddedToken>& tokens, bool normalizedOnes);
    bool empty() const { return nodes_.size() <= 1; }

    struct Segment {
        std::size_t begin;
        std::size_t end;
        int token;  // index into the added tokens, or -1 for plain text
    };
    // Splits `text` into plain-text segments and matched tokens.
    void split(std::string_view text, const std::vector<AddedToken>& tokens, std::vector<Segment>& out) const;

private:
    struct Node {
        std::vector<std::pair<unsigned char, int>> children;
        int token = -1;
    };
    int child(int node, unsigned char byte) const;
    std::vector<Node> nodes_;
    bool firstByte_[256] = {};
};

struct NormalizerStep {
    enum class Kind { nfc, nfd, nfkc, nfkd, replace, prepend, lowercase, strip };
    Kind kind;
    std::string pattern;
    std::string content;
    bool stripLeft = false;
    bool stripRight = false;
};

struct PreTokenizerStep {
    enum class Kind { split, byteLevel, metaspace, whitespaceSplit };
    enum class Behavior { removed, isolated, mergedWithPrevious, mergedWithNext, contiguous };
    enum class Prepend { always, first, never };
    explicit PreTokenizerStep(Kind k) : kind(k) {}
    Kind kind;
    std::shared_ptr<const SplitPattern> pattern;
    Behavior behavior = Behavior::isolated;
    bool invert = false;
    bool addPrefixSpace = false;
    std::string replacement;
    Prepend prepend = Prepend::always;
    bool splitOnReplacement = false;
};

struct DecoderStep {
    enum class Kind { byteLevel, replace, byteFallback, fuse, strip, metaspace };
    explicit DecoderStep(Kind k) : kind(k) {}
    Kind kind;
    std::string pattern;
    std::string content;
    std::size_t start = 0;
    std::size_t stop = 0;
    bool prependSpace = false;  // metaspace: drop the first token's leading space
};

// What one token contributes to decoded text, precomputed for the decoder
// chains that work token by token.
struct TokenPiece {
    std::string bytes;
    int byteValue = -1;  // a <0xXX> byte-fallback token: its byte
};

struct Tokenizer::Impl {
    BpeModel model;
    std::vector<std::string> idToText;  // empty string for unused ids
    std::vector<bool> special;
    std::vector<AddedToken> addedTokens;
    TokenTextMap addedByText;
    AddedTokenMatcher rawMatcher;
    AddedTokenMatcher normalizedMatcher;

    // Words split before each run of the metaspace marker, for speed: exact
    // because no merge can join across such a point except after the
    // characters listed here (found in the vocabulary at load).
    bool splitAtMarkers = false;
    std::vector<std::string> joinsMarker;

    std::vector<NormalizerStep> normalizers;
    std::vector<PreTokenizerStep> preTokenizers;
    bool byteLevelInput = false;  // the model reads raw bytes as byte-level characters

    std::vector<TokenId> prefixIds;  // added by the post-processor
    std::vector<TokenId> suffixIds;

    std::vector<DecoderStep> decoders;
    enum class FastDecode { none, byteLevel, pieces };
    FastDecode fastDecode = FastDecode::none;
    std::vector<TokenPiece> pieces;
    std::size_t stripLeadingSpaces = 0;  // from a trailing Strip step

    std::optional<std::string> bos, eos, unk;
    nlohmann::json templateTokens = nlohmann::json::object();  // *_token strings for templates
    std::optional<std::string> chatTemplateSource;
    std::optional<ChatTemplate> chatTemplate;
    std::optional<ChatTemplateError> chatTemplateProblem;

    // Pipeline pieces, in Tokenizer.cpp.
    std::string normalize(std::string_view text) const;
    void encodeText(std::string_view text, bool atStart, std::vector<TokenId>& out) const;
    void tokenizeWord(std::string_view word, std::vector<TokenId>& out) const;
    void preTokenize(std::size_t step, std::string_view piece, bool atStart, std::vector<TokenId>& out) const;
    std::string decodeGeneric(std::span<const TokenId> ids, bool skipSpecial) const;
    std::string decodeFast(std::span<const TokenId> ids, bool skipSpecial) const;
};

}  // namespace murvel
