#pragma once

#include "Tokenizers/Tokenizer.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace murvel::test {

// Reads a whole file; fails the test (throws) when it is missing.
std::string readText(const std::filesystem::path& path);
nlohmann::json readJson(const std::filesystem::path& path);

// Folder of the npm-installed reference tokenizers (scripts/tokenizer-reference).
// Throws with a message naming the set-up command when they are missing, so
// that the reference comparisons never pass by being skipped.
std::filesystem::path referenceModelFolder(const std::string& family);

std::filesystem::path fixture(const std::string& relative);

// Loads a reference tokenizer once per process.
const Tokenizer& referenceTokenizer(const std::string& family);

}  // namespace murvel::test
