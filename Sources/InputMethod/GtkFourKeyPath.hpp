#pragma once

// GTK 4's path ("gtk4-im", KeyPath::engineCommits): the engine commits typed
// characters, and the Returns, Tabs and BackSpaces whose effect is sure, and
// follows its edits in the client's late reports; a Return or Tab typed
// before the tree says whether the field holds several lines waits for it;
// a Tab the view takes for itself while the ghost stands is taken back.

#include "InputMethod/ClientKeyPath.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>

namespace murvel::InputMethod {

class GtkFourKeyPath final : public EditingKeyPath {
public:
    GtkFourKeyPath(EngineActions& engine, KeyPathHost& host) : EditingKeyPath(engine, host) {}
    ~GtkFourKeyPath() override;
    GtkFourKeyPath(const GtkFourKeyPath&) = delete;
    GtkFourKeyPath& operator=(const GtkFourKeyPath&) = delete;

    // The longest a Return typed before the tree said whether the field has
    // several lines waits for it.
    static constexpr std::chrono::milliseconds longestLineBreakWait{500};
    // How often watchesForTakenTab() asks.
    static constexpr std::chrono::milliseconds tabWatchInterval{100};
    // No one answers a ghost sooner than this after it came: blanks the
    // client reports sooner were typed before it.
    static constexpr std::chrono::milliseconds tabReactionTime{100};

    void enterField() override;
    void leaveField() override;
    bool secretKey(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) override;
    void prepareKey(KeyPress& press, std::uint32_t keysym, std::uint32_t state) override;
    bool answerKey(const KeyPress& press, std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state,
                   bool taken) override;
    bool mustWait(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) override;
    bool commitBlocked(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) override;
    void reset() override;
    Report noteReport(const FieldText& now) override;
    void caretMoved() override;
    void ghostChanged(bool came) override;
    void ghostDrawn() override;
    // Whether the field is asked for its text now and then while our ghost
    // shows: a GTK 4 client that sends no caret (its IBus module on Wayland)
    // tells of a Tab its view took for itself in no other way.
    bool watchesForTakenTab() const override;

private:
    // A passed key the engine types or deletes itself, swallowing it; false
    // leaves it to the client.
    bool engineEdits(const KeyPress& press, std::uint32_t keysym, std::uint32_t state);
    // A passed Return or Tab that the engine types itself.
    bool typesLineBreakOrTab(std::uint32_t keysym, std::uint32_t state) const;
    static bool isLineBreakOrTab(std::uint32_t keysym, std::uint32_t state);
    bool lineBreakWaitsForLines(std::uint32_t keysym, std::uint32_t state) const;
    // Whether the field holds several lines: the tree's word, else what it
    // said when this field's input context had the focus before.
    std::optional<bool> fieldLines() const;
    // A passed BackSpace that the engine applies itself, where its effect is
    // sure: one plain character before a caret with no selection.
    bool deletesByEngine(const KeyPress& press, std::uint32_t keysym, std::uint32_t state) const;
    bool recoverTakenTab(const FieldText& now);
    // Starts or stops the timer behind watchesForTakenTab().
    void updateTabWatch();
    static int tabWatchTick(void* self);

    // Likewise before the field was known to be secret: the characters
    // committed since its focus or the last key of unknown effect; none once
    // handed on to the count of a secret field's.
    std::optional<std::uint32_t> typedBeforeMask_;
    mutable std::unordered_map<std::string, bool> linesByContext_;
    std::optional<std::chrono::steady_clock::time_point> lineBreakWaitSince_;
    // When the ghost in the field came, and whether the client has been asked
    // for its text since.
    std::chrono::steady_clock::time_point ghostCame_{};
    bool ghostNew_ = false;
    unsigned tabWatchSource_ = 0;  // the GLib timer
    int tabWatchTicks_ = 0;
};

}  // namespace murvel::InputMethod
