#pragma once

// The private competitive corpus (schema 1): its scenarios, their checks, the
// coverage a head-to-head needs, and its identity, a SHA-256 over the file and
// every saved screenshot it names.

#include "EvalKit/Competitive/CompetitiveScenario.hpp"
#include "EvalKit/EvalCase.hpp"
#include "MurvelBase/Error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace murvel {

struct CompetitiveCorpus {
    // A refusal of the corpus; what() is the message shown.
    struct Error : murvel::Error {
        enum class Kind {
            unsupportedSchema,
            duplicateID,
            missingGold,
            invalidNegative,
            invalidScreenshotPath,
            screenshotRequired,
            missingScreenshot,
            ocrReturnedNoText,
            invalidSelection,
            invalidClipboard,
            incompleteCoverage,
            emptyCorpus
        };
        Kind kind;
        std::string id;      // the scenario's id
        std::string path;    // the screenshot path as written
        std::string reason;  // of incompleteCoverage
        std::int64_t schema = 0;

        static Error unsupportedSchema(std::int64_t schema);
        static Error duplicateID(const std::string& id);
        static Error missingGold(const std::string& id);
        static Error invalidNegative(const std::string& id);
        static Error invalidScreenshotPath(const std::string& id, const std::string& path);
        static Error screenshotRequired(const std::string& id);
        static Error missingScreenshot(const std::string& id, const std::string& path);
        static Error ocrReturnedNoText(const std::string& id);
        static Error invalidSelection(const std::string& id);
        static Error invalidClipboard(const std::string& id);
        static Error incompleteCoverage(const std::string& reason);
        static Error emptyCorpus();

        friend bool operator==(const Error& a, const Error& b) {
            return a.kind == b.kind && a.id == b.id && a.path == b.path && a.reason == b.reason && a.schema == b.schema;
        }

    private:
        Error(Kind kind, const std::string& message) : murvel::Error(message), kind(kind) {}
    };

    // The text of a saved screenshot, or none; called once per OCR scenario,
    // one after another, with the resolved location inside the corpus folder.
    // Its own exceptions pass through.
    using Recognizer = std::function<std::optional<std::string>(const std::filesystem::path& image)>;

    std::string path;  // the standardised absolute path of the file
    std::int64_t version = 0;
    std::string sha256;
    std::vector<CompetitiveScenario> scenarios;
    std::filesystem::path rootDirectory;

    // Reads, hashes and checks the corpus; read and decode failures are
    // EvalFileError, refusals are Error.
    static CompetitiveCorpus load(const std::string& path, bool requireFullCoverage);

    void validateCoverage() const;

    std::vector<EvalCase> materializeCases(const Recognizer& ocr) const;
    std::vector<EvalCase> casesWithoutOCR() const;

    // The screenshot's location, resolved (symbolic links included); none
    // when the path is unsafe or its target lies outside the corpus folder.
    std::optional<std::filesystem::path> screenshotLocation(const std::string& asset) const;
};

}  // namespace murvel
