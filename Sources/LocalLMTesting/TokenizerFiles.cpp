/*
 * Places a borrowed tokenizer next to a generated model, either by copying its files or by
 * enlarging a BPE vocabulary to the model's size. writeTokenizerFiles compares the ids the
 * tokenizer covers with the requested vocabulary and takes one of the two routes. Growing works on
 * the parsed JSON: growVocabulary fills the regular ids first, then grow gives the added tokens
 * the ids behind them and carries the new numbers over to tokenizer_config.json. The grown
 * tokenizer.json is written before the config is read, so a later failure leaves it in the folder.
 */
#include "LocalLMTesting/TokenizerFiles.hpp"

#include "LocalLM/Error.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

namespace murvel {
namespace {

namespace fs = std::filesystem;

nlohmann::json readJson(const fs::path& path) {
    std::ifstream in(path);
    if (!in) throw ModelFormatError("cannot read " + path.string());
    try {
        return nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception&) {
        throw ModelFormatError(path.string() + " is not valid JSON");
    }
}

void writeJson(const fs::path& path, const nlohmann::json& json) {
    std::ofstream out(path);
    out << json.dump(2) << "\n";
    if (!out) throw ModelFormatError("cannot write " + path.string());
}

// The number of ids the tokenizer covers: its vocabulary and its added tokens.
std::size_t coveredIds(const nlohmann::json& tokenizer) {
    std::size_t size = tokenizer.at("model").at("vocab").size();
    for (const auto& token : tokenizer.value("added_tokens", nlohmann::json::array())) {
        // An added token's id may lie inside the vocabulary or beyond it, so the highest id plus
        // one counts: 1000 vocabulary entries with added ids 1000 to 1002 give 1003.
        size = std::max(size, token.at("id").get<std::size_t>() + 1);
    }
    return size;
}

// New tokens pair a token that starts a word with one that continues it, walking the pairs
// diagonally so that the new tokens spread over many first halves.
void growVocabulary(nlohmann::json& model, std::size_t regularTokens) {
    nlohmann::json& vocab = model.at("vocab");
    nlohmann::json& merges = model.at("merges");
    // One slot per entry turns the token-to-id map around. With as many slots as tokens, an id
    // past the end or a slot still empty afterwards reveals a gap or a duplicate id.
    std::vector<std::string> byId(vocab.size());
    for (const auto& [token, id] : vocab.items()) {
        const auto i = id.get<std::size_t>();
        if (i >= byId.size()) throw ModelFormatError("tokenizer ids are not contiguous");
        byId[i] = token;
    }
    std::vector<std::string> starts;
    std::vector<std::string> continuations;
    for (const std::string& token : byId) {
        if (token.empty()) throw ModelFormatError("tokenizer ids are not contiguous");
        // U+0120 (the byte-level space) opens a word.
        (token.starts_with("\xC4\xA0") ? starts : continuations).push_back(token);
    }
    if (starts.empty() || continuations.empty()) throw ModelFormatError("the tokenizer has no words to grow from");
    // Different pairs can join to the same string, and a joined string may already be a token; the
    // set lets each string take one id.
    std::unordered_set<std::string> known(byId.begin(), byId.end());
    // Merges are stored either as two-element arrays or as strings with a space between the
    // halves. The first entry decides which form the new ones take; an empty list gets strings.
    const bool pairMerges = !merges.empty() && merges.front().is_array();
    std::size_t next = byId.size();
    // Each diagonal pairs every start with one continuation, and the next one shifts the partner
    // by one. Three starts and two continuations pair as 0-0, 1-1, 2-0, then 0-1, 1-0, 2-1. After
    // as many diagonals as there are continuations the pairs would repeat, so growth fails there.
    for (std::size_t diagonal = 0; next < regularTokens; ++diagonal) {
        if (diagonal == continuations.size()) throw ModelFormatError("the tokenizer is too small to grow this far");
        for (std::size_t i = 0; i < starts.size() && next < regularTokens; ++i) {
            const std::string& left = starts[i];
            const std::string& right = continuations[(i + diagonal) % continuations.size()];
            std::string joined = left + right;
            if (!known.insert(joined).second) continue;
            vocab[joined] = next++;
            if (pairMerges)
                merges.push_back(nlohmann::json::array({left, right}));
            else
                merges.push_back(left + " " + right);
        }
    }
}

void grow(const fs::path& source, const fs::path& folder, std::size_t vocabulary) {
    nlohmann::json tokenizer = readJson(source / "tokenizer.json");
    nlohmann::json& model = tokenizer.at("model");
    if (model.value("type", "") != "BPE" || !model.contains("merges"))
        throw ModelFormatError("only a BPE tokenizer can be grown to " + std::to_string(vocabulary) + " entries");
    // Indexing creates a null entry when the key is absent, which the next line turns into an
    // empty list. The json object is a std::map, so the insertion leaves the model reference
    // valid.
    nlohmann::json& added = tokenizer["added_tokens"];
    if (!added.is_array()) added = nlohmann::json::array();
    // Besides leaving room for regular tokens, this keeps the unsigned subtraction below from
    // wrapping.
    if (added.size() >= vocabulary) throw ModelFormatError("the tokenizer's added tokens fill the vocabulary");
    const std::size_t regularTokens = vocabulary - added.size();
    growVocabulary(model, regularTokens);

    // The added tokens take the last ids, in their order; the config's table follows them.
    std::vector<std::pair<std::string, std::size_t>> moved;
    // With 4096 rows and three added tokens, the regular ids end at 4092 and the added ones become
    // 4093 to 4095.
    std::size_t id = regularTokens;
    for (auto& token : added) {
        moved.emplace_back(std::to_string(token.at("id").get<std::size_t>()), id);
        token["id"] = id++;
    }
    writeJson(folder / "tokenizer.json", tokenizer);

    const fs::path configPath = source / "tokenizer_config.json";
    if (fs::exists(configPath)) {
        nlohmann::json config = readJson(configPath);
        if (auto table = config.find("added_tokens_decoder"); table != config.end() && table->is_object()) {
            // Renumbering goes into a fresh object because a new id can equal another token's old
            // id. Table entries whose id is not among the added tokens are dropped.
            nlohmann::json renumbered = nlohmann::json::object();
            for (const auto& [from, to] : moved) {
                if (table->contains(from)) renumbered[std::to_string(to)] = (*table)[from];
            }
            *table = std::move(renumbered);
        }
        writeJson(folder / "tokenizer_config.json", config);
    }
    // The slow-tokenizer files would disagree with the grown vocabulary: they are left out.
    for (const char* name : {"special_tokens_map.json", "chat_template.jinja"}) {
        std::error_code ec;
        if (fs::exists(source / name, ec))
            fs::copy_file(source / name, folder / name, fs::copy_options::overwrite_existing, ec);
        if (ec) throw ModelFormatError("cannot copy " + (source / name).string() + ": " + ec.message());
    }
}

}  // namespace

void writeTokenizerFiles(const fs::path& source, const fs::path& folder, int vocabulary) {
    const fs::path tokenizerPath = source / "tokenizer.json";
    // Growing is skipped for a non-positive vocabulary, a missing tokenizer.json or a tokenizer
    // that already covers enough ids; the files are then copied unchanged.
    if (vocabulary > 0 && fs::exists(tokenizerPath) &&
        coveredIds(readJson(tokenizerPath)) < static_cast<std::size_t>(vocabulary)) {
        try {
            grow(source, folder, static_cast<std::size_t>(vocabulary));
        } catch (const nlohmann::json::exception&) {
            throw ModelFormatError(tokenizerPath.string() + " does not have the layout of a BPE tokenizer");
        }
        return;
    }
    for (const char* name : {"tokenizer.json", "tokenizer_config.json", "vocab.json", "merges.txt",
                             "special_tokens_map.json", "added_tokens.json", "chat_template.jinja"}) {
        std::error_code ec;
        const fs::path from = source / name;
        // An absent file leaves ec clear, so it is skipped without an error.
        if (fs::exists(from, ec)) fs::copy_file(from, folder / name, fs::copy_options::overwrite_existing, ec);
        if (ec) throw ModelFormatError("cannot copy " + from.string() + ": " + ec.message());
    }
}

}  // namespace murvel
