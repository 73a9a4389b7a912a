// murvel-file-writer: the agent's own file writers, driven from a script that
// kills them mid-write or fills the disk under them, and the checks of what
// they leave behind.
//   kill-settings FILE ROUNDS    ROUNDS times: a child process saves settings
//                                records into FILE without end and is killed
//                                (SIGKILL) at a random moment; FILE must then
//                                hold one whole record that was written
//   kill-weights MODEL CACHE ROUNDS  the same for the weight cache file that a
//                                load of MODEL writes into CACHE; a later load
//                                must find it whole (or find none)
//   settings-once FILE N         saves record N once: 0 saved, 1 refused (the reason on stderr)
//   check-settings FILE N        0 when FILE holds record N
//   make-model DIR               a small random-weight model whose load repacks matrices
//   weights-once MODEL CACHE     one load; 0 when it gave logits (whatever the cache did)
//   store DIR N                  writes entry N of a personal store in DIR (0 saved, 1 refused)
//   check-store DIR N            0 when the entry reads back as entry N
// Exit 77: nothing is repacked on this CPU (the weight cache is never written).
#include "LocalLM/Kernels/QuantizedKernels.hpp"
#include "LocalLM/Memory.hpp"
#include "LocalLM/ModelFactory.hpp"
#include "LocalLM/RepackCache.hpp"
#include "LocalLM/Safetensors.hpp"
#include "LocalLMTesting/ModelMaker.hpp"
#include "MurvelCore/MurvelSettings.hpp"
#include "MurvelCore/UserDefaults.hpp"
#include "MurvelStore/FileEncryptedStore.hpp"
#include "MurvelStore/MemoryKeyProvider.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace murvel;

namespace {

// Large enough that a save takes a while, so that kills land inside saves.
std::string personaOf(long round) {
    std::string text = "round " + std::to_string(round) + ":";
    while (text.size() < 200000) text += " r" + std::to_string(round * 7919 % 100003);
    return text;
}

MurvelSettings record(long round) {
    MurvelSettings s = MurvelSettings::defaultValue();
    s.personaPrompt = personaOf(round);
    s.enabled = round % 2 == 0;
    return s;
}

// The round of the whole record FILE holds: 0 for no file or no record yet, -1 for damage.
long settingsRound(const fs::path& file) {
    if (!fs::exists(file)) return 0;
    FileUserDefaults defaults(file);
    if (defaults.foundDamagedFile() || defaults.foundUnreadableFile()) {
        std::cerr << "damaged settings file: " << defaults.lastError() << "\n";
        return -1;
    }
    auto data = defaults.data(MurvelSettings::defaultsKey);
    if (!data) return 0;
    auto settings = MurvelSettings::decode(*data);
    const std::string persona = settings ? settings->personaPrompt : "";
    const long round = persona.rfind("round ", 0) == 0 ? std::strtol(persona.c_str() + 6, nullptr, 10) : -1;
    if (round <= 0 || !(*settings == record(round))) {
        std::cerr << "the settings record is not one that was written\n";
        return -1;
    }
    return round;
}

// Temporary files a cut write left in `folder` (removed, so that each kill is counted alone).
int sweepTemporaries(const fs::path& folder) {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().filename().string().rfind(".", 0) == 0) {
            fs::remove(entry.path(), ec);
            ++n;
        }
    }
    return n;
}

