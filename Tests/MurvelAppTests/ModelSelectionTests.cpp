/*
 * Checks which model is picked from an environment value, a saved id and a default, in that order
 * of precedence. A candidate that does not qualify passes the choice on to the next one instead of
 * failing.
 */
#include <gtest/gtest.h>

#include "MurvelApp/Shell/ModelSelection.hpp"
#include "MurvelCore/ModelCatalog.hpp"

namespace murvel {
namespace {

// Unsigned 64-bit, because 4 * kGiB is 4294967296, one more than 32 bits can hold.
constexpr std::uint64_t kGiB = 1ull << 30;

TEST(ModelSelectionTest, EnvironmentThenSavedThenDefault) {
    const auto& halfB = ModelCatalog::halfB();
    // Must use the same 4 GiB figure as the chosenModel calls below, or the two defaults could
    // differ.
    const auto& fallback = ModelCatalog::defaultChoice(4 * kGiB);
    struct Case {
        const char* env;
        std::optional<std::string> saved;
        std::string id;
    };
    const Case cases[] = {
        {nullptr, std::nullopt, fallback.id},
        {"", halfB.id, halfB.id},  // set but empty: not pinned
        {"local/tiny-qwen2-4bit", halfB.id, "local/tiny-qwen2-4bit"},
        {nullptr, std::string("gone/model"), fallback.id},  // saved but no longer catalogued
        // Not repository ids: never a path, so they fall through.
        {"../../etc", halfB.id, halfB.id},
        {"a/../b", std::nullopt, fallback.id},
        {"/abs/path", std::nullopt, fallback.id},
        {"one", std::nullopt, fallback.id},
        {"a/b/c", std::nullopt, fallback.id},
        {nullptr, std::string("../x"), fallback.id},
    };
    for (const auto& c : cases) {
        // Streaming a null char pointer is undefined, hence the substitute text for an unset
        // variable.
        EXPECT_EQ(ModelSelection::chosenModel(c.env, c.saved, 4 * kGiB).id, c.id) << (c.env ? c.env : "(unset)");
    }
}

TEST(ModelSelectionTest, UncataloguedPinUsesTheIdAsName) {
    const auto choice = ModelSelection::chosenModel("someone/some-model", std::nullopt, 4 * kGiB);
    EXPECT_EQ(choice.displayName, "someone/some-model");
    EXPECT_EQ(choice.approxDownloadMB, 0);
    // Pinning a catalogued id gives the full catalogue entry, not a bare one named after its id.
    const auto known = ModelSelection::chosenModel(ModelCatalog::halfB().id.c_str(), std::nullopt, 4 * kGiB);
    EXPECT_EQ(known, ModelCatalog::halfB());
}

}  // namespace
}  // namespace murvel
