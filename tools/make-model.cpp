// Writes a random-weight model in the hub's 4-bit layout:
//   murvel-make-model <folder> [--preset tiny|qwen2.5-0.5b] [--hidden N] [--layers N]
//                     [--intermediate N] [--heads N] [--kv-heads N] [--vocab N] [--group N] [--bits N]
//                     [--seed N] [--shard-bytes N] [--bf16] [--untied] [--tokenizer-from <folder>]
#include "LocalLM/Error.hpp"
#include "LocalLMTesting/ModelMaker.hpp"

#include <cerrno>
#include <cstdio>
#include <limits>
#include <cstdlib>
#include <string>

namespace {

// Returns the exit status so that callers can write "return usage(...)". Status 2 means a wrong
// command line, while a failed write ends with 1.
int usage(const char* why) {
    std::fprintf(stderr,
                 "murvel-make-model: %s\nusage: murvel-make-model <folder> [--preset tiny|qwen2.5-0.5b] "
                 "[--hidden N] [--layers N] [--intermediate N] [--heads N] [--kv-heads N] [--vocab N] "
                 "[--group N] [--bits N] [--seed N] [--shard-bytes N] [--bf16] [--untied] "
                 "[--tokenizer-from <folder>]\n",
                 why);
    return 2;
}

// A decimal that fits the field it sets (int dimensions; sizes and seeds up to 2^62).
bool number(const std::string& text, long long& out, long long limit) {
    char* end = nullptr;
    // strtoll reports overflow through errno but does not clear it on success, so an older error
    // would make a good number look bad.
    errno = 0;
    out = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be used up: "12x" stops at the x and is refused. Empty text needs its
    // own test, since strtoll would return 0 with end on the closing NUL. Negative numbers parse
    // and are then refused by the range check.
    return !text.empty() && end && *end == '\0' && errno == 0 && out >= 0 && out <= limit;
}

}  // namespace

int main(int argc, char** argv) {
    // A leading dash means an option stands where the folder belongs; without this check the model
    // would go to a folder named like the option.
    if (argc < 2 || argv[1][0] == '-') return usage("a target folder is required");
    // Options change this spec from left to right, so a later one overrides an earlier one.
    murvel::RandomModelSpec spec;
    std::string folder = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--bf16") {
            spec.floatType = murvel::DType::bfloat16;
            continue;
        }
        if (flag == "--untied") {
            spec.tiedEmbedding = false;
            continue;
        }
        // The two options without a value were handled above, so whatever gets here takes the next
        // argument. The check keeps ++i within argv.
        if (i + 1 >= argc) return usage(("missing value for " + flag).c_str());
        std::string value = argv[++i];
        // A preset replaces the whole spec, including what earlier options set. Give it first:
        // "--preset tiny --hidden 64" keeps the 64, the reverse order does not.
        if (flag == "--preset") {
            if (value == "tiny")
                spec = murvel::RandomModelSpec::tiny();
            else if (value == "qwen2.5-0.5b")
                spec = murvel::RandomModelSpec::qwen25HalfB();
            else
                return usage(("unknown preset " + value).c_str());
            continue;
        }
        if (flag == "--tokenizer-from") {
            spec.tokenizerSource = value;
            continue;
        }
        long long n = 0;
        // Only these two fields are 64 bits wide. The others are limited to the largest int, so
        // the int(n) casts below cannot lose anything.
        const bool wide = flag == "--seed" || flag == "--shard-bytes";
        if (!number(value, n, wide ? (1ll << 62) : std::numeric_limits<int>::max()))
            return usage(("not a number in range for " + flag).c_str());
        if (flag == "--hidden")
            spec.hidden = int(n);
        else if (flag == "--layers")
            spec.layers = int(n);
        else if (flag == "--intermediate")
            spec.intermediate = int(n);
        else if (flag == "--heads")
            spec.heads = int(n);
        else if (flag == "--kv-heads")
            spec.kvHeads = int(n);
        else if (flag == "--vocab")
            spec.vocabulary = int(n);
        else if (flag == "--group")
            spec.groupSize = int(n);
        else if (flag == "--bits")
            spec.bits = int(n);
        else if (flag == "--seed")
            spec.seed = std::uint64_t(n);
        else if (flag == "--shard-bytes")
            spec.maxShardBytes = std::uint64_t(n);
        else
            return usage(("unknown option " + flag).c_str());
    }
    // Validated once all options are in, because they can depend on each other, and before
    // writing, so a refused spec counts as a usage error and leaves no files from the writer.
    try {
        murvel::validate(spec);
    } catch (const murvel::LocalLMError& e) {
        return usage(e.what());
    }
    try {
        murvel::writeRandomModel(folder, spec);
    } catch (const murvel::LocalLMError& e) {
        std::fprintf(stderr, "murvel-make-model: %s\n", e.what());
        // The arguments were accepted by now, so a failure here is reported without the usage
        // text. The second handler does the same for standard exceptions, such as a filesystem
        // error.
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "murvel-make-model: %s\n", e.what());
        return 1;
    }
    std::printf("wrote %s\n", folder.c_str());
    return 0;
}