// ROUNDS times: fork a child that runs `write` for ever, kill it after a random
// time up to `longest`, then `check` (false: damaged). Prints the figures. On a
// busy machine a child may not reach its first write within `longest`: then
// ROUNDS more with twice the time, once (more widenings cost minutes under
// load, and the last batch below lands in writes surely). A write is a small part
// of a child's life (reading and encoding come first), so random kills may still
// all miss one; then ROUNDS more, each killed as soon as its temporary file is
// made, so that some kills surely land inside writes.
int killRounds(const char* what, long rounds, std::chrono::microseconds longest, const fs::path& folder,
               const std::function<void()>& write, const std::function<bool()>& check) {
    std::mt19937_64 random(std::random_device{}());
    long damaged = 0, midWrite = 0, kills = 0, atCreate = 0;
    const auto round = [&](const std::function<void(pid_t)>& waitToKill) {
        const pid_t child = ::fork();
        if (child < 0) return false;
        if (child == 0) {
            write();
            ::_exit(0);
        }
        waitToKill(child);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ++kills;
        if (!check()) ++damaged;
        if (sweepTemporaries(folder) > 0) ++midWrite;
        return true;
    };
    auto widest = longest;
    for (int widening = 0; widening < 2 && midWrite == 0; ++widening, longest *= 2) {
        widest = longest;
        std::uniform_int_distribution<long> after(0, long(longest.count()));
        for (long i = 0; i < rounds; ++i)
            if (!round([&](pid_t) { std::this_thread::sleep_for(std::chrono::microseconds(after(random))); }))
                return 2;
    }
    if (midWrite == 0) {
        const int watch = ::inotify_init1(IN_CLOEXEC);
        if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_CREATE) < 0) return 2;
        for (long i = 0; i < rounds; ++i, ++atCreate) {
            if (!round([&](pid_t) {
                    pollfd ready{watch, POLLIN, 0};
                    if (::poll(&ready, 1, 5000) > 0) {
                        alignas(inotify_event) char events[4096];
                        [[maybe_unused]] const auto n = ::read(watch, events, sizeof events);
                    }
                }))
                return 2;
            // Events of the file's removal by the sweep, or of a child killed late.
            for (pollfd ready{watch, POLLIN, 0}; ::poll(&ready, 1, 0) > 0;) {
                alignas(inotify_event) char events[4096];
                if (::read(watch, events, sizeof events) <= 0) break;
            }
        }
        ::close(watch);
    }
    std::printf("%s: %ld kills within %.0f ms (%ld of them as a temporary file was made), %ld of them in the middle "
                "of a write, %ld left a damaged file\n",
                what, kills, double(widest.count()) / 1000, atCreate, midWrite, damaged);
    return damaged == 0 && midWrite > 0 ? 0 : 1;
}

std::vector<std::shared_ptr<SafetensorsFile>> weightFiles(const fs::path& model) {
    return {SafetensorsFile::open(model / "model.safetensors")};
}

// One write of the weight cache file the way a load makes it: the matrices
// (here four of 512 KB, each byte `fill`) recorded, then the file written.
constexpr std::size_t matrixBytes = std::size_t(512) << 10;
void writeCache(const fs::path& model, const fs::path& cache, std::uint8_t fill) {
    std::vector<std::vector<std::uint8_t>> matrices(4, std::vector<std::uint8_t>(matrixBytes, fill));
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(cache, ec))
        if (entry.path().extension() == ".repack") fs::remove(entry.path(), ec);
    auto file = RepackCache::open({cache, 3}, weightFiles(model), std::make_shared<WeightArena>());
    for (std::size_t i = 0; i < matrices.size(); ++i)
        file->record("m" + std::to_string(i), matrices[i].data(), matrices[i].size());
    file->finishLoad();
    RepackCache::waitForWrites();
}

// Whole: no file, or one whose matrices all hold one round's bytes.
bool cacheWhole(const fs::path& model, const fs::path& cache) {
    const auto before = RepackCache::statistics();
    auto file = RepackCache::open({cache, 3}, weightFiles(model), std::make_shared<WeightArena>());
    if (RepackCache::statistics().rejected != before.rejected) {
        std::cerr << "a damaged weight cache file was found\n";
        return false;
    }
    if (!file->mapped()) return true;
    const std::uint8_t* first = file->find("m0", matrixBytes);
    for (int i = 0; i < 4 && first; ++i) {
        const std::uint8_t* data = file->find("m" + std::to_string(i), matrixBytes);
        if (!data) return false;
        for (std::size_t b = 0; b < matrixBytes; b += 4093)
            if (data[b] != first[0]) return false;
    }
    return first != nullptr;
}

