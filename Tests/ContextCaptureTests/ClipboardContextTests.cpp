/*
 * Drives ClipboardContext with a pasteboard held in memory and checks both the snippet it returns
 * and how often it reads the text. The tests set the fake's text, types, access state and change
 * count, then call snapshot or primeAccess. An answer is cached for a change count, so a test that
 * wants a fresh read must raise the count or have the cache cleared.
 */
#include "ContextCapture/ClipboardContext.hpp"

#include <gtest/gtest.h>

namespace murvel {
namespace {

// The fields are set directly by the tests. Only plainText counts as a read; asking for the change
// count, state or types leaves `reads` alone.
class FakePasteboard final : public PasteboardReading {
public:
    std::int64_t count = 1;
    ClipboardAccessState state = ClipboardAccessState::unrestricted;
    std::vector<std::string> types = {"text/plain"};
    std::optional<std::string> text;
    int reads = 0;
    std::int64_t changeCount() override { return count; }
    ClipboardAccessState accessState() override { return state; }
    std::vector<std::string> typeIdentifiers() override { return types; }
    std::optional<std::string> plainText() override {
        ++reads;
        return text;
    }
};

struct ClipboardFixture : ::testing::Test {
    std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
    ClipboardContext clipboard{pasteboard};
};

TEST_F(ClipboardFixture, TrimsCapsAndDropsBlankCopies) {
    struct Case {
        std::optional<std::string> copied;
        std::optional<std::string> snippet;
    };
    const Case cases[] = {
        {"  word\n", "word"},
        {std::string(600, 'x'), std::string(500, 'x')},
        {"   \n\t", std::nullopt},
        {std::nullopt, std::nullopt},  // an image: no plain text
    };
    for (const auto& c : cases) {
        // Each row needs a new change count, or snapshot would repeat the answer cached for the
        // row before.
        ++pasteboard->count;
        pasteboard->text = c.copied;
        EXPECT_EQ(clipboard.snapshot(), c.snippet);
    }
}

TEST_F(ClipboardFixture, SensitiveCopiesGiveNothingAndThatIsCached) {
    pasteboard->types = {"text/plain", "org.nspasteboard.ConcealedType"};
    pasteboard->text = "hunter2";
    EXPECT_EQ(clipboard.snapshot(), std::nullopt);
    EXPECT_EQ(pasteboard->reads, 0);  // the text itself is never read
    pasteboard->types = {"text/plain"};
    EXPECT_EQ(clipboard.snapshot(), std::nullopt);  // same change count: the cached answer
    ++pasteboard->count;
    EXPECT_EQ(clipboard.snapshot(), "hunter2");
}

TEST_F(ClipboardFixture, ReadsOnlyWhenAccessAllowsItWithoutAsking) {
    pasteboard->text = "hello";
    pasteboard->state = ClipboardAccessState::ask;
    EXPECT_EQ(clipboard.snapshot(), std::nullopt);
    EXPECT_EQ(pasteboard->reads, 0);
    // Allowed later: read although the change count stayed.
    pasteboard->state = ClipboardAccessState::allowed;
    EXPECT_EQ(clipboard.snapshot(), "hello");
    EXPECT_EQ(pasteboard->reads, 1);
    EXPECT_EQ(clipboard.snapshot(), "hello");
    EXPECT_EQ(pasteboard->reads, 1);

    // Denied: nothing, and the older cache stays until primeAccess clears it.
    pasteboard->state = ClipboardAccessState::denied;
    // The state is checked before the cache: "hello" is still cached, yet a denied state hides it.
    EXPECT_EQ(clipboard.snapshot(), std::nullopt);
    pasteboard->state = ClipboardAccessState::allowed;
    EXPECT_EQ(clipboard.snapshot(), "hello");
    EXPECT_EQ(pasteboard->reads, 1);
    pasteboard->state = ClipboardAccessState::denied;
    // The denied primeAccess drops the cache, so the next allowed snapshot has to read again and
    // the count goes from 1 to 2.
    EXPECT_EQ(clipboard.primeAccess(), ClipboardAccessState::denied);
    pasteboard->state = ClipboardAccessState::allowed;
    EXPECT_EQ(clipboard.snapshot(), "hello");
    EXPECT_EQ(pasteboard->reads, 2);
}

TEST_F(ClipboardFixture, PrimeAccessReadsAndCaches) {
    pasteboard->text = "primed";
    pasteboard->state = ClipboardAccessState::notDetermined;
    // primeAccess reads at once, even in the undetermined state. The snapshot that follows is
    // served from that read, until clearCache forces a second one.
    EXPECT_EQ(clipboard.primeAccess(), ClipboardAccessState::notDetermined);
    EXPECT_EQ(pasteboard->reads, 1);
    EXPECT_EQ(clipboard.snapshot(), "primed");
    EXPECT_EQ(pasteboard->reads, 1);
    clipboard.clearCache();
    EXPECT_EQ(clipboard.snapshot(), "primed");
    EXPECT_EQ(pasteboard->reads, 2);
}

}  // namespace
}  // namespace murvel
