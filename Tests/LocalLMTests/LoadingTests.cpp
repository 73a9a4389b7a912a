/*
 * These tests write small random models and weight files to temporary folders, load them through
 * the engine and check the logits, the error messages and the memory figures. The model tests
 * share one generated folder; a test that damages a model works on its own copy and removes it
 * afterwards. The error tests break one thing per case and look for parts of the exception's text.
 * The memory tests take a baseline, allocate, release or map something, and compare the change
 * with a byte count or with the process's heap, so the order of their readings matters.
 */
#include "LocalLM/Error.hpp"
#include "LocalLM/Kernels/QuantizedKernels.hpp"
#include "LocalLM/Memory.hpp"
#include "LocalLM/ModelFactory.hpp"
#include "LocalLM/Safetensors.hpp"
#include "LocalLM/ThreadPool.hpp"
#include "LocalLMTesting/ModelMaker.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's runtime (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace murvel {
namespace fs = std::filesystem;
namespace {

// Builds a path and deletes what an earlier run left there, but does not create it: callers create
// the folder or let the model writer do so. The process id keeps test processes running at the
// same time apart. Asking twice for one name within a process deletes what the first call's user
// put there.
fs::path scratch(const std::string& name) {
    fs::path p = fs::path(testing::TempDir()) / ("locallm-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(p);
    return p;
}

// Loads the model afresh and runs one fixed prompt on a new cache, so two calls share neither a
// model nor cached keys. The model is gone again on return, and a caller may then delete the
// folder. The default is the reference precision, against which the fast path is measured.
std::vector<float> logitsOf(const fs::path& folder, ComputePrecision precision = ComputePrecision::reference) {
    auto model = loadModel(folder, {precision});
    KVCacheList cache = model->newCache();
    std::vector<std::int32_t> prompt{1, 17, 300, 42};
    return model->forward(prompt, cache).toFloats();
}

// Random weights give sharp logits; 8-bit activations keep within a few percent of their range.
void expectCloseToReference(const std::vector<float>& fast, const std::vector<float>& reference) {
    // The assertions end this helper and not the test that called it. The size check comes first
    // because the loop indexes both vectors with one counter.
    ASSERT_EQ(fast.size(), reference.size());
    float range = 0;
    // The tolerance scales with the largest magnitude in the reference: if that is 5, two logits
    // may differ by 0.04 x 5 = 0.2. An all-zero reference leaves no tolerance at all.
    for (float v : reference) range = std::max(range, std::abs(v));
    for (std::size_t i = 0; i < fast.size(); ++i) ASSERT_NEAR(fast[i], reference[i], 0.04 * range) << i;
}

// A file that cannot be opened reads as an empty string, which the JSON parser then refuses with
// an exception.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. Binary mode keeps the bytes as given, and the stream closes on return,
// so a load that follows sees the finished text.
void writeText(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Holds one generated model for the whole suite, since writing it once is enough for tests that
// merely read it. A test that changes files must take copy() first, or the tests after it would
// load the damage.
class Loading : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The path lives on the heap behind a static pointer because the suite's set-up and
        // tear-down are static functions and run once around its tests, not once for each test.
        folder = new fs::path(scratch("tiny"));
        auto spec = RandomModelSpec::tiny();
        spec.tokenizerSource = fixtureTokenizerFolder(MURVEL_SOURCE_DIR);
        writeRandomModel(*folder, spec);
    }
    static void TearDownTestSuite() {
        fs::remove_all(*folder);
        delete folder;
    }
    // A copy of the tiny model to damage.
    fs::path copy(const std::string& name) {
        // The target does not exist at this point, so the recursive copy starts from nothing and
        // no file from an earlier case survives in it. The caller removes the folder when done.
        fs::path to = scratch(name);
        fs::copy(*folder, to, fs::copy_options::recursive);
        return to;
    }
    static fs::path* folder;
};
// A static member needs this definition outside the class. It stays null until SetUpTestSuite
// runs, so nothing may dereference it earlier.
fs::path* Loading::folder = nullptr;

TEST_F(Loading, AGeneratedModelHasTheHubLayoutAndRuns) {
    for (const char* name : {"config.json", "model.safetensors", "model.safetensors.index.json", "tokenizer.json",
                             "tokenizer_config.json"})
        EXPECT_TRUE(fs::exists(*folder / name)) << name;
    auto config = nlohmann::json::parse(readText(*folder / "config.json"));
    EXPECT_EQ(config["quantization"]["bits"], 4);
    auto logits = logitsOf(*folder);
    // One row of 4096 logits comes back for the four prompt tokens, not four rows, which would be
    // 16384 values.
    ASSERT_EQ(logits.size(), 4096u);
    // Checked before these logits serve as the reference: a single infinity among them would make
    // the tolerance infinite and let wrong values pass.
    for (float v : logits) ASSERT_TRUE(std::isfinite(v));
    expectCloseToReference(logitsOf(*folder, ComputePrecision::fast), logits);
}

TEST_F(Loading, ShardedBfloatAndEightBitModelsLoadToo) {
    // The sharded model below differs from this one in how its weights are split, and both run on
    // the reference path, so the logits must be exactly equal and not merely close.
    auto expected = logitsOf(*folder);
    fs::path sharded = scratch("sharded");
    auto spec = RandomModelSpec::tiny();
    spec.maxShardBytes = 100'000;
    writeRandomModel(sharded, spec);
    int shards = 0;
    // rfind with start position 0 can match at the beginning only, which makes it a prefix test;
    // each match adds 1 to the count.
    for (const auto& entry : fs::directory_iterator(sharded))
        shards += entry.path().filename().string().rfind("model-0000", 0) == 0;
    // More than one shard proves that the 100,000 byte limit took effect. Without this check the
    // comparison of logits could pass on an unsplit model.
    EXPECT_GT(shards, 1);
    EXPECT_FALSE(fs::exists(sharded / "model.safetensors"));
    EXPECT_EQ(logitsOf(sharded), expected);
    fs::remove_all(sharded);

    // One change to the tiny model's settings, applied to a fresh copy of them, so the variants do
    // not add up.
    struct Variant {
        const char* name;
        std::function<void(RandomModelSpec&)> change;
    };
    const Variant variants[] = {
        {"bf16", [](RandomModelSpec& s) { s.floatType = DType::bfloat16; }},
        {"8-bit", [](RandomModelSpec& s) { s.bits = 8; }},
        {"group 32", [](RandomModelSpec& s) { s.groupSize = 32; }},
        {"untied", [](RandomModelSpec& s) { s.tiedEmbedding = false; }},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        fs::path f = scratch(v.name);
        auto s = RandomModelSpec::tiny();
        v.change(s);
        writeRandomModel(f, s);
        // Each variant is compared with its own reference run. Another float type, bit width or
        // group size rounds the weights differently, so the shared model's logits would be the
        // wrong yardstick.
        expectCloseToReference(logitsOf(f, ComputePrecision::fast), logitsOf(f));
        fs::remove_all(f);
    }
}

// Each case damages a fresh copy in one way and expects a ModelFormatError whose text contains the
// given words. An exception of another type is not caught here, so it fails the test too.
TEST_F(Loading, DamagedFilesGiveClearErrorsNeverACrash) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        const char* message;  // part of the error text
    };
    // Goes through the parser and back, so the config stays valid JSON and the load has to stumble
    // over the edited value itself.
    auto editConfig = [](const fs::path& f, const std::function<void(nlohmann::json&)>& edit) {
        auto json = nlohmann::json::parse(readText(f / "config.json"));
        edit(json);
        writeText(f / "config.json", json.dump());
    };
    auto weights = [](const fs::path& f) { return f / "model.safetensors"; };
    // A weight file is an 8-byte header length, a JSON header and then the data, so 5 bytes cannot
    // hold the length and 300 bytes leave 292 for the header. Of the numbers too wide for an int,
    // 4294967360 is 2^32 + 64 and would narrow to 64, while -4294967296 would narrow to 0: both
    // would look plausible after a silent cast. Layers count from 0, so asking for three makes
    // model.layers.2 the missing one.
    const Case cases[] = {
        {"truncated weights", [&](const fs::path& f) { fs::resize_file(weights(f), fs::file_size(weights(f)) - 100); },
         "truncated"},
        {"cut inside the header", [&](const fs::path& f) { fs::resize_file(weights(f), 300); }, "truncated"},
        {"shorter than a length", [&](const fs::path& f) { fs::resize_file(weights(f), 5); }, "too short"},
        {"absurd header length",
         [&](const fs::path& f) {
             // Opening for both reading and writing keeps the file's content; opening for output
             // alone would empty it. The write then replaces just the 8-byte length, with 2^40 -
             // 1, far more than the file holds.
             std::fstream io(weights(f), std::ios::in | std::ios::out | std::ios::binary);
             std::uint64_t n = 0xffffffffffull;
             io.write(reinterpret_cast<const char*>(&n), 8);
         },
         "header length"},
        {"header not JSON",
         [&](const fs::path& f) {
             std::fstream io(weights(f), std::ios::in | std::ios::out | std::ios::binary);
             // Skips the 8-byte length and overwrites the header's first character. The length
             // stays right, so the JSON parser is what has to object.
             io.seekp(8);
             io.write("#", 1);
         },
         "not valid JSON"},
        {"no config", [](const fs::path& f) { fs::remove(f / "config.json"); }, "config.json"},
        {"config not JSON", [](const fs::path& f) { writeText(f / "config.json", "{\"model_type\": "); },
         "not valid JSON"},
        {"config without type", [&](const fs::path& f) { editConfig(f, [](auto& j) { j.erase("model_type"); }); },
         "model_type"},
        {"config with a wrong dimension",
         [&](const fs::path& f) { editConfig(f, [](auto& j) { j["hidden_size"] = 128; }); }, "expected 128"},
        {"config with a dimension wider than int",
         [&](const fs::path& f) { editConfig(f, [](auto& j) { j["hidden_size"] = 4294967360ull; }); },
         "hidden_size is out of range"},
        {"eos id wider than int",
         [&](const fs::path& f) { editConfig(f, [](auto& j) { j["eos_token_id"] = -4294967296ll; }); }, "eos_token_id"},
        {"config with a string dimension",
         [&](const fs::path& f) { editConfig(f, [](auto& j) { j["num_hidden_layers"] = "two"; }); },
         "num_hidden_layers"},
        {"missing layer", [&](const fs::path& f) { editConfig(f, [](auto& j) { j["num_hidden_layers"] = 3; }); },
         "model.layers.2"},
        {"no weights",
         [&](const fs::path& f) {
             // Both the weights and the index go, so the load has neither a weight file nor a list
             // of shards to follow.
             fs::remove(weights(f));
             fs::remove(f / "model.safetensors.index.json");
         },
         "no .safetensors"},
        {"index escaping the folder",
         [](const fs::path& f) {
             // The two dots lead to the parent folder. The shard's path has to be refused for
             // where it points, whether or not a file exists there.
             writeText(f / "model.safetensors.index.json", R"({"weight_map": {"a": "../model.safetensors"}})");
         },
         "outside the model folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path f = copy("damaged");
        c.damage(f);
        try {
            loadModel(f);
            // Records a failure without leaving the test, so the folder is still removed and the
            // remaining cases still run.
            ADD_FAILURE() << "loaded a damaged model";
        } catch (const ModelFormatError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        fs::remove_all(f);
    }
}

// The model files come from the hub or the user; their messages name the file, the field and the
// place, never the text (here the planted word "secretword").
TEST_F(Loading, MessagesNameTheFileAndFieldNeverTheText) {
    auto editConfig = [](const fs::path& f, const std::function<void(nlohmann::json&)>& edit) {
        auto json = nlohmann::json::parse(readText(f / "config.json"));
        edit(json);
        writeText(f / "config.json", json.dump());
    };
    // Writes a whole weight file from a header given as text: the length, the header and a run of
    // zero bytes as data. The length matches the header, so the load gets as far as the header's
    // content.
    auto weightsWithHeader = [](const fs::path& f, const std::string& header, std::size_t dataBytes = 0) {
        std::string bytes(8, '\0');
        // The length is stored with its lowest byte first: a header of 300 bytes, 0x012c, gives
        // the bytes 2c, 01 and six zeros.
        for (int i = 0; i < 8; ++i) bytes[std::size_t(i)] = char((header.size() >> (8 * i)) & 0xff);
        writeText(f / "model.safetensors", bytes + header + std::string(dataBytes, '\0'));
    };
    // A message has to contain each of the listed places, and except in one case it must not
    // contain the planted word.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        std::vector<const char*> places;  // each part of the message
    };
    // The positions can be counted in the texts: on the config's second line a space, the quoted
    // a, the colon and another space fill columns 1 to 6, so the bare word starts at column 7. In
    // the index the same count gives column 16. Several values come with a space or a comma in
    // them, and the expected message then says that the name is not shown.
    const Case cases[] = {
        {"config not JSON",
         [](const fs::path& f) { writeText(f / "config.json", "{\"model_type\": \"qwen2\",\n \"a\": secretword}"); },
         {"config.json is not valid JSON", "line 2, column 7"}},
        {"quantization mode",
         [&](const fs::path& f) {
             // A single word without spaces passes for a name, and the message quotes it. This is
             // the counterpart of the next case, where a space in the value keeps it out of the
             // message.
             editConfig(f, [](auto& j) {
                 j["quantization"] = {{"group_size", 64}, {"bits", 4}, {"mode", "secretword"}};
             });
         },
         {"config.json: quantization mode 'secretword'"}},
        {"quantization mode that is text",
         [&](const fs::path& f) {
             editConfig(f, [](auto& j) {
                 j["quantization"] = {{"group_size", 64}, {"bits", 4}, {"mode", "a secretword"}};
             });
         },
         {"config.json: quantization mode (a name not shown) is not supported"}},
        {"unknown architecture",
         [&](const fs::path& f) { editConfig(f, [](auto& j) { j["model_type"] = "my secretword"; }); },
         {"Unsupported model architecture (a model_type not shown)"}},
        {"rope scaling",
         [&](const fs::path& f) { editConfig(f, [](auto& j) {
                                      j["rope_scaling"] = {{"type", "secretword, yes"}};
                                  }); },
         {"rope scaling (a name not shown)"}},
        {"header not JSON",
         [&](const fs::path& f) { weightsWithHeader(f, "{\"w\": secretword}"); },
         {"model.safetensors: the safetensors header is not valid JSON", "line 1, column 7"}},
        {"tensor named by text",
         [&](const fs::path& f) { weightsWithHeader(f, R"({"the secretword": {"dtype": "F32"}})"); },
         {"model.safetensors: tensor (a name not shown) lacks dtype"}},
        {"dtype that is text",
         [&](const fs::path& f) {
             // Shape, offsets and the 4 data bytes agree with one 4-byte element, which leaves the
             // dtype as the thing to complain about.
             weightsWithHeader(f, R"({"w": {"dtype": "secretword x", "shape": [1], "data_offsets": [0, 4]}})", 4);
         },
         {"tensor 'w' has the unsupported dtype (a name not shown)"}},
        {"index not JSON",
         [](const fs::path& f) { writeText(f / "model.safetensors.index.json", "{\"weight_map\": secretword}"); },
         {"model.safetensors.index.json is not valid JSON", "line 1, column 16"}},
        {"index mapping to a number",
         [](const fs::path& f) {
             writeText(f / "model.safetensors.index.json", R"({"weight_map": {"a secretword": 5}})");
         },
         {"maps tensor (a name not shown) to a value that is not a file name"}},
        {"index shard outside",
         [](const fs::path& f) {
             writeText(f / "model.safetensors.index.json", R"({"weight_map": {"a": "../the secretword"}})");
         },
         {"names a shard (a name not shown) outside the model folder"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path f = copy("messages");
        c.damage(f);
        try {
            loadModel(f);
            ADD_FAILURE() << "loaded a damaged model";
        } catch (const LocalLMError& e) {
            // The catch takes LocalLMError and not ModelFormatError, because the unknown
            // architecture among the cases is reported with a type of its own.
            const std::string message = e.what();
            for (const char* place : c.places) EXPECT_NE(message.find(place), std::string::npos) << message;
            // In this one case the message is expected to quote the word, so its absence cannot be
            // asked for.
            if (std::string(c.name) != "quantization mode") {
                EXPECT_EQ(message.find("secretword"), std::string::npos) << message;
            }
        }
        fs::remove_all(f);
    }
}

TEST_F(Loading, TheMemoryFiguresCountWorkspacesAsALongPromptGrowsThem) {
    auto model = loadModel(*folder);
    // Read after the load and before the cache exists, so it holds the model's own memory and
    // nothing from a forward.
    std::uint64_t loaded = activeMemory();
    KVCacheList cache = model->newCache();
    std::vector<std::int32_t> prompt(256, 17);
    model->forward(prompt, cache);
    // Gate and up activations alone take 256 tokens x 128 x 4 bytes each; the KV cache comes on top.
    std::uint64_t kv = 0;
    // The cache's bytes are added to the lower bound, so the cache alone cannot satisfy it: the
    // workspaces, at least 2 x 256 x 128 x 4 = 262,144 bytes, have to be counted as well.
    for (const auto& layer : cache) kv += layer->nbytes();
    EXPECT_GE(activeMemory(), loaded + kv + 2 * 256 * 128 * 4);
    model.reset();
    cache.clear();
    // The baseline included the loaded weights, so with model and cache both gone the figure must
    // fall below it, not just back to it.
    EXPECT_LT(activeMemory(), loaded);
}

// Bytes the process's heap holds in use (the sanitizer's allocator replaces the C library's).
std::uint64_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    // The C library counts blocks from its arenas and blocks it mapped singly in separate fields.
    // Large buffers tend to be of the second kind, so both are needed.
    struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// Every buffer a forward grows counts in the engine's figures: the per-thread attention workspaces,
// the quantised activations, the workspaces and the cache. A long prompt after a short one, run on a
// thread of its own and on the pool, grows the heap by what the figures grow, give or take a little.
TEST_F(Loading, EveryBufferAForwardGrowsCountsInTheMemoryFigures) {
    // Set before the model loads, so that the forwards below spread over more than one thread and
    // the pool's workspaces take part in the count.
    ThreadPool::setSharedThreadCount(3);
    auto model = loadModel(*folder, {ComputePrecision::fast});
    // A new thread starts without per-thread workspaces, so their growth falls within the
    // measurement. The lambda captures by reference, which holds because join() follows in the
    // same statement.
    std::thread([&] {
        KVCacheList warm = model->newCache();
        std::vector<std::int32_t> one{5};
        // A one-token run first gets the set-up that happens once out of the way, so the growth
        // measured later comes from the longer prompt.
        model->forward(one, warm);
        auto figures = [] {
            MemorySnapshot s = memorySnapshot();
            return s.activeBytes + s.cacheBytes;
        };
        // Both baselines are taken together, after the warm-up and before the new cache. An
        // allocation between the two readings would shift one of them and not the other.
        const std::uint64_t heapBefore = heapInUse(), countedBefore = figures();
        KVCacheList cache = model->newCache();
        // This vector and the prompt reach the heap after the baseline too, at 4 bytes for each
        // logit and each token, so the allowance below has to cover them.
        std::vector<float> logits(std::size_t(model->vocabularySize()));
        std::vector<std::int32_t> prompt(700, 17);
        model->forward(prompt, cache, logits);
        // Single-token steps after the long prompt also use the cache and workspaces it has grown,
        // and what they allocate has to show in both figures.
        for (int step = 0; step < 3; ++step) model->forward(one, cache, logits);
        const double heapGrowth = double(heapInUse() - heapBefore), countedGrowth = double(figures() - countedBefore);
        EXPECT_GT(countedGrowth, 0);
        // The allowance is one percent of the growth plus 8 KiB: for 5,000,000 bytes of growth it
        // is 50,000 + 8,192 = 58,192 bytes.
        EXPECT_NEAR(countedGrowth, heapGrowth, 0.01 * heapGrowth + 8192)
            << "heap grew " << heapGrowth << " bytes, the engine's figures " << countedGrowth;
    }).join();
    // The pool is shared by the whole process and outlives this test, so its setting is changed
    // back once the thread has been joined.
    ThreadPool::setSharedThreadCount(0);
}

// A rotating cache keeps each slot's position beside its rows; the figures count both. Rows of 16 floats
// make the positions a fifth of what the cache holds, well beyond the allowance for the chunks' handles.
TEST(MemoryFigures, ARotatingCacheCountsItsPositions) {
    // Active and cached memory are added up because the heap figure makes no difference between
    // them.
    const std::uint64_t heapBefore = heapInUse(), countedBefore = activeMemory() + cacheMemory();
    {
        RotatingKVCache cache(100000);
        std::vector<float> row(16, 1.0f);
        for (int t = 0; t < 20000; ++t) cache.append(row.data(), row.data(), 1, 1, 16);
        // Read inside the block while the cache is still alive; after the closing brace there
        // would be no growth left to compare.
        const double heapGrowth = double(heapInUse() - heapBefore);
        const double countedGrowth = double(activeMemory() + cacheMemory() - countedBefore);
        EXPECT_NEAR(countedGrowth, heapGrowth, 0.01 * heapGrowth + 8192)
            << "heap grew " << heapGrowth << " bytes, the engine's figures " << countedGrowth;
    }
}

// Pages handed back after repacking leave the engine's memory figures, once however often they are
// handed back, and come back into them when their tensor is to be read again; a hand-back held during
// loading takes effect when the load lets go.
TEST(MappedWeights, HandedBackPagesLeaveTheMemoryFiguresUntilReadAgain) {
    fs::path f = scratch("mapped") / "model.safetensors";
    fs::create_directories(f.parent_path());
    // The big tensor has 256 x 1024 = 262,144 bytes and spans many pages, while the small one has
    // 100 bytes and cannot fill even one.
    writeSafetensors(f, {{"big", DType::uint8, {256, 1024}, std::vector<std::uint8_t>(256 * 1024, 7)},
                         {"small", DType::uint8, {100}, std::vector<std::uint8_t>(100, 1)}});
    const std::uint64_t before = activeMemory();
    {
        auto file = SafetensorsFile::open(f);
        // Opening maps the file, and the mapping counts at the file's full size, header included,
        // before any tensor is read.
        EXPECT_EQ(activeMemory(), before + fs::file_size(f));
        const TensorView& big = file->tensors().at("big");
        big.releasePages();
        // Asked of the system, since the page size differs between machines and the bounds below
        // depend on it.
        const std::uint64_t page = std::uint64_t(::sysconf(_SC_PAGESIZE));
        const std::uint64_t afterRelease = activeMemory();
        // A tensor can begin and end in the middle of a page, and those edge pages hold other
        // bytes too, so they may have to stay. With 4096-byte pages at least 262,144 - 8,192 =
        // 253,952 bytes leave the figures; the next check sets the limit at the tensor's full
        // size.
        EXPECT_LE(afterRelease, before + fs::file_size(f) - (big.byteCount - 2 * page));
        EXPECT_GE(afterRelease, before + fs::file_size(f) - big.byteCount);
        // A second hand-back of the same pages must not subtract them again, or the figure would
        // drift below what is mapped.
        big.releasePages();
        file->tensors().at("small").releasePages();  // lies within pages it shares
        EXPECT_EQ(activeMemory(), afterRelease);
        big.reclaimPages();
        EXPECT_EQ(activeMemory(), before + fs::file_size(f));
        // The page's content has to come back from the file with its old value after having been
        // given up.
        EXPECT_EQ(big.data[12345], 7);
        // Held while a model loads, the same pages go back at the end, all at once.
        file->pages().holdReleases();
        big.releasePages();
        // While releases are held the call leaves the figure alone; the drop comes with
        // releaseHeld() and must equal that of the direct hand-back above.
        EXPECT_EQ(activeMemory(), before + fs::file_size(f));
        file->pages().releaseHeld();
        EXPECT_EQ(activeMemory(), afterRelease);
        EXPECT_EQ(big.data[54321], 7);
    }
    // The file object has gone out of scope, so the mapping no longer counts, although its pages
    // were handed back at the time.
    EXPECT_EQ(activeMemory(), before);
    fs::remove_all(f.parent_path());
}

// Held hand-backs of matrices with a small tensor between them go back as one stretch (one call, not one
// per matrix); the figures still drop by the matrices' pages alone and the small tensor reads as before.
TEST(MappedWeights, HeldHandBacksAcrossASmallTensorCountOnlyTheReleasedPages) {
    fs::path f = scratch("bridged") / "model.safetensors";
    fs::create_directories(f.parent_path());
    // With 4096-byte pages, 9000 bytes contain at least one whole page wherever they start. A
    // stretch running from the first matrix to the second therefore covers a page that belongs to
    // the small tensor alone, which is the one the count could get wrong.
    writeSafetensors(f, {{"a", DType::uint8, {64, 1024}, std::vector<std::uint8_t>(64 * 1024, 3)},
                         {"norm", DType::uint8, {9000}, std::vector<std::uint8_t>(9000, 5)},
                         {"b", DType::uint8, {64, 1024}, std::vector<std::uint8_t>(64 * 1024, 9)}});
    auto file = SafetensorsFile::open(f);
    const TensorView &a = file->tensors().at("a"), &norm = file->tensors().at("norm"), &b = file->tensors().at("b");
    const std::uint64_t whole = activeMemory();
    a.releasePages();
    b.releasePages();
    // Handing the two matrices back one at a time gives the figure that the joined hand-back has
    // to reproduce.
    const std::uint64_t oneByOne = activeMemory();
    EXPECT_LT(oneByOne, whole);
    a.reclaimPages();
    b.reclaimPages();
    // Fatal if it fails, because the comparison further down means something only when it starts
    // from the same figure as the first round.
    ASSERT_EQ(activeMemory(), whole);
    file->pages().holdReleases();
    a.releasePages();
    b.releasePages();
    file->pages().releaseHeld();
    EXPECT_EQ(activeMemory(), oneByOne);
    EXPECT_EQ(norm.data[0], 5);
    // First and last byte together show that the small tensor is still readable from end to end
    // after the stretch across it went back.
    EXPECT_EQ(norm.data[8999], 5);
    EXPECT_EQ(a.data[100], 3);
    EXPECT_EQ(b.data[60000], 9);
    // The tensor references point into this object, so the reads above have to come before it
    // goes. Its mapping also ends before the folder is removed.
    file.reset();
    fs::remove_all(f.parent_path());
}

// The repacked matrices share a few large regions: every piece is aligned and apart from the others,
// a large one gets a region of its own, and the engine counts them (in whole huge pages) until the
// arena goes.
TEST(WeightArena, PiecesAreAlignedApartAndCountedUntilTheArenaGoes) {
    const std::uint64_t before = activeMemory();
    const std::uint64_t hugePage = std::uint64_t(2) << 20;
    {
        WeightArena arena;
        std::vector<std::pair<std::uint8_t*, std::size_t>> pieces;
        // Tiny pieces stand between large ones, so padding, a change of region and a piece too big
        // to share all occur in one arena. Without the half region the sizes add up to 7,300,168
        // bytes.
        std::size_t sizes[] = {1, 100, 2'300'000, WeightArena::regionBytes / 2, 64, 5'000'000, 3};
        for (std::size_t bytes : sizes) {
            auto* at = static_cast<std::uint8_t*>(arena.take(bytes));
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % 64, 0u) << bytes;
            // Fills the piece with its own index as a signature, which a later piece reaching into
            // it would overwrite.
            std::memset(at, int(pieces.size()), bytes);
            pieces.emplace_back(at, bytes);
        }
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const auto& [at, bytes] = pieces[i];
            // Read once all pieces have been handed out and filled. Overlapping neighbours meet at
            // an edge, so the first and the last byte are the ones to look at.
            EXPECT_EQ(at[0], std::uint8_t(i));
            EXPECT_EQ(at[bytes - 1], std::uint8_t(i)) << "piece " << i << " was overwritten";
        }
        std::uint64_t taken = arena.bytesTaken();
        EXPECT_GE(taken, std::accumulate(std::begin(sizes), std::end(sizes), std::uint64_t(0)));
        EXPECT_GE(activeMemory(), before + taken);
        // Rounding up to whole huge pages may add to what was taken, here by no more than two of
        // them, or 4,194,304 bytes.
        EXPECT_LE(activeMemory(), before + taken + 2 * hugePage);
    }
    EXPECT_EQ(activeMemory(), before);
}

