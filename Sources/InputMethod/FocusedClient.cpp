#include "InputMethod/FocusedClient.hpp"

namespace murvel::InputMethod {

void FocusedClient::focus(std::uint64_t generation, std::string_view clientName) {
    generation_ = generation;
    client_ = &clientProfile(clientKind(clientName));
    const ClientProfile* program = applicationProfile(clientProgramName(clientName));
    namedByProgram_ = program != nullptr;
    treeAnswered_ = false;
    if (client_->kind == ClientKind::none)
        application_ = nullptr;
    else
        application_ = program ? program : client_->relaysApplications ? nullptr : client_;
    // Firefox and Thunderbird, asked, fetch it before each key and reset the
    // input method after each one (their caret moved): two calls more for
    // every key, while its answer is on its way back to them. Their text and
    // Chromium's come from the tree. The daemon's own context ("fake", no
    // field) holds no text, and the request, read by the daemon once the next
    // context has the engine, would have that one fetch its text before each
    // key (a Thunderbird focused right after lost keys by it). Told by the
    // program alone, the answer stands from the focus on.
    asksForText_ = clientName != "fake" && !(program && program->textFromTree);
}

void FocusedClient::leave(std::uint64_t generation) {
    generation_ = generation;
    client_ = &clientProfile(ClientKind::none);
    application_ = nullptr;
    namedByProgram_ = treeAnswered_ = false;
    asksForText_ = true;
}

void FocusedClient::treeNamed(std::uint64_t generation, const std::optional<std::string>& toolkit,
                              const std::optional<std::string>& appName) {
    if (generation != generation_ || client_->kind == ClientKind::none || namedByProgram_) return;
    const ClientProfile* row = applicationProfileFromTree(toolkit, appName);
    application_ = row ? row : client_;
    treeAnswered_ = true;
}

void FocusedClient::identityNamed(std::uint64_t generation, const std::optional<std::string>& desktopId) {
    if (generation != generation_ || client_->kind == ClientKind::none || namedByProgram_ || treeAnswered_ ||
        !desktopId)
        return;
    const ClientProfile* row = applicationProfile(*desktopId);
    application_ = row ? row : client_;
}

}  // namespace murvel::InputMethod