bool loadOnce(const fs::path& model, const fs::path& cache) {
    LoadOptions options;
    options.repackCache = RepackCacheSettings{cache, 3};
    auto loaded = loadModel(model, options);
    KVCacheList kv = loaded->newCache();
    std::vector<std::int32_t> prompt{1, 17, 300, 42, 7};
    const bool ok = !loaded->forward(prompt, kv).toFloats().empty();
    RepackCache::waitForWrites();
    return ok;
}

std::shared_ptr<FileEncryptedStore> storeIn(const fs::path& dir) {
    // A fixed key: a later process must open what an earlier one sealed.
    const Bytes bytes(SymmetricKey::size, std::uint8_t(7));
    return std::make_shared<FileEncryptedStore>(dir, std::make_shared<MemoryKeyProvider>(SymmetricKey::fromBytes(bytes)));
}

Bytes entryOf(long n) {
    std::string text = "entry " + std::to_string(n);
    text.resize(4096, '.');
    return Bytes(text.begin(), text.end());
}

template <typename F>
std::chrono::microseconds timeOf(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "kill-settings" && argc == 4) {
            const fs::path file = argv[2];
            // The first record is there before any kill; a save's time sets how long a child lives.
            FileUserDefaults first(file);
            const auto save = timeOf([&] { record(1).save(first); });
            long next = 2;
            return killRounds(
                "settings", std::atol(argv[3]), save * 3 / 2, file.parent_path(),
                [&] {
                    FileUserDefaults defaults(file);
                    for (long round = next;; ++round) record(round).save(defaults);
                },
                [&] {
                    const long round = settingsRound(file);
                    if (round > 0) next = round + 1;  // the next child goes on from the file's record
                    return round > 0;
                });
        }
        if (mode == "settings-once" && argc == 4) {
            FileUserDefaults defaults(argv[2]);
            if (record(std::atol(argv[3])).save(defaults)) return 0;
            std::cerr << defaults.lastError() << "\n";
            return 1;
        }
        if (mode == "check-settings" && argc == 4) return settingsRound(argv[2]) == std::atol(argv[3]) ? 0 : 1;
        const bool repacks = kernels::bestKernels().dotBlocked != nullptr;
        if (mode == "make-model" && argc == 3) {
            writeRandomModel(argv[2], RandomModelSpec::tiny());
            return repacks ? 0 : 77;
        }
        if (mode == "kill-weights" && argc == 5) {
            const fs::path model = argv[2], cache = argv[3];
            fs::create_directories(cache);
            const auto write = timeOf([&] { writeCache(model, cache, 1); });
            std::uint8_t fill = 1;
            return killRounds(
                "weight cache", std::atol(argv[4]), write * 3 / 2, cache,
                [&] {
                    for (std::uint8_t f = std::uint8_t(fill + 1);; ++f) writeCache(model, cache, f);
                },
                [&] {
                    ++fill;
                    return cacheWhole(model, cache);
                });
        }
        if (mode == "weights-once" && argc == 4) {
            if (!repacks) return 77;
            return loadOnce(argv[2], argv[3]) ? 0 : 1;
        }
        if (mode == "store" && argc == 4) {
            try {
                storeIn(argv[2])->write(entryOf(std::atol(argv[3])), "history");
                return 0;
            } catch (const std::exception& e) {
                std::cerr << e.what() << "\n";
                return 1;
            }
        }
        if (mode == "check-store" && argc == 4) {
            auto got = storeIn(argv[2])->read("history");
            return got && *got == entryOf(std::atol(argv[3])) ? 0 : 1;
        }
    } catch (const std::exception& e) {
        std::cerr << mode << ": " << e.what() << "\n";
        return 2;
    }
    std::cerr << "usage: murvel-file-writer kill-settings|settings-once|check-settings|make-model|kill-weights|"
                 "weights-once|store|check-store ...\n";
    return 2;
}
