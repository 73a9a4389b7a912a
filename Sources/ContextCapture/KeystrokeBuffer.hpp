#pragma once

// The characters typed since the buffer was last reset, for fields whose
// text cannot be read. Counts user-perceived characters.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace murvel {

class KeystrokeBuffer {
public:
    static constexpr std::size_t defaultMaxLength = 2048;

    explicit KeystrokeBuffer(std::size_t maxLength = defaultMaxLength);

    // Adds every character, then drops the oldest beyond maxLength.
    void append(std::string_view text);
    void deleteBackward();
    void reset();
    std::string text() const;

    std::size_t count() const { return chars_.size(); }
    std::size_t maxLength() const { return maxLength_; }

private:
    void trim();

    std::size_t maxLength_;
    std::deque<std::string> chars_;  // the oldest leave from the front
};

}  // namespace murvel
