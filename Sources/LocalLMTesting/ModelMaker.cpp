/*
 * Writes a Qwen2-style model with random quantised weights from a handful of dimensions.
 * writeRandomModel validates the spec, has Writer build every tensor in memory, moves them into
 * shards, and writes those followed by the index, config.json and any tokenizer files. All values
 * come from one Random stream, so the seed and the order of the Writer calls fix them: adding,
 * resizing or moving a tensor changes those built after it.
 */
#include "LocalLMTesting/ModelMaker.hpp"

#include "LocalLM/Error.hpp"
#include "LocalLM/Safetensors.hpp"
#include "LocalLMTesting/TokenizerFiles.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <fstream>

namespace murvel {
namespace {

// Fast, reproducible bytes (xorshift64*); model weights need no better randomness.
struct Random {
    std::uint64_t state;
    // The + 1 gives seed 0 a nonzero state; from zero the shifts would yield only zeros.
    explicit Random(std::uint64_t seed) : state(seed * 0x9e3779b97f4a7c15ull + 1) {}
    std::uint64_t next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545f4914f6cdd1dull;
    }
    // The top 24 bits over 2^24: exact in a float, and below 1.
    float uniform() { return float(next() >> 40) / float(1 << 24); }
};

// Any type other than float32 and bfloat16 is encoded as float16, the same fallback that names the
// type in config.json.
std::vector<std::uint8_t> floats(const std::vector<float>& values, DType type) {
    std::vector<std::uint8_t> bytes(values.size() * sizeOf(type));
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (type == DType::float32) {
            std::memcpy(bytes.data() + i * 4, &values[i], 4);
        } else {
            std::uint16_t h = type == DType::bfloat16 ? floatToBfloat16(values[i]) : floatToFloat16(values[i]);
            std::memcpy(bytes.data() + i * 2, &h, 2);
        }
    }
    return bytes;
}

// Holds the spec by reference, so the spec must outlive it, and keeps the whole model in memory
// until it is sharded.
struct Writer {
    const RandomModelSpec& spec;
    Random random;
    std::vector<TensorToWrite> tensors;

    // Values are uniform from centre - spread up to centre + spread: 1.0 and 0.1 give 0.9 to 1.1.
    void vector(const std::string& name, int n, float centre, float spread) {
        std::vector<float> v(static_cast<std::size_t>(n));
        for (auto& x : v) x = centre + spread * (random.uniform() * 2 - 1);
        tensors.push_back({name, spec.floatType, {n}, floats(v, spec.floatType)});
    }

    // Codes are uniform; scale and bias put each weight in ±amplitude around zero, as trained
    // matrices roughly are, so activations stay finite through many layers.
    void quantized(const std::string& path, int rows, int cols, float amplitude) {
        // After validate, the widths writeRandomModel passes meet both conditions, since a
        // multiple of 32 columns fills whole words at any bit count. The product is taken in 64
        // bits so that a large width cannot overflow.
        if (cols % spec.groupSize != 0 || (std::int64_t(cols) * spec.bits) % 32 != 0)
            throw ModelFormatError("width " + std::to_string(cols) + " does not fit group size " +
                                   std::to_string(spec.groupSize) + " at " + std::to_string(spec.bits) + " bits");
        std::size_t words = std::size_t(cols) * spec.bits / 32;
        std::vector<std::uint8_t> packed(std::size_t(rows) * words * 4);
        // The last copy may be 4 bytes: at 3 bits, 32 columns take 3 words, so an odd number of
        // such rows ends halfway through a random number.
        for (std::size_t i = 0; i < packed.size(); i += 8) {
            std::uint64_t r = random.next();
            std::memcpy(packed.data() + i, &r, std::min<std::size_t>(8, packed.size() - i));
        }
        int groups = cols / spec.groupSize;
        // The highest code, 15 at 4 bits. A group with a = 0.15 gets scale 0.02 and bias -0.15, so
        // code 0 decodes to -0.15 and code 15 to 0.15. `a` itself varies from half to one and a
        // half times the amplitude.
        float levels = float((1 << spec.bits) - 1);
        std::vector<float> scales(std::size_t(rows) * groups), biases(scales.size());
        for (std::size_t i = 0; i < scales.size(); ++i) {
            float a = amplitude * (0.5f + random.uniform());
            scales[i] = 2 * a / levels;
            biases[i] = -a;
        }
        tensors.push_back({path + ".weight", DType::uint32, {rows, std::int64_t(words)}, std::move(packed)});
        tensors.push_back({path + ".scales", spec.floatType, {rows, groups}, floats(scales, spec.floatType)});
        tensors.push_back({path + ".biases", spec.floatType, {rows, groups}, floats(biases, spec.floatType)});
    }
};

