#pragma once

// A failure that reaches the user: what() is a complete sentence fit to show.

#include <stdexcept>
#include <string>

namespace murvel {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

}  // namespace murvel
