// The model's files replaced or deleted under the running application (an
// update of the hub cache, a user deleting the folder), while the model is
// loaded and while it loads: nothing crashes, the next load notices through
// its integrity check, and the application's predictor answers from the
// dictionary meanwhile.
#include "ModelRuntime/HubDownloader.hpp"
#include "ModelRuntime/ModelRuntime.hpp"
#include "ModelRuntime/ModelsDirectory.hpp"
#include "MurvelApp/Shell/PredictorSetup.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

namespace murvel {
namespace fs = std::filesystem;

namespace {

constexpr const char* kModelID = "local/tiny-qwen2-4bit";

GenerationConfig greedy() {
    return GenerationConfig(4, 0, 1);
}

// What happens to the snapshot folder.
using Change = std::function<void(const fs::path& folder)>;

// Replaced the way an update replaces a file: a new file renamed over the old one.
void replaceByRename(const fs::path& file, const std::string& bytes) {
    const fs::path next = file.string() + ".new";
    std::ofstream(next, std::ios::binary) << bytes;
    fs::rename(next, file);
}

std::string firstBytes(const fs::path& file, std::size_t n) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes(n, '\0');
    in.read(bytes.data(), std::streamsize(n));
    bytes.resize(std::size_t(in.gcount()));
    return bytes;
}

struct Case {
    const char* name;
    Change change;
    const char* noticed;  // what the next load's failure says
};
const Change deleteFolder = [](const fs::path& folder) { fs::remove_all(folder); };
const Change truncateWeights = [](const fs::path& folder) {
    const fs::path weights = folder / "model.safetensors";
    replaceByRename(weights, firstBytes(weights, fs::file_size(weights) / 2));
};
const Change deleteWeights = [](const fs::path& folder) { fs::remove(folder / "model.safetensors"); };

// Hands the real downloader's folder on, changing it first once: the files
// change after the integrity check passed and before the load maps them.
class ChangingDownloader final : public ModelDownloader {
public:
    ChangingDownloader(const fs::path& base, Change change)
        : real_(std::make_shared<HubDownloader>(base)), change_(std::move(change)) {}
    fs::path download(const std::string& id, const std::optional<std::string>& revision,
                      const std::vector<std::string>& patterns, bool background,
                      const Progress& progress) const override {
        fs::path folder = real_->download(id, revision, patterns, background, progress);
        if (change_) std::exchange(change_, nullptr)(folder);
        return folder;
    }

private:
    std::shared_ptr<HubDownloader> real_;
    mutable Change change_;
};

class ModelFilesChanging : public ::testing::Test {
protected:
    // A fresh copy of the shipped tiny model where the runtime finds it.
    void placeModel() {
        folder_ = ModelsDirectory::legacyModels(base_.path()) / "local" / "tiny-qwen2-4bit";
        fs::remove_all(folder_);
        fs::create_directories(folder_.parent_path());
        fs::copy(fs::path(MURVEL_FIXTURES_DIR) / "models" / "tiny-qwen2-4bit", folder_, fs::copy_options::recursive);
        fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::add);
        for (const auto& entry : fs::directory_iterator(folder_))
            fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
    }

    std::shared_ptr<ModelRuntime> runtime(std::shared_ptr<ModelDownloader> downloader = nullptr) {
        ModelRuntime::Parts parts;
        parts.downloader = std::move(downloader);
        return std::make_shared<ModelRuntime>(ModelChoice::uncatalogued(kModelID), base_.path(), 120, parts);
    }

    // The application's predictor over `model` answers (from the dictionary when the model cannot).
    static std::optional<Suggestion> suggestionFor(const std::shared_ptr<ModelRuntime>& model) {
        auto predictor = makeApplicationPredictor(ModelChoice::uncatalogued(kModelID), model,
                                                  MurvelSettings::defaultValue());
        TextContext context;
        context.textBeforeCursor = "Please come tomo";
        return predictor->complete(context);
    }

    testing::TemporaryFolder base_{"model-files"};
    fs::path folder_;
};

const Case cases[] = {
    {"the folder deleted", deleteFolder, "was not found"},
    {"the weights replaced by a truncated file", truncateWeights, "\u201cmodel.safetensors\u201d in "},
    {"the weights deleted", deleteWeights, "has no .safetensors weights"},
};

TEST_F(ModelFilesChanging, WhileLoadedTheModelAnswersOnAndTheNextLoadNotices) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        placeModel();
        auto model = runtime();
        ASSERT_NO_THROW(model->generate("Hello", greedy(), nullptr));
        c.change(folder_);
        // The loaded model keeps the files it mapped: it answers on.
        EXPECT_NO_THROW(model->generate("Hello there", greedy(), nullptr));
        model->unloadNow();
        EXPECT_ANY_THROW(model->generate("Hello", greedy(), nullptr)) << "the next load must notice";
        EXPECT_EQ(model->state().kind(), ModelRuntime::State::Kind::failed);
        const auto suggestion = suggestionFor(model);
        ASSERT_TRUE(suggestion.has_value()) << "the dictionary answers meanwhile";
        EXPECT_EQ(suggestion->text, "rrow");
        EXPECT_NE(model->state().message().find(c.noticed), std::string::npos) << model->state().message();
    }
}

TEST_F(ModelFilesChanging, WhileLoadingTheLoadFailsCleanlyAndTheNextOneNotices) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        placeModel();
        auto model = runtime(std::make_shared<ChangingDownloader>(base_.path(), c.change));
        EXPECT_ANY_THROW(model->generate("Hello", greedy(), nullptr));
        EXPECT_EQ(model->state().kind(), ModelRuntime::State::Kind::failed);
        const auto suggestion = suggestionFor(model);
        ASSERT_TRUE(suggestion.has_value()) << "the dictionary answers meanwhile";
        EXPECT_EQ(suggestion->text, "rrow");
        // The next load goes through the integrity check, which now sees the change.
        EXPECT_ANY_THROW(model->generate("Hello", greedy(), nullptr));
        EXPECT_EQ(model->state().kind(), ModelRuntime::State::Kind::failed);
        EXPECT_NE(model->state().message().find(c.noticed), std::string::npos) << model->state().message();
    }
}

}  // namespace
}  // namespace murvel
