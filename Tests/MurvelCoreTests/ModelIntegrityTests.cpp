/*
 * Checks two guards around a model download: whether the files on disk are complete and whether
 * there is room for them. The integrity check goes from the folder to config.json to the weight
 * files and returns the first problem it meets, or nothing; each weight file is measured against
 * the size its own header implies. The disk check compares free bytes with the need plus a fixed
 * headroom, and takes the probe as a function so that tests can choose its answer.
 */
#include "MurvelCore/DiskSpace.hpp"
#include "MurvelCore/ModelIntegrity.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace murvel {
namespace {

namespace fs = std::filesystem;
using ModelIntegrity::Problem;

// A safetensors file: 8-byte little-endian header length, the JSON header,
// then `dataBytes` bytes of tensor data.
void writeSafetensors(const fs::path& path, const std::string& header, std::uint64_t length, std::size_t dataBytes) {
    // The length is passed apart from the header so that a test can write a prefix that does not
    // match it.
    std::ofstream out(path, std::ios::binary);
    // Writes the lowest byte first whatever the host's byte order: a length of 300 (0x12C) becomes
    // 0x2C, 0x01 and six zero bytes.
    for (int i = 0; i < 8; ++i) out.put(static_cast<char>((length >> (8 * i)) & 0xFF));
    out << header << std::string(dataBytes, '\0');
}

// The consistent variant: the prefix states the true header length, so only the data size can be
// off.
void writeSafetensors(const fs::path& path, const std::string& header, std::size_t dataBytes) {
    writeSafetensors(path, header, header.size(), dataBytes);
}

// The end offset counts from the start of the tensor data, so a complete file has 8 + header
// length + end bytes. The metadata entry carries no offsets and must not disturb that sum.
std::string tensorHeader(std::int64_t end) {
    return nlohmann::json{{"__metadata__", {{"format", "mlx"}}},
                          {"w", {{"dtype", "U32"}, {"shape", {4}}, {"data_offsets", {0, end}}}}}
        .dump();
}

class ModelIntegrityTest : public ::testing::Test {
protected:
    void writeConfig() { std::ofstream(root_ / "config.json") << "{}"; }
    // Has to stay above root_, because members are initialised in the order of declaration and
    // root_ is taken from this folder's path.
    testing::TemporaryFolder folder_{"murvel-integrity"};
    fs::path root_ = folder_.path();
};

TEST_F(ModelIntegrityTest, FolderShape) {
    std::ofstream(root_ / "plain-file") << "x";
    EXPECT_EQ(ModelIntegrity::check(root_ / "plain-file"), Problem::missingDirectory());
    EXPECT_EQ(ModelIntegrity::check(root_ / "absent"), Problem::missingDirectory());
    EXPECT_EQ(ModelIntegrity::check(root_), Problem::missingConfig());
    // A config.json in a subfolder does not count; the check looks at the top level only.
    fs::create_directories(root_ / "sub");
    std::ofstream(root_ / "sub" / "config.json") << "{}";
    EXPECT_EQ(ModelIntegrity::check(root_), Problem::missingConfig());
    writeConfig();
    EXPECT_EQ(ModelIntegrity::check(root_), Problem::noWeights());
    // The file is complete, but the extension is compared with its letter case, so the folder
    // still has no weights.
    writeSafetensors(root_ / "model.SAFETENSORS", tensorHeader(16), 16);
    EXPECT_EQ(ModelIntegrity::check(root_), Problem::noWeights());
}

TEST_F(ModelIntegrityTest, SizesAgainstHeaders) {
    writeConfig();
    const std::string header = tensorHeader(16);
    writeSafetensors(root_ / "model.safetensors", header, 16);
    EXPECT_EQ(ModelIntegrity::expectedSize(root_ / "model.safetensors"), 8 + header.size() + 16);
    EXPECT_EQ(ModelIntegrity::check(root_), std::nullopt);

    // One byte short is enough to fail, and the problem carries the file name with the expected
    // and the actual size.
    writeSafetensors(root_ / "model.safetensors", header, 15);
    const auto expected = static_cast<std::int64_t>(8 + header.size() + 16);
    EXPECT_EQ(ModelIntegrity::check(root_), Problem::truncatedWeights("model.safetensors", expected, expected - 1));

    writeSafetensors(root_ / "model.safetensors", header, 40);  // longer than needed passes
    EXPECT_EQ(ModelIntegrity::check(root_), std::nullopt);
}

TEST_F(ModelIntegrityTest, FilesAreCheckedInNameOrder) {
    writeConfig();
    // Both files are bad, so the result shows which is looked at first. Directory iteration has no
    // fixed order, and without sorting the reported file could differ between runs.
    writeSafetensors(root_ / "b.safetensors", tensorHeader(16), 3);
    std::ofstream(root_ / "a.safetensors").close();  // empty
    EXPECT_EQ(ModelIntegrity::check(root_), Problem::unreadableWeights("a.safetensors"));
}

TEST_F(ModelIntegrityTest, DamagedHeadersAreUnreadable) {
    const fs::path file = root_ / "w.safetensors";
    const auto unreadable = [&] { return !ModelIntegrity::expectedSize(file).has_value(); };

    writeSafetensors(file, "{}", 0, 0);
    EXPECT_TRUE(unreadable()) << "zero header length";
    writeSafetensors(file, "{}", 100000000, 0);
    EXPECT_TRUE(unreadable()) << "absurd header length";
    // The prefix claims 50 bytes of header, but only 2 follow it.
    writeSafetensors(file, "{}", 50, 0);
    EXPECT_TRUE(unreadable()) << "header shorter than it claims";
    writeSafetensors(file, "not json", 10);
    EXPECT_TRUE(unreadable()) << "not JSON";
    writeSafetensors(file, "[1,2]", 10);
    EXPECT_TRUE(unreadable()) << "not an object";
    // Without one usable tensor offset there is no size to compare with, so the file counts as
    // unreadable and not as complete.
    writeSafetensors(file, R"({"__metadata__":{"data_offsets":[0,9]}})", 10);
    EXPECT_TRUE(unreadable()) << "metadata only";
    writeSafetensors(file, R"({"w":{"data_offsets":[0,4,8]}})", 10);
    EXPECT_TRUE(unreadable()) << "three offsets are ignored";
    // This is 2^64 - 1, which would turn into -1 if it were converted to a signed number
    // unchecked.
    writeSafetensors(file, R"({"w":{"data_offsets":[0,18446744073709551615]}})", 10);
    EXPECT_TRUE(unreadable()) << "offset beyond 64-bit signed";
    // 2^63 - 1 does fit in a signed 64-bit number, but adding the prefix and header no longer
    // does.
    writeSafetensors(file, R"({"w":{"data_offsets":[0,9223372036854775807]}})", 10);
    EXPECT_TRUE(unreadable()) << "8 + header + offset overflows";
    std::ofstream(file, std::ios::binary) << "abc";
    EXPECT_TRUE(unreadable()) << "shorter than the length prefix";

    // Entries without a usable pair of offsets are passed over, so "b" alone sets the data size of
    // 6.
    writeSafetensors(file, R"({"a":{"data_offsets":[0,4,8]},"b":{"data_offsets":[0,6]},"c":"x"})", 6);
    EXPECT_FALSE(unreadable());

    writeConfig();
    // An overflowing size must surface as unreadable, not as truncation with a meaningless
    // expected size.
    writeSafetensors(file, R"({"w":{"data_offsets":[0,9223372036854775807]}})", 10);
    EXPECT_EQ(ModelIntegrity::check(root_), Problem::unreadableWeights("w.safetensors"));
}

TEST_F(ModelIntegrityTest, SymbolicLinksAreMeasuredAtTheirTarget) {
    writeConfig();
    fs::create_directories(root_ / "blobs");
    // The target has no extension: the name is judged by the link and the size by the file behind
    // it.
    writeSafetensors(root_ / "blobs" / "abc123", tensorHeader(8), 8);
    fs::create_symlink(root_ / "blobs" / "abc123", root_ / "model.safetensors");
    EXPECT_EQ(ModelIntegrity::check(root_), std::nullopt);
    // A dangling link is reported under its own name. The "z" puts it after the good link, which
    // therefore has to pass first.
    fs::create_symlink(root_ / "blobs" / "gone", root_ / "z.safetensors");
    EXPECT_EQ(ModelIntegrity::check(root_), Problem::unreadableWeights("z.safetensors"));
}

TEST(ModelIntegrity, Messages) {
    EXPECT_EQ(Problem::truncatedWeights("model.safetensors", 2000, 1999).message(),
              "The model file \u201Cmodel.safetensors\u201D is incomplete (1999 of 2000 bytes) and needs to be "
              "downloaded again.");
    EXPECT_EQ(Problem::unreadableWeights("a.safetensors").message(),
              "The model file \u201C"
              "a.safetensors\u201D is damaged and needs to be downloaded again.");
    // These three problems share one text, as the user's remedy is the same for all of them.
    for (const Problem& p : {Problem::missingDirectory(), Problem::noWeights(), Problem::missingConfig()}) {
        EXPECT_EQ(p.message(), "The model files are incomplete and need to be downloaded again.");
    }
}

TEST(DiskSpace, ChecksNeedPlusHeadroom) {
    const auto freeBytes = [](std::int64_t bytes) {
        return [bytes](const fs::path&) -> std::optional<std::int64_t> { return bytes; };
    };
    // Free space equal to the headroom is just enough for a need of 0; one byte less is a
    // shortfall, and the message counts the headroom as needed.
    EXPECT_EQ(DiskSpace::check(0, "/x", freeBytes(DiskSpace::headroomBytes)), std::nullopt);
    const auto shortfall = DiskSpace::check(0, "/x", freeBytes(DiskSpace::headroomBytes - 1));
    ASSERT_TRUE(shortfall.has_value());
    EXPECT_EQ(shortfall->message(),
              "Not enough disk space for the language model: 1.0 GB needed, 1.0 GB free. Free some space and Murvel "
              "will retry.");
    // A GB in the text is 2^30 bytes: 1388314624 / 1073741824 is about 1.29, shown as 1.3.
    EXPECT_EQ((DiskSpace::Shortfall{1388314624, 536870912}.message()),
              "Not enough disk space for the language model: 1.3 GB needed, 0.5 GB free. Free some space and Murvel "
              "will retry.");
    // When the probe cannot answer, no shortfall is reported, so an unknown amount of space does
    // not block the download.
    EXPECT_EQ(DiskSpace::check(0, "/x", [](const fs::path&) { return std::optional<std::int64_t>(); }), std::nullopt);
    // Adding the headroom to INT64_MAX would overflow a signed integer, so the comparison must be
    // made without that sum.
    EXPECT_TRUE(DiskSpace::check(INT64_MAX, "/x", freeBytes(INT64_MAX - 1)).has_value());  // no overflow
}

TEST(DiskSpace, WalksUpToFourAncestors) {
    // Records each path the probe is asked about, which shows where the walk stops.
    std::vector<fs::path> asked;
    const auto onlyAt = [&](const fs::path& answering) {
        return [&asked, answering](const fs::path& path) -> std::optional<std::int64_t> {
            asked.push_back(path);
            return path == answering ? std::optional<std::int64_t>(42) : std::nullopt;
        };
    };
    // The path itself and four ancestors make five probes, the last at "/a". One level deeper, the
    // fifth probe is "/a/b" and the answer at "/a" is out of reach.
    EXPECT_EQ(DiskSpace::availableBytes("/a/b/c/d/e", onlyAt("/a")), 42);
    EXPECT_EQ(asked.size(), 5u);
    asked.clear();
    EXPECT_EQ(DiskSpace::availableBytes("/a/b/c/d/e/f", onlyAt("/a")), std::nullopt);
    EXPECT_EQ(asked.size(), 5u);
    asked.clear();
    EXPECT_EQ(DiskSpace::availableBytes("/a", onlyAt("/nowhere")), std::nullopt);
    EXPECT_EQ(asked.size(), 2u);  // "/a", then the root, whose parent is itself

    // The real probe answers for a folder that does not exist yet.
    EXPECT_TRUE(DiskSpace::availableBytes(fs::temp_directory_path() / "murvel-not-yet" / "hub").has_value());
}

}  // namespace
}  // namespace murvel