// A repacked matrix that the reference path reads again from the file counts its codes again.
TEST_F(Loading, TheReferencePathCountsTheFilePagesItReadsAgain) {
    if (!kernels::bestKernels().dotBlocked)
        GTEST_SKIP() << "no blocked kernel on this CPU (the scalar kernels have none), so no matrix is repacked; "
                        "it runs on a CPU with AVX2";
    // Loaded for the fast path, so the matrices are repacked and the file's copies of their codes
    // need not stay in memory.
    auto model = loadModel(*folder, {ComputePrecision::fast});
    KVCacheList cache = model->newCache();
    std::vector<std::int32_t> prompt{1, 2, 3};
    // Run before the baseline, so workspaces that grow on first use are not mistaken for file
    // pages later.
    model->forward(prompt, cache);
    const std::uint64_t fast = activeMemory();
    model->setPrecision(ComputePrecision::reference);
    // Replaces the old cache instead of adding a second one. The prompt starts from the beginning
    // again, and the memory it takes stays comparable with the first run.
    cache = model->newCache();
    model->forward(prompt, cache);
    // The embedding's codes alone (4096 rows of 32 bytes) are read from the file again.
    EXPECT_GE(activeMemory(), fast + 4096 * 32);
}

TEST_F(Loading, ParseErrorsNameThePositionNeverTheText) {
    // The folder's name is part of the message; the file's text is not.
    fs::path f = copy("parse");
    // The bare words after the colon break the JSON, and since they are the very spot the parser
    // stops at, a message that quoted its input would show them.
    writeText(f / "config.json", "{\"model_type\": \"qwen2\", \"note\": private words here}");
    try {
        loadModel(f);
        ADD_FAILURE() << "loaded a damaged config";
    } catch (const ModelFormatError& e) {
        std::string message = e.what();
        EXPECT_NE(message.find("config.json"), std::string::npos) << message;
        EXPECT_NE(message.find("byte"), std::string::npos) << message;
        EXPECT_EQ(message.find("private"), std::string::npos) << message;
    }
    fs::remove_all(f);
}

