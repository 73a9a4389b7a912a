#include <gtest/gtest.h>

#include "ModelRuntime/ModelSelection.hpp"
#include "MurvelCore/ModelCatalog.hpp"

namespace murvel {
namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

TEST(ModelSelectionTest, EnvironmentThenSavedThenDefault) {
    const auto& halfB = ModelCatalog::halfB();
    const auto& fallback = ModelCatalog::defaultChoice(4 * kGiB);
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> saved;
        std::string id;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, fallback.id},
        {"", halfB.id, halfB.id},  // set but empty: not pinned
        {"local/tiny-qwen2-4bit", halfB.id, "local/tiny-qwen2-4bit"},
        {std::nullopt, std::string("gone/model"), fallback.id},  // saved but no longer catalogued
        // Not repository ids: never a path, so they fall through.
        {"../../etc", halfB.id, halfB.id},
        {"a/../b", std::nullopt, fallback.id},
        {"/abs/path", std::nullopt, fallback.id},
        {"one", std::nullopt, fallback.id},
        {"a/b/c", std::nullopt, fallback.id},
        {std::nullopt, std::string("../x"), fallback.id},
    };
    for (const auto& c : cases) {
        const auto pinned = ModelSelection::pinnedModel(c.env);
        EXPECT_EQ(ModelSelection::chosenModel(pinned, c.saved, 4 * kGiB).id, c.id) << c.env.value_or("(unset)");
    }
}

// What pins nothing though it was set is refused in one line that shows what was given.
TEST(ModelSelectionTest, AnIdThatPinsNothingIsRefusedInOneLine) {
    for (const std::optional<std::string>& pins : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                   std::optional<std::string>{"local/tiny-qwen2-4bit"},
                                                   std::optional<std::string>{"someone/uncatalogued"}}) {
        EXPECT_EQ(ModelSelection::pinRefusal(pins), std::nullopt) << pins.value_or("(unset)");
    }
    const struct {
        std::string given;
        std::string shown;
    } refused[] = {
        {"tiny-qwen2-4bit", "'tiny-qwen2-4bit'"},
        {"a/b/c", "'a/b/c'"},
        {"../../etc", "'../../etc'"},
        {"local/tiny\nqwen", "'local/tiny?qwen'"},
        {std::string(5000, 'x'), "'" + std::string(80, 'x') + "...'"},
    };
    for (const auto& c : refused) {
        const auto refusal = ModelSelection::pinRefusal(c.given);
        ASSERT_TRUE(refusal) << c.given;
        EXPECT_EQ(refusal->rfind("MURVEL_MODEL_ID " + c.shown + " is not a model id: it takes <namespace>/<name>", 0),
                  0u)
            << *refusal;
        EXPECT_EQ(refusal->find('\n'), std::string::npos) << *refusal;
        EXPECT_LT(refusal->size(), 300u);
    }
}

TEST(ModelSelectionTest, UncataloguedPinUsesTheIdAsName) {
    const auto choice = ModelSelection::chosenModel(RepositoryID::parse("someone/some-model"), std::nullopt, 4 * kGiB);
    EXPECT_EQ(choice.displayName, "someone/some-model");
    EXPECT_EQ(choice.approxDownloadMB, 0);
    const auto known = ModelSelection::chosenModel(RepositoryID::parse(ModelCatalog::halfB().id), std::nullopt, 4 * kGiB);
    EXPECT_EQ(known, ModelCatalog::halfB());
}

// The saved id is taken from the catalogue without a check of its own: that
// holds only while every catalogued id is a repository id.
TEST(ModelSelectionTest, EveryCataloguedIdIsARepositoryId) {
    for (const ModelChoice& choice : ModelCatalog::all()) EXPECT_TRUE(RepositoryID::parse(choice.id)) << choice.id;
}

}  // namespace
}  // namespace murvel
