#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace murvel {

// A forward-only reader over JSON text for the two large sections of
// tokenizer.json (the vocabulary and the merges), which a DOM parser would
// spend most of the load time on. Every error throws TokenizerError
// (malformedFile) naming the file, the field being read and the byte offset,
// never the text there.
class JsonScanner {
public:
    // `base` is the offset of `text` in the file, for the messages.
    JsonScanner(std::string_view text, std::string_view fileName, std::size_t base = 0)
        : text_(text), fileName_(fileName), base_(base) {}

    void setField(std::string field) { field_ = std::move(field); }

    void skipWhitespace();
    bool atEnd();
    char peek();  // next non-blank character (0 at the end)
    void expect(char c);
    bool consumeIf(char c);
    void readString(std::string& out);  // the next value must be a string
    long long readInteger();
    // Skips one value of any kind and returns its text.
    std::string_view skipValue();
    std::size_t offset() const { return pos_; }
    std::size_t remaining() const { return text_.size() - pos_; }

    [[noreturn]] void fail(std::string_view what) const { failAt(pos_, what); }
    // The same for a position already passed (an offset() taken earlier).
    [[noreturn]] void failAt(std::size_t position, std::string_view what) const;

private:
    void skipString();
    std::string_view text_;
    std::string_view fileName_;
    std::size_t base_ = 0;
    std::string field_;
    std::size_t pos_ = 0;
};

}  // namespace murvel
