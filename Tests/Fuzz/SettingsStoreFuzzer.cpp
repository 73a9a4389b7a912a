// The settings store over a stored settings record of any bytes: what the
// settings window opens on, and one edit through its write rule.

#include "Fuzz/FuzzSupport.hpp"
#include "MurvelCore/UserDefaults.hpp"
#include "SettingsUI/SettingsStore.hpp"

#include <cstdlib>

namespace {

class NoLoginItem final : public murvel::LoginItemService {
public:
    murvel::LoginItemStatus status() const override { return murvel::LoginItemStatus{}; }
    std::optional<std::string> registerItem() override { return std::nullopt; }
    std::optional<std::string> unregisterItem() override { return std::nullopt; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Nothing the store touches may be the user's own.
    const auto home = murvel::fuzz::scratchFolder() / "home";
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (home / "none").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murvel;
    InMemoryUserDefaults defaults;
    defaults.setData(MurvelSettings::defaultsKey, std::string(fuzz::bytesOf(data, size)));
    SettingsStore::Options options;
    options.defaults = &defaults;
    options.physicalMemoryBytes = 8ull << 30;
    options.modelsDirectory = fuzz::scratchFolder() / "models";
    options.environmentModelID = std::nullopt;
    options.services.installedApplications = [] { return std::vector<DesktopAppIds::Entry>{}; };
    options.services.loginItem = std::make_shared<NoLoginItem>();
    SettingsStore store(options);
    store.update([](MurvelSettings& s) { s.enabled = !s.enabled; });
    return 0;
}
