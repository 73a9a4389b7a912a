#pragma once

// The focused field's client: its client's row (by its IBus name) merged with
// the row of the application behind it, resolved as the focus arrives and
// refined as the tree and the identity name the application, each once when
// its answer comes. Everyone who asks what the client does reads this one.

#include "InputMethod/FieldRules.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murvel::InputMethod {

class FocusedClient {
public:
    // The focus `generation` entered a field of `clientName`: its program (in
    // GTK's names) may name the application already.
    void focus(std::uint64_t generation, std::string_view clientName);
    // The focus left every field.
    void leave(std::uint64_t generation);
    // What the tree's snapshot of the focus `generation` names: its toolkit,
    // else its application's name. A snapshot that names no application row
    // leaves the client's own.
    void treeNamed(std::uint64_t generation, const std::optional<std::string>& toolkit,
                   const std::optional<std::string>& appName);
    // The desktop id the identity of the focus `generation` resolved to.
    void identityNamed(std::uint64_t generation, const std::optional<std::string>& desktopId);

    const ClientProfile& client() const { return *client_; }
    // The application's row, else the client's own; nothing while no field
    // has focus, or a client that relays every application (GNOME Shell) has
    // not been told which one this is.
    const ClientProfile* application() const { return application_; }

    // Whether a preedit would become part of the text (a browser's page, an
    // office document), or may: nothing known yet.
    bool preeditMayJoinText() const { return !application_ || application_->preeditJoinsText; }
    bool textFromTree() const { return application_ && application_->textFromTree; }
    bool treeReadsLoseFastKeys() const { return application_ && application_->treeReadsLoseFastKeys; }
    bool reportsCaretEachKey() const { return application_ && application_->reportsCaretEachKey; }
    bool shellCaretIsCurrent() const { return application_ && application_->shellCaretIsCurrent; }
    // Whether a window may stand at the caret GNOME Shell reports: the caret
    // follows the text (GTK clients, Writer).
    bool shellCaretFollowsText() const { return !preeditMayJoinText() || shellCaretIsCurrent(); }
    // Whether the client is to be asked for its text.
    bool asksForText() const { return asksForText_; }

private:
    std::uint64_t generation_ = 0;
    const ClientProfile* client_ = &clientProfile(ClientKind::none);
    const ClientProfile* application_ = nullptr;
    // The program named the application: nothing said later overrides it.
    bool namedByProgram_ = false;
    // The tree has answered: it tells better than the identity.
    bool treeAnswered_ = false;
    bool asksForText_ = true;
};

}  // namespace murvel::InputMethod
