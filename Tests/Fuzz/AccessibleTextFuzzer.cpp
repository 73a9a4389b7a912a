// A focused field as an application's accessibility tree reports it: any
// text, counts and offsets that need not agree, any extents and attributes.

#include "ContextCapture/ClipboardContext.hpp"
#include "ContextCapture/ContextCapture.hpp"
#include "Fuzz/FuzzSupport.hpp"
#include "InputMethod/AccessibleFieldReader.hpp"
#include "InputMethod/AccessibleTree.hpp"

#include <fuzzer/FuzzedDataProvider.h>

namespace {

using namespace murvel;
using namespace murvel::InputMethod;

// One flag separates an absent value from a present one, and a present string may still be empty,
// so readers meet both cases.
std::optional<std::string> maybeString(FuzzedDataProvider& input, std::size_t length) {
    if (!input.ConsumeBool()) return std::nullopt;
    return input.ConsumeRandomLengthString(length);
}

// The doubles span the whole finite range, so widths and heights can be negative or huge, though
// not NaN or infinite. Braces evaluate left to right, which fixes the order in which the bytes are
// used.
std::optional<Rect> maybeRect(FuzzedDataProvider& input) {
    if (!input.ConsumeBool()) return std::nullopt;
    return Rect{input.ConsumeFloatingPoint<double>(), input.ConsumeFloatingPoint<double>(),
                input.ConsumeFloatingPoint<double>(), input.ConsumeFloatingPoint<double>()};
}

// Half of the draws stay between -2 and 64, close to the ends of a short text where off-by-one
// errors show. The rest can be any int, including values near overflow.
int anyOffset(FuzzedDataProvider& input) {
    return input.ConsumeBool() ? input.ConsumeIntegralInRange<int>(-2, 64) : input.ConsumeIntegral<int>();
}

// Scalars [start, end) of the text, as a faithful application answers.
std::string scalarSlice(const std::string& text, int start, int end) {
    // Walks the text by lead bytes and copies the scalars whose index falls in the range. For
    // "aé", 3 bytes, the range 1 to 2 returns the 2 bytes of "é". A negative start acts like 0, an
    // end past the text stops at its end, and an empty or reversed range gives an empty string.
    std::string out;
    int index = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // Other bytes, stray continuation bytes included, count as one scalar each, so malformed
        // text still advances.
        if (lead >= 0xF0) length = 4;
        else if (lead >= 0xE0) length = 3;
        else if (lead >= 0xC0) length = 2;
        // A sequence cut off by the end of the text is shortened to the bytes that are left, which
        // keeps `i` from passing text.size().
        length = std::min(length, text.size() - i);
        if (index >= start && index < end) out.append(text, i, length);
        i += length;
        ++index;
    }
    return out;
}

// An accessible node without parent, children or labels. Its answers are drawn once in the
// constructor, so repeated queries agree with themselves, yet the answers may contradict one
// another: a caret beyond the count, or a count without text.
class FuzzedAccessible final : public Accessible {
public:
    // The order of the draws decides how the bytes of an input are read. Moving, adding or
    // removing one gives saved inputs a different meaning.
    explicit FuzzedAccessible(FuzzedDataProvider& input) {
        static const char* const roles[] = {"text", "password text", "entry", "terminal", "document text"};
        // Half of the inputs use a fixed role name, since random bytes would hardly ever spell
        // one; the others use arbitrary text or no role.
        role_ = input.ConsumeBool() ? std::optional<std::string>(roles[input.ConsumeIntegralInRange<int>(0, 4)])
                                    : maybeString(input, 20);
        name_ = maybeString(input, 40);
        description_ = maybeString(input, 40);
        states_ = input.ConsumeIntegral<std::uint8_t>();
        for (int i = input.ConsumeIntegralInRange<int>(0, 3); i > 0; --i) {
            // The right side of an assignment is evaluated first, so the value is drawn before the
            // key. Equal keys overwrite each other, which can leave fewer entries than draws.
            attributes_[input.ConsumeRandomLengthString(16)] = input.ConsumeRandomLengthString(16);
        }
        application_ = maybeString(input, 20);
        if (input.ConsumeBool()) pid_ = input.ConsumeIntegral<std::int64_t>();
        extents_ = maybeRect(input);
        characterExtents_ = maybeRect(input);
        hasText_ = input.ConsumeBool();
        faithful_ = input.ConsumeBool();
        if (input.ConsumeBool()) count_ = anyOffset(input);
        if (input.ConsumeBool()) caret_ = anyOffset(input);
        // The two ends are independent, so the selection may be reversed, negative or outside the
        // text.
        if (input.ConsumeBool()) selection_ = std::pair{anyOffset(input), anyOffset(input)};
        for (int i = input.ConsumeIntegralInRange<int>(0, 3); i > 0; --i) {
            static const char* const keys[] = {"family-name", "size", "fg-color", "weight", "style"};
            textAttributes_[keys[input.ConsumeIntegralInRange<int>(0, 4)]] = input.ConsumeRandomLengthString(24);
        }
        document_ = maybeString(input, 40);
        // Takes what is left of the input, so it has to be the last draw; one placed after it
        // would find no data.
        text_ = input.ConsumeRemainingBytesAsString();
        if (!count_ && faithful_) count_ = static_cast<int>(scalarSlice(text_, 0, INT32_MAX).size());
    }

