#pragma once

// Launch at login. On this desktop a login item is an XDG autostart entry:
// "$XDG_CONFIG_HOME/autostart/murvel.desktop" (~/.config when unset), which
// the session starts at login unless it is hidden or disabled.

#include "ModelRuntime/RepositoryID.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace murvel {

enum class LoginItemStatus { notRegistered, enabled, requiresApproval, notFound };

class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    virtual LoginItemStatus status() const = 0;
    // Nothing on success, else a sentence fit to show.
    virtual std::optional<std::string> registerItem() = 0;
    virtual std::optional<std::string> unregisterItem() = 0;
};

class XdgAutostartLoginItem final : public LoginItemService {
public:
    static constexpr const char* fileName = "murvel.desktop";

    // `executable` is the program the entry starts; an empty path means none
    // could be found (status notFound, registering fails).
    XdgAutostartLoginItem(std::filesystem::path autostartDirectory, std::filesystem::path executable);

    // The user's autostart folder and this process's own executable, started with the
    // model this process runs pinned (MURVEL_MODEL_ID) when it has one.
    static XdgAutostartLoginItem forCurrentUser(const std::optional<RepositoryID>& pinnedModel = std::nullopt);
    void setPinnedModel(std::optional<RepositoryID> id) { pinnedModel_ = std::move(id); }
    // $XDG_CONFIG_HOME/autostart by the base-directory rules; empty when the
    // user has no home folder at all (registering then fails with a reason).
    static std::filesystem::path userAutostartDirectory();

    const std::filesystem::path& entryFile() const { return file_; }

    // The entry names its icon "murvel"; registering also places the icon at
    // `file` (in the user's icon theme) when it is not there already, so the
    // desktop's startup list shows it without an installed package. A failure
    // to write it leaves the entry working, with the desktop's generic icon.
    void setIcon(std::filesystem::path file, std::string svg);

    // enabled: our entry exists, is not Hidden and not disabled for GNOME;
    // notFound: no executable to start; otherwise notRegistered.
    LoginItemStatus status() const override;
    std::optional<std::string> registerItem() override;
    std::optional<std::string> unregisterItem() override;

    // The entry's text: Exec starts the program through env with MURVEL_AT_LOGIN=1 (so
    // that it downloads no model the user did not ask for) and, when given,
    // MURVEL_MODEL_ID (a repository id needs no quoting). The path is quoted by the
    // desktop-entry rules so that no character in it can add an argument or a field code;
    // nothing when the path holds a control character or is not absolute.
    static std::optional<std::string> entryText(const std::filesystem::path& executable,
                                                const std::optional<RepositoryID>& pinnedModel = std::nullopt);
    static std::optional<std::string> quotedExec(const std::string& path);

private:
    std::filesystem::path directory_;
    std::filesystem::path file_;
    std::filesystem::path executable_;
    std::optional<RepositoryID> pinnedModel_;
    std::filesystem::path iconFile_;
    std::string iconSvg_;
};

}  // namespace murvel
