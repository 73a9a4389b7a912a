#pragma once

// Brindlet's frozen behaviour on every scenario (schema 2), recorded outside
// the benchmark, its cross-check against the corpus and the audit, and its
// scoring as an ordinary run named "brindlet-frozen".

#include "EvalKit/Competitive/CompetitiveAudit.hpp"
#include "EvalKit/Competitive/CompetitiveCorpus.hpp"
#include "EvalKit/RunArtifact.hpp"
#include "MurvelBase/Error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace murvel {

struct FrozenCompetitiveCase {
    std::string id;
    std::string sessionId;
    std::string suggestion;  // empty: Brindlet showed nothing
    std::optional<double> timeToFirstGhostMs;
    std::optional<double> timeToStableMs;
    std::optional<std::string> fullAcceptedText;
    std::vector<std::string> partialAcceptChunks;
    std::optional<std::string> resuggestion;
    bool manuallyVerified = false;
    std::optional<std::string> note;

    friend bool operator==(const FrozenCompetitiveCase&, const FrozenCompetitiveCase&) = default;
};

struct CompetitiveSnapshot {
    static constexpr std::int64_t schema = 2;
    static constexpr std::string_view strategyName = "brindlet-frozen";

    // A refusal of the snapshot; what() is the message shown.
    struct Error : murvel::Error {
        enum class Kind {
            unsupportedSchema,
            corpusMismatch,
            duplicateID,
            duplicateSession,
            missingCase,
            unknownCase,
            unknownSession,
            unverifiedCase,
            invalidInteraction,
            productChanged,
            offPower,
            configurationChanged,
            mislabelledSource,
            uncontrollableAblation
        };
        Kind kind;
        std::string first;   // the id, scenario, session or expected hash the message names first
        std::string second;  // the session, source or actual hash it names second
        std::vector<std::string> fields;
        std::int64_t schema = 0;

        static Error unsupportedSchema(std::int64_t schema);
        static Error corpusMismatch(const std::string& expected, const std::string& actual);
        static Error duplicateID(const std::string& id);
        static Error duplicateSession(const std::string& id);
        static Error missingCase(const std::string& id);
        static Error unknownCase(const std::string& id);
        static Error unknownSession(const std::string& scenario, const std::string& session);
        static Error unverifiedCase(const std::string& id);
        static Error invalidInteraction(const std::string& id);
        static Error productChanged(const std::string& session, const std::vector<std::string>& fields);
        static Error offPower(const std::string& session);
        static Error configurationChanged(const std::string& scenario, const std::vector<std::string>& fields);
        static Error mislabelledSource(const std::string& scenario, const std::string& source);
        static Error uncontrollableAblation(const std::string& scenario, const std::string& source);

        friend bool operator==(const Error& a, const Error& b) {
            return a.kind == b.kind && a.first == b.first && a.second == b.second && a.fields == b.fields &&
                   a.schema == b.schema;
        }

    private:
        Error(Kind kind, const std::string& message) : murvel::Error(message), kind(kind) {}
    };

    std::int64_t schemaVersion = schema;
    std::chrono::sys_seconds recordedAt{};
    // The identity of the recorded corpus: the SHA-256 over its file and its
    // saved screenshots, the same value as the corpus's own sha256.
    std::string corpusSha256;
    std::vector<CompetitiveCaptureSession> sessions;
    std::vector<FrozenCompetitiveCase> cases;

    // Reads (schema probed first) and decodes; nothing else is checked.
    static CompetitiveSnapshot load(const std::string& path);
    static CompetitiveSnapshot decode(std::string_view bytes, const std::string& label);
    // Pretty-printed, keys sorted, slashes unescaped, absent optionals left out.
    std::string encoded() const;
    // Replaces the file through a temporary file and a rename, so an
    // interrupted write never leaves a damaged snapshot.
    void write(const std::string& path) const;

    void validate(const CompetitiveCorpus& corpus, const CompetitiveAudit& audit) const;

    // Validates, then scores every frozen suggestion against the given cases
    // exactly like an own run.
    RunArtifact scoredArtifact(const CompetitiveCorpus& corpus, const CompetitiveAudit& audit,
                               const std::vector<EvalCase>& cases) const;

    friend bool operator==(const CompetitiveSnapshot&, const CompetitiveSnapshot&) = default;
};

}  // namespace murvel
