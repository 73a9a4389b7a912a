#pragma once

#include <string>
#include <variant>

namespace murvel {

// The first-run window's view of the model runtime: what it says while the model is set up.
class ModelSetupState {
public:
    struct Downloading {
        double fraction = 0;
        bool operator==(const Downloading&) const = default;
    };
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    struct Preparing {
        bool operator==(const Preparing&) const = default;
    };
    struct Ready {
        // The shipped test model, pinned by the user: too small to be confident, so it
        // rarely shows a ghost, and the window says so instead of promising one.
        bool testModel = false;
        bool operator==(const Ready&) const = default;
    };

    static ModelSetupState downloading(double fraction) { return ModelSetupState(Downloading{fraction}); }
    static ModelSetupState failed(std::string message) { return ModelSetupState(Failed{std::move(message)}); }
    static ModelSetupState preparing() { return ModelSetupState(Preparing{}); }
    static ModelSetupState ready(bool testModel = false) { return ModelSetupState(Ready{testModel}); }

    const std::variant<Downloading, Failed, Preparing, Ready>& value() const { return value_; }

    std::string title() const;
    std::string detail() const;
    bool isComplete() const { return std::holds_alternative<Ready>(value_); }

    bool operator==(const ModelSetupState&) const = default;

private:
    explicit ModelSetupState(std::variant<Downloading, Failed, Preparing, Ready> value) : value_(std::move(value)) {}
    std::variant<Downloading, Failed, Preparing, Ready> value_;
};

}  // namespace murvel
