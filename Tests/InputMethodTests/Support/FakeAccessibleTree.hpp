/*
 * Answers accessibility queries from plain fields, so a test can stage a focused text field
 * without a running desktop. Nothing is cached: each query reads the fields as they are at that
 * moment, and a change made by a test shows at the next query. Text queries and edits share one
 * UTF-8 string but speak in scalar offsets, which one pair of helpers maps to bytes. The desktop
 * links three such objects into a tree and hands out its root and focused field.
 */
#pragma once

#include "InputMethod/AccessibleTree.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murvel::InputMethod {

// A hand-built tree: application → window → field, with what a test sets.
struct FakeObject final : Accessible {
    std::string role = "text";
    std::optional<std::string> nameValue, descriptionValue;
    std::map<std::string, std::string> objectAttributes, runAttributes, documentAttributes;
    std::optional<std::string> toolkit = "GTK";
    std::optional<std::string> version = "3.24.38";
    // `editable` feeds both hasState() and isEditableText(), so the two cannot disagree;
    // `textInterface` is separate, and turning it off leaves text() answering.
    bool focusedState = false, multiLine = false, editable = true, activeState = false, textInterface = true;
    std::optional<std::string> localizedRole;
    std::optional<std::vector<std::string>> interfaceNames;
    std::int64_t pid = 42;
    // Weak because the parent holds its children by shared_ptr: a strong link back would form a
    // cycle and neither would be freed. An unset or destroyed parent reads as null.
    std::weak_ptr<Accessible> parentObject;
    std::vector<std::shared_ptr<Accessible>> children, labels;
    std::string value;  // ASCII or any UTF-8; offsets count scalars
    int caret = 0;
    std::optional<std::pair<int, int>> selected;
    std::map<int, Rect> glyphs;
    std::optional<Rect> bounds;
    std::vector<std::pair<int, std::string>> inserted;
    // Raised by roleName() and hasState() only; other queries leave it alone.
    int calls = 0;

    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "né" is three bytes
    // but 2 scalars.
    int scalars(std::string_view s) const {
        int n = 0;
        for (unsigned char c : s) n += (c & 0xc0) != 0x80;
        return n;
    }
    // Gives scalars a up to, not including, b. In "héllo", slice(1, 3) notes byte 1 as the start,
    // passes over the second byte of é, and stops at byte 4 with "él".
    std::string slice(int a, int b) const {
        std::size_t i = 0, from = 0;
        for (int n = 0; i <= value.size(); ++i) {
            // The end of the string counts as a boundary too, so b may equal the scalar count.
            if (i == value.size() || (static_cast<unsigned char>(value[i]) & 0xc0) != 0x80) {
                if (n == a) from = i;
                if (n == b) return value.substr(from, i - from);
                ++n;
            }
        }
        return value.substr(from);
    }

    std::optional<std::string> roleName() override { return ++calls, role; }
    std::optional<std::string> localizedRoleName() override { return localizedRole; }
    std::optional<std::vector<std::string>> interfaces() override { return interfaceNames; }
    std::optional<std::string> name() override { return nameValue; }
    std::optional<std::string> description() override { return descriptionValue; }
    bool hasState(AccessibleState s) override {
        ++calls;
        return (s == AccessibleState::focused && focusedState) || (s == AccessibleState::multiLine && multiLine) ||
               (s == AccessibleState::active && activeState) || (s == AccessibleState::editable && editable);
    }
    std::map<std::string, std::string> attributes() override { return objectAttributes; }
    std::shared_ptr<Accessible> parent() override { return parentObject.lock(); }
    int childCount() override { return int(children.size()); }
    std::shared_ptr<Accessible> child(int i) override { return children.at(std::size_t(i)); }
    std::vector<std::shared_ptr<Accessible>> labelledBy() override { return labels; }
    std::string application = "gedit";
    std::optional<std::string> applicationName() override { return application; }
    std::optional<std::string> toolkitName() override { return toolkit; }
    std::optional<std::string> toolkitVersion() override { return version; }
    std::optional<std::int64_t> processID() override { return pid; }
    std::optional<Rect> extents() override { return bounds; }
    bool hasText() override { return textInterface; }
    std::optional<int> characterCount() override { return scalars(value); }
    bool nothingPastTheEnd = false;  // Gecko: a range past the text's end gives nothing
    // With "abc", text(1, 9) gives "bc", or an empty string once `nothingPastTheEnd` is set.
    std::optional<std::string> text(int a, int b) override {
        if (nothingPastTheEnd && b > scalars(value)) return std::string();
        return slice(a, b);
    }
    std::optional<int> caretOffset() override { return caret; }
    std::optional<std::pair<int, int>> selection() override { return selected; }
    std::optional<Rect> characterExtents(int offset) override {
        auto it = glyphs.find(offset);
        if (it == glyphs.end()) return std::nullopt;
        return it->second;
    }
    std::map<std::string, std::string> textAttributes(int) override { return runAttributes; }
    std::optional<std::string> documentAttribute(std::string_view key) override {
        auto it = documentAttributes.find(std::string(key));
        if (it == documentAttributes.end()) return std::nullopt;
        return it->second;
    }
    bool setCaretOffset(int offset) override { return caret = offset, true; }
    bool isEditableText() override { return editable; }
    // Offsets count scalars: "X" at 2 in "abcd" gives "abXcd". `caret` and `selected` stay as they
    // were, so a test that expects them to move must set them.
    bool insertText(int offset, std::string_view text) override {
        inserted.emplace_back(offset, std::string(text));
        value = slice(0, offset) + std::string(text) + slice(offset, scalars(value));
        return true;
    }
};

struct FakeDesktop final : AccessibleDesktop {
    std::shared_ptr<FakeObject> app = std::make_shared<FakeObject>(), window = std::make_shared<FakeObject>(),
                                field = std::make_shared<FakeObject>();
    // Off, focused() gives null, though the field's own `focusedState` stays true.
    bool hasFocus = true;
    FakeDesktop() {
        app->role = "application";
        window->role = "frame";
        window->nameValue = "  Draft — Mail  ";
        window->parentObject = app;
        field->parentObject = window;
        field->focusedState = true;
        app->children = {window};
        window->children = {field};
    }
    std::shared_ptr<Accessible> focused() override { return hasFocus ? field : nullptr; }
    std::shared_ptr<Accessible> root() override { return app; }
};

}  // namespace murvel::InputMethod
