/*
 * Holds the fixed list of models and picks a default by memory size. All accessors read one shared
 * constant object that is built on first use, so the references they return stay valid until the
 * program ends. The lookup by id returns a copy instead.
 */
#include "MurvelCore/ModelCatalog.hpp"

namespace murvel::ModelCatalog {

namespace {

// Members are initialised in declaration order, so the lists must stay below the entries they
// copy. A list element equals its named entry but has a different address: compare by value or id,
// not by pointer.
struct Entries {
    ModelChoice halfB{"mlx-community/Qwen2.5-0.5B-Instruct-4bit", "Qwen2.5 0.5B (4-bit)", 300, false};
    ModelChoice oneFiveB{"mlx-community/Qwen2.5-1.5B-Instruct-4bit", "Qwen2.5 1.5B (4-bit)", 1000, false};
    ModelChoice threeB{"mlx-community/Qwen2.5-3B-Instruct-4bit", "Qwen2.5 3B (4-bit)", 1800, false};
    ModelChoice sevenB{"mlx-community/Qwen2.5-7B-Instruct-4bit", "Qwen2.5 7B (4-bit)", 4300, false};
    ModelChoice gemma4E2BInstruct{"mlx-community/gemma-4-e2b-it-4bit", "Gemma 4 E2B Instruct (4-bit)", 3450, false};
    ModelChoice halfBBase{"mlx-community/Qwen2.5-0.5B-4bit", "Qwen2.5 0.5B base (4-bit)", 280, true};
    ModelChoice oneFiveBBase{"mlx-community/Qwen2.5-1.5B-4bit", "Qwen2.5 1.5B base (4-bit)", 900, true};
    ModelChoice threeBBase{"mlx-community/Qwen2.5-3B-4bit", "Qwen2.5 3B base (4-bit)", 1800, true};
    ModelChoice smolLM3Base{"mlx-community/SmolLM3-3B-Base-4bit", "SmolLM3 3B base (4-bit)", 1800, true};
    ModelChoice gemma4E2BBase{"mlx-community/gemma-4-e2b-4bit", "Gemma 4 E2B base (4-bit)", 3450, true};

    std::vector<ModelChoice> instruct{halfB, oneFiveB, threeB, sevenB, gemma4E2BInstruct};
    std::vector<ModelChoice> base{halfBBase, oneFiveBBase, threeBBase, smolLM3Base, gemma4E2BBase};
    std::vector<ModelChoice> all{halfB,     oneFiveB,     threeB,     sevenB,      gemma4E2BInstruct,
                                 halfBBase, oneFiveBBase, threeBBase, smolLM3Base, gemma4E2BBase};
};

// A function-local static is built once, even when several threads make the first call together.
const Entries& entries() {
    static const Entries catalogue;
    return catalogue;
}

constexpr double kGiB = 1073741824.0;

}  // namespace

const ModelChoice& halfB() {
    return entries().halfB;
}
const ModelChoice& oneFiveB() {
    return entries().oneFiveB;
}
const ModelChoice& threeB() {
    return entries().threeB;
}
const ModelChoice& sevenB() {
    return entries().sevenB;
}
const ModelChoice& gemma4E2BInstruct() {
    return entries().gemma4E2BInstruct;
}
const ModelChoice& halfBBase() {
    return entries().halfBBase;
}
const ModelChoice& oneFiveBBase() {
    return entries().oneFiveBBase;
}
const ModelChoice& threeBBase() {
    return entries().threeBBase;
}
const ModelChoice& smolLM3Base() {
    return entries().smolLM3Base;
}
const ModelChoice& gemma4E2BBase() {
    return entries().gemma4E2BBase;
}

const std::vector<ModelChoice>& instruct() {
    return entries().instruct;
}
const std::vector<ModelChoice>& base() {
    return entries().base;
}
const std::vector<ModelChoice>& all() {
    return entries().all;
}

// Scans the full list and gives no result for an id it does not hold, an empty one included.
std::optional<ModelChoice> choice(std::string_view id) {
    for (const ModelChoice& entry : all()) {
        if (entry.id == id) return entry;
    }
    return std::nullopt;
}

// The limits are exclusive: exactly 8 GiB gets the 1.5B model, and a machine that reports 15.5 GiB
// stays in that tier. The top tier is a base model, so callers cannot assume an instruct one.
const ModelChoice& defaultChoice(std::uint64_t physicalMemoryBytes) {
    const double gib = static_cast<double>(physicalMemoryBytes) / kGiB;
    if (gib < 8) return halfB();
    if (gib < 16) return oneFiveB();
    return gemma4E2BBase();
}

// Differs from defaultChoice at 16 GiB and above too, where it gives the Qwen2.5 3B base rather
// than Gemma.
const ModelChoice& defaultBaseChoice(std::uint64_t physicalMemoryBytes) {
    const double gib = static_cast<double>(physicalMemoryBytes) / kGiB;
    if (gib < 8) return halfBBase();
    if (gib < 16) return oneFiveBBase();
    return threeBBase();
}

}  // namespace murvel::ModelCatalog