    std::optional<std::string> roleName() override { return role_; }
    std::optional<std::string> name() override { return name_; }
    std::optional<std::string> description() override { return description_; }
    // Each state is one bit of an 8-bit mask, so states combine freely, even where they contradict
    // each other.
    bool hasState(AccessibleState state) override { return states_ & (1u << static_cast<int>(state)); }
    std::map<std::string, std::string> attributes() override { return attributes_; }
    std::shared_ptr<Accessible> parent() override { return nullptr; }
    int childCount() override { return 0; }
    std::shared_ptr<Accessible> child(int) override { return nullptr; }
    std::vector<std::shared_ptr<Accessible>> labelledBy() override { return {}; }
    std::optional<std::string> applicationName() override { return application_; }
    std::optional<std::int64_t> processID() override { return pid_; }
    std::optional<Rect> extents() override { return extents_; }
    bool hasText() override { return hasText_; }
    std::optional<int> characterCount() override { return count_; }
    std::optional<std::string> text(int start, int end) override {
        if (!hasText_) return std::nullopt;
        // An unfaithful node ignores the range and returns its whole text, so the caller may get
        // more than it asked for, or invalid UTF-8.
        return faithful_ ? scalarSlice(text_, start, end) : text_;
    }
    std::optional<int> caretOffset() override { return caret_; }
    std::optional<std::pair<int, int>> selection() override { return selection_; }
    std::optional<Rect> characterExtents(int) override { return characterExtents_; }
    std::map<std::string, std::string> textAttributes(int) override { return textAttributes_; }
    std::optional<std::string> documentAttribute(std::string_view) override { return document_; }
    // Writes are refused, which keeps the field unchanged during a run.
    bool setCaretOffset(int) override { return false; }
    bool isEditableText() override { return false; }
    bool insertText(int, std::string_view) override { return false; }

private:
    std::optional<std::string> role_, name_, description_, application_, document_;
    std::uint8_t states_ = 0;
    std::map<std::string, std::string> attributes_, textAttributes_;
    std::optional<std::int64_t> pid_;
    std::optional<Rect> extents_, characterExtents_;
    bool hasText_ = false, faithful_ = false;
    // Unset differs from 0: it stands for an application that gives no answer.
    std::optional<int> count_, caret_;
    std::optional<std::pair<int, int>> selection_;
    std::string text_;
};

// A desktop whose focused element and root are the same node, so a search from either one ends at
// the field.
class OneFieldDesktop final : public AccessibleDesktop {
public:
    explicit OneFieldDesktop(std::shared_ptr<Accessible> field) : field_(std::move(field)) {}
    std::shared_ptr<Accessible> focused() override { return field_; }
    std::shared_ptr<Accessible> root() override { return field_; }

private:
    std::shared_ptr<Accessible> field_;
};

}  // namespace

// Builds field, reader and capture anew for each input, so no run depends on an earlier one.
// Results are thrown away, because a failure shows as a crash or a sanitizer report and not as a
// wrong value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    auto desktop = std::make_shared<OneFieldDesktop>(std::make_shared<FuzzedAccessible>(input));
    auto reader = std::make_shared<AccessibleFieldReader>(desktop);
    ClipboardContext clipboard(std::make_shared<EmptyPasteboard>());
    ContextCapture capture(reader, AppPolicyStore(), clipboard);
    (void)capture.capture();
    (void)capture.caretBounds();
    // The reader is also called directly, so these methods run on the field whatever capture() did
    // with it. The two queries that need an index are skipped when the reader finds no caret.
    if (auto caret = reader->caretIndex()) {
        (void)reader->caretRect(*caret);
        (void)reader->textStyle(*caret);
    }
    (void)reader->selectedText();
    (void)reader->frame();
    return 0;
}
