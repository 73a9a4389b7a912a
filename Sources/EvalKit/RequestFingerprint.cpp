/*
 * Turns a generation request into one unambiguous-by-kind text, hashes that text into the
 * request's key, and separately measures how much prompt it carries. Each function switches on the
 * request's kind and dereferences just the accessor belonging to that kind. The canonical text
 * feeds the hash directly, so changing a kind word, the separator or the field order changes the
 * keys and recordings made earlier no longer match.
 */
#include "EvalKit/RequestFingerprint.hpp"

#include "MurvelBase/Sha256.hpp"
#include "MurvelBase/Unicode.hpp"

namespace murvel::RequestFingerprint {
namespace {
constexpr char separator = '\x1f';
}

std::string canonicalForm(const GenerationRequest& request) {
    std::string out;
    switch (request.kind()) {
        case GenerationRequest::Kind::prompt:
            out = "prompt";
            out += separator;
            out += *request.promptText();
            break;
        case GenerationRequest::Kind::parts: {
            const auto& parts = *request.promptParts();
            out = "parts";
            // An empty field still gets its separator, so system "ab" with an empty user differs
            // from an empty system with user "ab".
            for (const std::string* field : {&parts.system, &parts.user, &parts.prefix}) {
                out += separator;
                out += *field;
            }
            break;
        }
        case GenerationRequest::Kind::assembled: {
            const auto& assembled = *request.assembledPrompt();
            out = "assembled";
            out += separator;
            out += assembled.text;
            out += separator;
            out += assembled.continuedText;
            break;
        }
    }
    return out;
}

std::string fingerprint(const GenerationRequest& request) {
    return sha256Hex(canonicalForm(request));
}

std::size_t promptChars(const GenerationRequest& request) {
    switch (request.kind()) {
        case GenerationRequest::Kind::prompt:
            return Unicode::characterCount(*request.promptText());
        case GenerationRequest::Kind::parts: {
            const auto& parts = *request.promptParts();
            // Each field is counted on its own and the counts are added; the kind word and
            // separators of the canonical form do not count.
            return Unicode::characterCount(parts.system) + Unicode::characterCount(parts.user) +
                   Unicode::characterCount(parts.prefix);
        }
        case GenerationRequest::Kind::assembled:
            return Unicode::characterCount(request.assembledPrompt()->text);
    }
    return 0;
}

}  // namespace murvel::RequestFingerprint
