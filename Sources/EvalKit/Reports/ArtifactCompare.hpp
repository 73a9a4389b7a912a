#pragma once

#include "EvalKit/RunArtifact.hpp"
#include "EvalKit/StrategySummary.hpp"
#include "MurvelBase/Error.hpp"

#include <string>
#include <string_view>
#include <vector>

// One strategy of one recorded run against one strategy of another, paired by
// case id, without running a model.
namespace murvel::ArtifactCompare {

struct Spec {
    std::string path;      // as typed
    std::string strategy;  // exact, case-sensitive

    // "path:strategy", split at the last colon.
    static Spec parse(std::string_view raw);

    friend bool operator==(const Spec&, const Spec&) = default;
};

struct Error : murvel::Error {
    enum class Kind {
        needExactlyTwo,
        missingStrategySeparator,
        emptyPath,
        emptyStrategy,
        unknownStrategy,
        corpusMismatch,
        splitMismatch,
        noOverlappingCases
    };
    Kind kind;
    // The payload of the kind: the count, the raw argument, the names or the
    // two corpus texts; unused members stay empty.
    int count = 0;
    std::string argument;
    std::string name;
    std::string inFile;
    std::vector<std::string> available;
    std::string a;
    std::string b;

    static Error needExactlyTwo(int received);
    static Error missingStrategySeparator(std::string raw);
    static Error emptyPath(std::string raw);
    static Error emptyStrategy(std::string raw);
    static Error unknownStrategy(std::string name, std::string inFile, std::vector<std::string> available);
    static Error corpusMismatch(std::string a, std::string b);
    static Error splitMismatch(std::string a, std::string b);
    static Error noOverlappingCases();

    std::string description() const { return what(); }

    friend bool operator==(const Error& x, const Error& y) {
        return x.kind == y.kind && x.count == y.count && x.argument == y.argument && x.name == y.name &&
               x.inFile == y.inFile && x.available == y.available && x.a == y.a && x.b == y.b;
    }

private:
    Error(Kind kind, const std::string& message) : murvel::Error(message), kind(kind) {}
};

struct Result {
    std::string aPath;
    std::string bPath;
    ModelMeta aModel;
    ModelMeta bModel;
    RunArtifact artifact;  // a's metadata, both strategies, the four comparisons
};

// Errors are Error values, or the run file reader's errors unchanged.
Result run(const std::vector<Spec>& specs, const EvalRunner::Options& options);

}  // namespace murvel::ArtifactCompare
