/*
 * Escapes text into a JSON string literal in one pass. ASCII bytes are escaped or copied one at a
 * time, while anything from 0x80 up is decoded and re-encoded as a whole scalar, so malformed
 * input does not reach the output.
 */
#include "MurvelBase/JsonString.hpp"

#include "MurvelBase/Unicode.hpp"

namespace murvel {

void appendJsonQuoted(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // The cast matters where char is signed: such bytes would be negative there. decodeScalar
        // moves i itself, which is why the increment below comes after this branch.
        if (static_cast<unsigned char>(c) >= 0x80) {
            Unicode::appendScalar(out, Unicode::decodeScalar(text, i));
            continue;
        }
        ++i;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out += "\\u00";
                    out.push_back(hex[(c >> 4) & 0xf]);
                    out.push_back(hex[c & 0xf]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

std::string jsonQuoted(std::string_view text) {
    std::string out;
    // Room for the text and two quotes; escapes can still make the string grow.
    out.reserve(text.size() + 2);
    appendJsonQuoted(out, text);
    return out;
}

}  // namespace murvel
