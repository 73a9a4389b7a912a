// The settings file: defaults.json read at start, the settings record inside
// it decoded, and one save (which moves a damaged file aside first).

#include "Fuzz/FuzzSupport.hpp"
#include "MurvelCore/MurvelSettings.hpp"
#include "MurvelCore/UserDefaults.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murvel;
    const auto folder = fuzz::scratchFolder() / "config";
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::filesystem::create_directories(folder);
    const auto file = folder / "defaults.json";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    FileUserDefaults defaults(file);
    MurvelSettings settings = MurvelSettings::load(defaults);
    (void)MurvelSettings::decode(fuzz::bytesOf(data, size));
    settings.enabled = !settings.enabled;
    (void)settings.save(defaults);
    // What was saved reads back as saved.
    FileUserDefaults again(file);
    if (!defaults.foundUnreadableFile() && defaults.lastError().empty() && MurvelSettings::load(again) != settings) {
        __builtin_trap();
    }
    return 0;
}
