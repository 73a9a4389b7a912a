/*
 * Checks the rules for text that ends up in hub addresses and cache folders: which repository ids
 * parse, how URL parts are escaped, and which relative paths are accepted. The tests work on plain
 * strings, with no network, files or shared state.
 */
#include "ModelRuntime/RepositoryID.hpp"

#include <gtest/gtest.h>

namespace murvel {

TEST(RepositoryID, AcceptsOnlyNamespaceSlashName) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"mlx-community/Qwen2.5-0.5B-Instruct-4bit", true},
        {"a/b", true},
        {"a_b.c/d-e_f.g", true},
        {"", false},
        {"noslash", false},
        {"/name", false},
        {"ns/", false},
        {"ns/name/extra", false},
        {"../name", false},
        {"ns/..", false},
        {"./name", false},
        {"ns/na me", false},
        {"ns/na%2Fme", false},
        {"ns/name?x=1", false},
        {"ns\\x/name", false},
        {"ns/n\xc3\xa9", false},
    };
    // The streamed text names the failing case, since every row runs through the same line.
    for (const auto& c : cases) {
        EXPECT_EQ(RepositoryID::parse(c.text).has_value(), c.valid) << c.text;
    }
    auto id = RepositoryID::parse("mlx-community/Qwen2.5-0.5B");
    ASSERT_TRUE(id);
    // The slash turns into "--" here, while text() gives the id back unchanged.
    EXPECT_EQ(id->cacheFolderName(), "models--mlx-community--Qwen2.5-0.5B");
    EXPECT_EQ(id->text(), "mlx-community/Qwen2.5-0.5B");
}

TEST(URLEscaping, EscapesReservedBytes) {
    EXPECT_EQ(URLEscaping::component("refs/pr/1"), "refs%2Fpr%2F1");
    EXPECT_EQ(URLEscaping::component("a b?#&"), "a%20b%3F%23%26");
    // path() keeps '/' as a separator, whereas component() turns it into %2F.
    EXPECT_EQ(URLEscaping::path("sub dir/model.safetensors"), "sub%20dir/model.safetensors");
    EXPECT_EQ(URLEscaping::component("Qwen2.5-0.5B_x~"), "Qwen2.5-0.5B_x~");
}

TEST(SafeRelativePath, RefusesEscapes) {
    EXPECT_TRUE(isSafeRelativePath("config.json"));
    EXPECT_TRUE(isSafeRelativePath("sub/model.safetensors"));
    // The check is about form, not only where the path ends up: "a/./b" stays inside the folder
    // and is still refused.
    for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "a/./b", "a\\b", "a/"}) {
        EXPECT_FALSE(isSafeRelativePath(bad)) << bad;
    }
}

}  // namespace murvel