// A bad setting must be refused before the first file is written, or a half-made model folder
// would be left behind.
TEST(RandomModelMaker, RefusesWhatTheRuntimeCouldNotLoadAndWritesNothing) {
    struct Case {
        const char* name;
        std::function<void(RandomModelSpec&)> change;
    };
    // Each entry spoils one field of the tiny model, which is valid otherwise, so the refusal can
    // be put down to that field.
    const Case cases[] = {
        {"group 0", [](RandomModelSpec& s) { s.groupSize = 0; }},
        {"group 48", [](RandomModelSpec& s) { s.groupSize = 48; }},
        {"7 bits", [](RandomModelSpec& s) { s.bits = 7; }},
        {"0 bits", [](RandomModelSpec& s) { s.bits = 0; }},
        {"no heads", [](RandomModelSpec& s) { s.heads = 0; }},
        {"no key/value heads", [](RandomModelSpec& s) { s.kvHeads = 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = RandomModelSpec::tiny();
        c.change(spec);
        fs::path f = scratch("refused");
        EXPECT_THROW(writeRandomModel(f, spec), ModelFormatError);
        // scratch() does not create the folder, so its presence here would mean that the writer
        // had started.
        EXPECT_FALSE(fs::exists(f));
    }
}

// The second shape multiplies to 2^64 elements, which wraps to 0. The third has 0 elements, but
// its first dimension, 2^64 - 1, does not fit a signed 64-bit integer. An honest shape of 3 x 0
// must still be accepted.
TEST(SafetensorsHeader, ShapesWhoseByteCountWrapsAreRefusedAndEmptyTensorsReadAsNothing) {
    // 2^62 floats need 2^64 bytes, which wraps to the zero bytes stored.
    for (const char* shape : {"[4611686018427387904]", "[4294967296, 4294967296]", "[18446744073709551615, 0]"}) {
        SCOPED_TRACE(shape);
        // The offsets claim zero bytes, which is what the wrapped size comes to. A comparison of
        // sizes alone would find them in agreement, so the overflow itself has to be noticed.
        std::string header =
            std::string(R"({"w": {"dtype": "F32", "shape": )") + shape + R"(, "data_offsets": [0, 0]}})";
        EXPECT_THROW(parseSafetensorsHeader(header, 0, nullptr, nullptr, "w.safetensors"), ModelFormatError);
    }
    const std::uint8_t byte = 0;
    // An empty tensor has no bytes to point at, so it has to read the same with a null data
    // pointer as with a real one.
    for (const std::uint8_t* data : {static_cast<const std::uint8_t*>(nullptr), &byte}) {
        auto tensors = parseSafetensorsHeader(R"({"e": {"dtype": "F16", "shape": [3, 0], "data_offsets": [0, 0]}})", 0,
                                              data, nullptr, "e.safetensors");
        const TensorView& empty = tensors.at("e");
        EXPECT_EQ(empty.elements(), 0);
        EXPECT_TRUE(empty.toFloats().empty());
        EXPECT_EQ(empty.toArray().nbytes(), 0u);
    }
}

TEST_F(Loading, AnUnknownArchitectureIsATypedError) {
    fs::path f = copy("unknown");
    auto json = nlohmann::json::parse(readText(f / "config.json"));
    // The rest of the config stays as it was, so the load fails over the architecture's name and
    // not over a missing field.
    json["model_type"] = "mamba9";
    writeText(f / "config.json", json.dump());
    try {
        loadModel(f);
        ADD_FAILURE() << "loaded an unknown architecture";
    } catch (const UnsupportedArchitectureError& e) {
        // The exception carries the name as a value of its own, so a caller need not pick it out
        // of the message.
        EXPECT_EQ(e.modelType(), "mamba9");
        EXPECT_NE(std::string(e.what()).find("mamba9"), std::string::npos);
    }
    EXPECT_TRUE(ArchitectureRegistry::shared().contains("qwen2"));
    fs::remove_all(f);
}

}  // namespace
}  // namespace murvel
