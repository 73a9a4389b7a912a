#pragma once

#include <filesystem>

namespace murvel {

// Puts the tokenizer files of `source` next to a generated model whose embedding has `vocabulary`
// rows. A byte-level BPE tokenizer with fewer entries is grown to exactly that size first (new
// tokens join two existing ones, each with its merge; the added tokens move to the last ids), so
// that every id the model can emit decodes to text. Without this, a large random model borrowing
// a small tokenizer produced ids that decode to nothing.
// Throws ModelFormatError when a file cannot be read, grown or written.
void writeTokenizerFiles(const std::filesystem::path& source, const std::filesystem::path& folder, int vocabulary);

}  // namespace murvel