// A failed open leaves the stream in a failed state, so the one check after writing reports it as
// well.
void writeJson(const std::filesystem::path& path, const nlohmann::json& json) {
    std::ofstream out(path);
    out << json.dump(2) << "\n";
    if (!out) throw ModelFormatError("cannot write " + path.string());
}

}  // namespace

// Heads are 896 / 14 = 64 wide, and both 896 and 4864 are multiples of 64. Fields not set here
// keep the struct's defaults.
RandomModelSpec RandomModelSpec::qwen25HalfB() {
    RandomModelSpec s;
    s.hidden = 896;
    s.layers = 24;
    s.intermediate = 4864;
    s.heads = 14;
    s.kvHeads = 2;
    s.vocabulary = 151936;
    return s;
}

// The defaults are the tiny model, so changing one changes this preset too.
RandomModelSpec RandomModelSpec::tiny() {
    return RandomModelSpec{};
}

// Only joins the path; whether the folder exists is not checked.
std::filesystem::path fixtureTokenizerFolder(const std::filesystem::path& root) {
    return root / "Tests" / "Fixtures" / "models" / "tiny-qwen2-4bit";
}

// The positive check comes first because the heads and key/value heads are divisors further down.
// The vocabulary is not held to the group size: it counts rows, and groups run along columns.
void validate(const RandomModelSpec& spec) {
    if (spec.hidden <= 0 || spec.layers <= 0 || spec.heads <= 0 || spec.kvHeads <= 0 || spec.vocabulary <= 0 ||
        spec.intermediate <= 0)
        throw ModelFormatError("every dimension must be positive");
    // The parameters the runtime reads, so that nothing is written that it would refuse.
    if (spec.groupSize != 32 && spec.groupSize != 64 && spec.groupSize != 128)
        throw ModelFormatError("group size " + std::to_string(spec.groupSize) + " is not one of 32, 64, 128");
    if (spec.bits < 2 || spec.bits > 8 || spec.bits == 7)
        throw ModelFormatError(std::to_string(spec.bits) + " bits is not one of 2, 3, 4, 5, 6, 8");
    // Rotary position embedding turns the values of a head in pairs, hence the even size.
    if (spec.hidden % spec.heads != 0 || spec.heads % spec.kvHeads != 0 || (spec.hidden / spec.heads) % 2 != 0)
        throw ModelFormatError("the hidden size must split into heads of even size, the heads into key/value heads");
    for (int cols : {spec.hidden, spec.intermediate})
        if (cols % spec.groupSize != 0)
            throw ModelFormatError("width " + std::to_string(cols) + " does not fit group size " +
                                   std::to_string(spec.groupSize));
}

