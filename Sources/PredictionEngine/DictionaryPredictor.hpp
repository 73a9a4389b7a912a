#pragma once

#include "MurvelCore/Predictor.hpp"

#include <map>
#include <string>
#include <vector>

namespace murvel {

// Completes the word being typed from a word list, or continues a phrase after a space. Needs
// no model, so it answers while the model is not ready and whenever the model has nothing.
class DictionaryPredictor final : public Predictor {
public:
    DictionaryPredictor(std::vector<std::string> words, std::map<std::string, std::string> phrases);

    static const std::vector<std::string>& defaultWords();
    static const std::map<std::string, std::string>& defaultPhrases();

    // Longest first; equal lengths keep the order they were given in.
    const std::vector<std::string>& words() const { return words_; }
    const std::map<std::string, std::string>& phrases() const { return phrases_; }

protected:
    std::optional<Suggestion> completeContext(const TextContext& context, const CancellationToken&) const override;

private:
    std::vector<std::string> words_;
    std::vector<std::size_t> wordLengths_;  // in characters, parallel to words_
    std::map<std::string, std::string> phrases_;
};

}  // namespace murvel
