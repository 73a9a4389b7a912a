#pragma once

// The operator's record of which Brindlet was recorded and how (audit,
// schema 2), and the competitor-side records the snapshot shares with it.

#include "EvalKit/Competitive/CompetitiveScenario.hpp"
#include "EvalKit/JsonReader.hpp"
#include "EvalKit/JsonWriter.hpp"
#include "MurvelBase/Error.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel {

struct CompetitiveProductIdentity {
    std::string name;
    std::string version;
    std::string build;
    std::string executableSha256;
    std::string modelId;
    std::string modelSha256;

    // "name", "version", "build", "executable", "model", "model weights": those that differ.
    std::vector<std::string> differences(const CompetitiveProductIdentity& other) const;

    friend bool operator==(const CompetitiveProductIdentity&, const CompetitiveProductIdentity&) = default;
};

struct CompetitiveConfig {
    std::string tier;
    std::string completionLength;
    std::string persona;
    std::map<std::string, std::string> appInstructions;
    bool screenshotContext = false;
    bool clipboardContext = false;
    bool midlineCompletions = false;
    bool personalization = false;
    bool typingHistory = false;

    // A persona, or some non-empty application instruction; nothing trimmed.
    bool hasInstructions() const;
    CompetitiveContextSources offeredSources() const;
    // The snake_case names of the fields that differ, in declaration order.
    std::vector<std::string> differences(const CompetitiveConfig& other) const;

    friend bool operator==(const CompetitiveConfig&, const CompetitiveConfig&) = default;
};

enum class CompetitiveProvenance { preferences, settingsWindow, operatorDeclared };
inline constexpr std::array<CompetitiveProvenance, 3> allCompetitiveProvenances{
    CompetitiveProvenance::preferences, CompetitiveProvenance::settingsWindow, CompetitiveProvenance::operatorDeclared};
std::string_view rawValue(CompetitiveProvenance provenance);
std::optional<CompetitiveProvenance> competitiveProvenanceNamed(std::string_view raw);

struct CompetitiveHost {
    std::string machine;
    std::string chip;
    std::int64_t memoryGigabytes = 0;
    std::string os;
    std::string powerSource;
    bool lowPowerMode = false;

    friend bool operator==(const CompetitiveHost&, const CompetitiveHost&) = default;
};

struct CompetitiveCaptureSession {
    std::string id;
    std::chrono::sys_seconds startedAt{};
    std::chrono::sys_seconds endedAt{};
    CompetitiveProductIdentity product;
    CompetitiveConfig config;
    CompetitiveHost host;

    friend bool operator==(const CompetitiveCaptureSession&, const CompetitiveCaptureSession&) = default;
};

struct CompetitiveAudit {
    static constexpr std::int64_t schema = 2;
    static const std::array<std::string_view, 9> configFields;

    // A refusal of the audit; what() is the message shown.
    struct Error : murvel::Error {
        enum class Kind {
            unsupportedSchema,
            notBrindlet,
            invalidHash,
            unknownCompletionLength,
            missingProvenance,
            recordedOffPower
        };
        Kind kind;
        std::string payload;  // the name, hash label, length, setting or power state
        std::int64_t schema = 0;

        static Error unsupportedSchema(std::int64_t schema);
        static Error notBrindlet(const std::string& name);
        static Error invalidHash(const std::string& which);
        static Error unknownCompletionLength(const std::string& value);
        static Error missingProvenance(const std::string& setting);
        static Error recordedOffPower(const std::string& how);

        friend bool operator==(const Error& a, const Error& b) {
            return a.kind == b.kind && a.payload == b.payload && a.schema == b.schema;
        }

    private:
        Error(Kind kind, const std::string& message) : murvel::Error(message), kind(kind) {}
    };

    std::int64_t schemaVersion = schema;
    std::chrono::sys_seconds auditedAt{};
    CompetitiveProductIdentity product;
    CompetitiveConfig config;
    std::map<std::string, CompetitiveProvenance> provenance;
    CompetitiveHost host;
    std::vector<std::string> evidence;

    // Reads (schema probed first), decodes and validates; read and decode
    // failures are EvalFileError, refusals are Error.
    static CompetitiveAudit load(const std::string& path);
    void validate() const;

    friend bool operator==(const CompetitiveAudit&, const CompetitiveAudit&) = default;
};

// The JSON forms the audit and the snapshot share.
namespace competitivejson {
CompetitiveProductIdentity decodeProduct(const JsonReader& value);
CompetitiveConfig decodeConfig(const JsonReader& value);
CompetitiveHost decodeHost(const JsonReader& value);
CompetitiveCaptureSession decodeSession(const JsonReader& value);
JsonValue encode(const CompetitiveProductIdentity& product);
JsonValue encode(const CompetitiveConfig& config);
JsonValue encode(const CompetitiveHost& host);
JsonValue encode(const CompetitiveCaptureSession& session);
}  // namespace competitivejson

}  // namespace murvel