void writeRandomModel(const std::filesystem::path& folder, const RandomModelSpec& spec) {
    namespace fs = std::filesystem;
    // Checked before the folder exists, so a refused spec leaves nothing behind.
    validate(spec);
    fs::create_directories(folder);
    const int D = spec.hidden, d = spec.hidden / spec.heads, I = spec.intermediate;
    Writer w{spec, Random(spec.seed), {}};
    // A projection sums D products, so weights of about 1/sqrt(D) keep the result near the size of
    // its input: 0.033 for 896. down_proj sums over the feed-forward width and uses that instead.
    // Embedding rows are looked up rather than summed, so they get amplitude 1.
    float amplitude = 1.0f / std::sqrt(float(D));
    w.quantized("model.embed_tokens", spec.vocabulary, D, 1.0f);
    if (!spec.tiedEmbedding) w.quantized("lm_head", spec.vocabulary, D, amplitude);
    // Queries, keys and values have bias vectors and the other projections none, as in Qwen2. Key
    // and value rows shrink with kvHeads: 2 heads of 64 make 128 rows against 896 for queries.
    for (int i = 0; i < spec.layers; ++i) {
        std::string l = "model.layers." + std::to_string(i) + ".";
        w.vector(l + "input_layernorm.weight", D, 1.0f, 0.1f);
        w.vector(l + "post_attention_layernorm.weight", D, 1.0f, 0.1f);
        w.quantized(l + "self_attn.q_proj", spec.heads * d, D, amplitude * 2);
        w.vector(l + "self_attn.q_proj.bias", spec.heads * d, 0.0f, 0.1f);
        w.quantized(l + "self_attn.k_proj", spec.kvHeads * d, D, amplitude * 2);
        w.vector(l + "self_attn.k_proj.bias", spec.kvHeads * d, 0.0f, 0.1f);
        w.quantized(l + "self_attn.v_proj", spec.kvHeads * d, D, amplitude);
        w.vector(l + "self_attn.v_proj.bias", spec.kvHeads * d, 0.0f, 0.1f);
        w.quantized(l + "self_attn.o_proj", D, spec.heads * d, amplitude);
        w.quantized(l + "mlp.gate_proj", I, D, amplitude);
        w.quantized(l + "mlp.up_proj", I, D, amplitude);
        w.quantized(l + "mlp.down_proj", D, I, 1.0f / std::sqrt(float(I)));
    }
    w.vector("model.norm.weight", D, 1.0f, 0.1f);

    // Shards in the hub's naming; the index is written even for one file, as the converter does.
    std::vector<std::vector<TensorToWrite>> shards(1);
    std::uint64_t current = 0, total = 0;
    for (auto& t : w.tensors) {
        total += t.bytes.size();
        // A tensor over the limit gets a shard of its own, and `current > 0` prevents an empty one
        // before it.
        if (spec.maxShardBytes && current > 0 && current + t.bytes.size() > spec.maxShardBytes) {
            shards.emplace_back();
            current = 0;
        }
        current += t.bytes.size();
        // The move empties `t`, so its size has to be added up before this.
        shards.back().push_back(std::move(t));
    }
    nlohmann::json weightMap = nlohmann::json::object();
    for (std::size_t s = 0; s < shards.size(); ++s) {
        char name[64];
        if (shards.size() == 1)
            std::snprintf(name, sizeof name, "model.safetensors");
        else
            std::snprintf(name, sizeof name, "model-%05zu-of-%05zu.safetensors", s + 1, shards.size());
        writeSafetensors(folder / name, shards[s]);
        for (const auto& t : shards[s]) weightMap[t.name] = name;
    }
    writeJson(folder / "model.safetensors.index.json",
              {{"metadata", {{"total_size", total}}}, {"weight_map", weightMap}});

    nlohmann::json quantization = {{"group_size", spec.groupSize}, {"bits", spec.bits}};
    // The end-of-sequence id is the last one of the vocabulary, so it is in range for any size.
    nlohmann::json config = {
        {"architectures", {"Qwen2ForCausalLM"}},
        {"model_type", spec.modelType},
        {"hidden_size", D},
        {"num_hidden_layers", spec.layers},
        {"intermediate_size", I},
        {"num_attention_heads", spec.heads},
        {"num_key_value_heads", spec.kvHeads},
        {"vocab_size", spec.vocabulary},
        {"max_position_embeddings", spec.maxPositions},
        {"rms_norm_eps", 1e-6},
        {"rope_theta", spec.ropeTheta},
        {"rope_scaling", nullptr},
        {"tie_word_embeddings", spec.tiedEmbedding},
        {"hidden_act", "silu"},
        {"torch_dtype", spec.floatType == DType::bfloat16  ? "bfloat16"
                        : spec.floatType == DType::float32 ? "float32"
                                                           : "float16"},
        {"eos_token_id", spec.vocabulary - 1},
        {"quantization", quantization},
        {"quantization_config", quantization},
    };
    writeJson(folder / "config.json", config);

    if (spec.tokenizerSource) writeTokenizerFiles(*spec.tokenizerSource, folder, spec.vocabulary);
}

}  // namespace murvel
