#pragma once

// The parts of reading tokenizer.json into Tokenizer::Impl, shared by the
// files that read its sections: the field readers and error texts
// (LoadingFields.cpp), the model's vocabulary and merges
// (TokenizerModelLoading.cpp), the normalizer, pre-tokenizer, post-processor
// and decoder (TokenizerPipelineLoading.cpp). TokenizerLoading.cpp puts them
// together with the added tokens and tokenizer_config.json.

#include "Tokenizers/Detail/JsonScanner.hpp"
#include "Tokenizers/Detail/TokenizerImpl.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace murvel::tokenizerloading {

using json = nlohmann::json;

[[noreturn]] void malformed(const std::string& what);
[[noreturn]] void unsupported(const std::string& what);
// Messages name files, fields and byte offsets, never the file's text: a
// component type is shown only when it looks like one.
std::string shownType(const std::string& type);
json parseJson(std::string_view text, const std::string& fileName, std::size_t base = 0,
               const std::string& field = {});

// "path.key" and "path[i]", the field names of the messages.
std::string join(const std::string& path, const char* key);
std::string at(const std::string& path, std::size_t i);
std::string stringField(const json& obj, const char* key, const std::string& path, const std::string& fallback = {});
bool boolField(const json& obj, const char* key, const std::string& path, bool fallback);
std::size_t countField(const json& obj, const char* key, const std::string& path);
std::string typeOf(const json& component, const std::string& path);
const json& listField(const json& obj, const char* key, const std::string& path);

// Ids are dense in real vocabularies; one far beyond the number of tokens
// would only make the id table huge (an id of 50 million costs 1.8 GB).
std::size_t idLimit(std::size_t tokens);

// "model": its vocabulary and merges read straight from the text, its other
// fields (type, unk_token, …) left in `otherFields` and applied.
void readModel(JsonScanner& in, Tokenizer::Impl& impl, json& otherFields);

void addNormalizer(const json& n, std::vector<NormalizerStep>& out, const std::string& path);
void addPreTokenizer(const json& p, std::vector<PreTokenizerStep>& out, const std::string& path);
void addDecoder(const json& d, std::vector<DecoderStep>& out, const std::string& path);
void addPostProcessor(const json& p, Tokenizer::Impl& impl, const std::string& path);

}  // namespace murvel::tokenizerloading
