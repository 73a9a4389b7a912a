/*
 * Turns a model config into a folder of random weights under that family's tensor names and
 * dimensions. The config is parsed into a shape, a plan function walks the shape and lists the
 * tensors in a Planner, and only then are bytes made, one shard at a time. A single Random runs
 * through the list in plan order, so a spec gives the same values each time, and moving a shard
 * boundary changes which file holds a tensor but not its contents. Planning must be complete
 * before shards are cut, since they point into the planner's list.
 */
#include "LocalLMTesting/FamilyModelMaker.hpp"

#include "LocalLM/DType.hpp"
#include "LocalLM/Error.hpp"
#include "LocalLM/ModelConfig.hpp"
#include "LocalLM/Models/Gemma3.hpp"
#include "LocalLM/Models/Gemma4.hpp"
#include "LocalLM/Models/Llama.hpp"
#include "LocalLM/Models/Qwen3.hpp"
#include "LocalLM/Safetensors.hpp"
#include "LocalLMTesting/TokenizerFiles.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>

namespace murvel {
namespace {

// A tensor before its bytes exist. Shape and type are enough to know its size, so shards can be
// cut without holding any weights.
struct PlannedTensor {
    std::string name;
    enum class Kind { codes, scales, biases, ones, zeros } kind;
    Shape shape;
    DType dtype;
    // Read for scales and biases only. Both tensors of a matrix must carry the same value, or the
    // biases no longer cancel the mean of the codes.
    float scale = 0;  // weight spread of a quantised matrix
    // Data bytes alone, without the file's header: 128256 rows of 256 words take 131,334,144
    // bytes.
    std::uint64_t bytes() const { return std::uint64_t(elementCount(shape)) * sizeOf(dtype); }
};

class Planner {
public:
    Planner(int groupSize, int bits) : groupSize_(groupSize), bits_(bits) {}

    // Plans the three tensors of one matrix with `rows` outputs and `cols` inputs. Each row is
    // packed by itself: 2048 columns at 4 bits fill 256 words and, in groups of 64, need 32 scales
    // and 32 biases. A width that leaves part of a group or of a word is refused, such as 100
    // columns with groups of 64.
    void quantized(const std::string& path, int rows, int cols) {
        if (cols % groupSize_ != 0 || (cols * bits_) % 32 != 0)
            throw ModelFormatError("'" + path + "' has " + std::to_string(cols) +
                                   " columns, which do not fit groups of " + std::to_string(groupSize_));
        // Codes spread uniformly over 0..15 give weights of spread about 1/sqrt(cols).
        float spread = float(1.0 / (4.6 * std::sqrt(double(cols))));
        tensors.push_back({path + ".weight", PlannedTensor::Kind::codes, {rows, cols * bits_ / 32}, DType::uint32, 0});
        // 4.6 is about the standard deviation of a uniform code from 0 to 15, so scale times code
        // spreads by 1/sqrt(cols). For 2048 columns the scale is near 0.0048 and the weights
        // spread by about 0.022, which keeps a sum over a whole row near the size of its inputs.
        tensors.push_back(
            {path + ".scales", PlannedTensor::Kind::scales, {rows, cols / groupSize_}, DType::bfloat16, spread});
        tensors.push_back(
            {path + ".biases", PlannedTensor::Kind::biases, {rows, cols / groupSize_}, DType::bfloat16, spread});
    }
    // Not quantised, and constant, so it takes nothing from the random stream.
    void vector(const std::string& name, int n, bool ones) {
        tensors.push_back(
            {name, ones ? PlannedTensor::Kind::ones : PlannedTensor::Kind::zeros, {n}, DType::bfloat16, 0});
    }

    std::vector<PlannedTensor> tensors;

private:
    int groupSize_, bits_;
};

class Random {
public:
    // A zero state would stay zero for good; the + 1 makes seed 0 start from 1.
    explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint64_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    // In [0, 1). The top 24 bits fit a float's significand exactly, so nothing rounds up to 1.
    float uniform() { return float(next() >> 40) / float(1 << 24); }

private:
    std::uint64_t state_;
};

// The buffer starts zeroed, which is all that the zeros kind needs. Codes take one random number
// per 8 bytes and scales one per value; changing either count shifts the values of all tensors
// made later from the same stream.
TensorToWrite materialise(const PlannedTensor& t, Random& random) {
    TensorToWrite out{t.name, t.dtype, t.shape, std::vector<std::uint8_t>(t.bytes())};
    // `i` counts values, not bytes. The low byte goes first because safetensors data is
    // little-endian.
    auto put16 = [&](std::size_t i, float v) {
        std::uint16_t bits = floatToBfloat16(v);
        out.bytes[2 * i] = std::uint8_t(bits & 0xff);
        out.bytes[2 * i + 1] = std::uint8_t(bits >> 8);
    };
    const std::size_t n = std::size_t(elementCount(t.shape));
    switch (t.kind) {
        case PlannedTensor::Kind::codes:
            // Shifting the bytes out gives the same file on hosts of either byte order. With
            // groups of 64 at 4 bits a row is a multiple of 32 bytes, so the steps of 8 end
            // exactly at the end of the buffer.
            for (std::size_t i = 0; i + 8 <= out.bytes.size(); i += 8) {
                std::uint64_t v = random.next();
                for (int b = 0; b < 8; ++b) out.bytes[i + std::size_t(b)] = std::uint8_t(v >> (8 * b));
            }
            break;
        case PlannedTensor::Kind::scales:
            // Negative scales occur in real conversions; half the groups get one.
            for (std::size_t i = 0; i < n; ++i)
                put16(i, t.scale * (0.75f + 0.5f * random.uniform()) * (i % 2 ? -1.0f : 1.0f));
            break;
        // 7.5 is the mean of the codes 0 to 15, and the parity test mirrors the one for scales so
        // that the signs oppose. With a spread of 0.005 and a random factor of 1, an odd group has
        // scale -0.005 and bias 0.0375: code 0 decodes to 0.0375 and code 15 to -0.0375.
        case PlannedTensor::Kind::biases:
            // Centres each group's weights on zero whatever the sign of its scale.
            for (std::size_t i = 0; i < n; ++i) put16(i, 7.5f * t.scale * (i % 2 ? 1.0f : -1.0f));
            break;
        case PlannedTensor::Kind::ones:
            for (std::size_t i = 0; i < n; ++i) put16(i, 1.0f);
            break;
        case PlannedTensor::Kind::zeros:
            break;
    }
    return out;
}

// Projections are planned as outputs by inputs. The heads together need not be as wide as the
// hidden size: the tiny qwen3 config has 4 heads of 64, so q_proj has 256 rows over 128 columns
// and o_proj the reverse.
void planLlamaLike(Planner& plan, const DecoderShape& s, bool untiedHead) {
    const int D = s.hidden, d = s.headDim;
    plan.quantized("model.embed_tokens", s.vocabulary, D);
    if (untiedHead) plan.quantized("lm_head", s.vocabulary, D);
    plan.vector("model.norm.weight", D, true);
    for (int i = 0; i < s.layers; ++i) {
        std::string l = "model.layers." + std::to_string(i) + ".";
        plan.vector(l + "input_layernorm.weight", D, true);
        plan.vector(l + "post_attention_layernorm.weight", D, true);
        plan.quantized(l + "self_attn.q_proj", s.heads * d, D);
        plan.quantized(l + "self_attn.k_proj", s.kvHeads * d, D);
        plan.quantized(l + "self_attn.v_proj", s.kvHeads * d, D);
        plan.quantized(l + "self_attn.o_proj", D, s.heads * d);
        // One head long, not heads * d, as the same norm weights serve every head.
        if (s.qkNorm) {
            plan.vector(l + "self_attn.q_norm.weight", d, true);
            plan.vector(l + "self_attn.k_norm.weight", d, true);
        }
        plan.quantized(l + "mlp.gate_proj", s.intermediate, D);
        plan.quantized(l + "mlp.up_proj", s.intermediate, D);
        plan.quantized(l + "mlp.down_proj", D, s.intermediate);
    }
}

// Head size, key/value heads and feed-forward width are read from each layer's own entry, as they
// may differ between layers.
void planGemma(Planner& plan, const GemmaShape& s) {
    const std::string& p = s.prefix;
    const int D = s.hidden, H = s.heads, P = s.perLayerWidth, layers = int(s.layers.size());
    // The (1 + w) norms of gemma3 are neutral at zero, the standard ones at one.
    const bool ones = s.normOffset == 0.0f;
    plan.quantized(p + "embed_tokens", s.vocabulary, D);
    plan.vector(p + "norm.weight", D, ones);
    // A zero width means the model has no per-layer inputs, and their tensors are left out here
    // and in the layers below. Otherwise one table row holds a token's values for all layers side
    // by side: 35 layers of 256 make 8960 columns, or 140 groups of 64.
    if (P > 0) {
        plan.quantized(p + "embed_tokens_per_layer", s.perLayerVocabulary, layers * P);
        plan.quantized(p + "per_layer_model_projection", layers * P, D);
        plan.vector(p + "per_layer_projection_norm.weight", P, ones);
    }
    for (int i = 0; i < layers; ++i) {
        const auto& ls = s.layers[std::size_t(i)];
        const int d = ls.headDim;
        std::string l = p + "layers." + std::to_string(i) + ".";
        for (const char* norm :
             {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm", "post_feedforward_layernorm"})
            plan.vector(l + norm + ".weight", D, ones);
        plan.quantized(l + "self_attn.q_proj", H * d, D);
        plan.vector(l + "self_attn.q_norm.weight", d, ones);
        // A layer that takes its keys and values from another one gets no tensors for them, but
        // still has its own queries and output projection.
        if (ls.kvSource == i) {
            plan.quantized(l + "self_attn.k_proj", ls.kvHeads * d, D);
            plan.quantized(l + "self_attn.v_proj", ls.kvHeads * d, D);
            plan.vector(l + "self_attn.k_norm.weight", d, ones);
        }
        plan.quantized(l + "self_attn.o_proj", D, H * d);
        plan.quantized(l + "mlp.gate_proj", ls.intermediate, D);
        plan.quantized(l + "mlp.up_proj", ls.intermediate, D);
        plan.quantized(l + "mlp.down_proj", D, ls.intermediate);
        if (P > 0) {
            plan.quantized(l + "per_layer_input_gate", P, D);
            plan.quantized(l + "per_layer_projection", D, P);
            plan.vector(l + "post_per_layer_input_norm.weight", D, ones);
        }
        // A factor, so one is neutral whichever convention the norms follow.
        if (s.layerScalar) plan.vector(l + "layer_scalar", 1, true);
    }
}

// With these parameters any width used as a column count must be a multiple of 64; 64 codes of 4
// bits are 8 whole words, so the word check then holds too.
nlohmann::json quantization() {
    return {{"group_size", 64}, {"bits", 4}, {"mode", "affine"}};
}

}  // namespace

// No head size is given, so it follows from the others: 2048 / 16 = 128. The feed-forward width
// 11008 is 172 groups of 64.
FamilyModelSpec FamilyModelSpec::smolLM3ThreeB() {
    FamilyModelSpec spec;
    spec.config = {{"architectures", {"SmolLM3ForCausalLM"}},
                   {"model_type", "smollm3"},
                   {"hidden_size", 2048},
                   {"num_hidden_layers", 36},
                   {"intermediate_size", 11008},
                   {"num_attention_heads", 16},
                   {"num_key_value_heads", 4},
                   {"vocab_size", 128256},
                   {"rms_norm_eps", 1e-6},
                   {"rope_theta", 5000000.0},
                   {"no_rope_layer_interval", 4},
                   {"tie_word_embeddings", true},
                   {"max_position_embeddings", 65536},
                   {"eos_token_id", 128001},
                   {"pad_token_id", 128004},
                   {"torch_dtype", "bfloat16"},
                   {"quantization", quantization()}};
    return spec;
}

FamilyModelSpec FamilyModelSpec::gemma4E2B() {
    FamilyModelSpec spec;
    nlohmann::json text = {{"model_type", "gemma4_text"},
                           {"hidden_size", 1536},
                           {"num_hidden_layers", 35},
                           {"intermediate_size", 6144},
                           {"num_attention_heads", 8},
                           {"num_key_value_heads", 1},
                           {"head_dim", 256},
                           {"global_head_dim", 512},
                           {"hidden_size_per_layer_input", 256},
                           {"vocab_size", 262144},
                           {"vocab_size_per_layer_input", 262144},
                           {"num_kv_shared_layers", 20},
                           {"use_double_wide_mlp", true},
                           {"sliding_window", 512},
                           {"final_logit_softcapping", 30.0},
                           {"rms_norm_eps", 1e-6},
                           {"hidden_activation", "gelu_pytorch_tanh"},
                           {"tie_word_embeddings", true}};
    // The `text_config` key is what makes writeRandomFamilyModel put the weights under the
    // wrapper's prefix. The quantization block sits outside it, at the top level.
    spec.config = {{"architectures", {"Gemma4ForConditionalGeneration"}},
                   {"model_type", "gemma4"},
                   {"text_config", text},
                   {"vocab_size", 262144},
                   {"bos_token_id", 2},
                   {"eos_token_id", 1},
                   {"pad_token_id", 0},
                   {"tie_word_embeddings", true},
                   {"torch_dtype", "bfloat16"},
                   {"quantization", quantization()}};
    return spec;
}

// Each family's update adds to the common dimensions or overrides them. Widths used as columns
// must stay multiples of 64 when these numbers change.
FamilyModelSpec FamilyModelSpec::tiny(const std::string& modelType) {
    FamilyModelSpec spec;
    nlohmann::json base = {{"hidden_size", 128},       {"num_hidden_layers", 4},     {"intermediate_size", 256},
                           {"num_attention_heads", 4}, {"num_key_value_heads", 2},   {"vocab_size", 4096},
                           {"rms_norm_eps", 1e-6},     {"tie_word_embeddings", true}};
    if (modelType == "qwen3") {
        base.update({{"model_type", "qwen3"}, {"head_dim", 64}});
    } else if (modelType == "smollm3") {
        base.update({{"model_type", "smollm3"}, {"no_rope_layer_interval", 4}});
    } else if (modelType == "gemma3_text") {
        base.update({{"model_type", "gemma3_text"},
                     {"head_dim", 64},
                     {"query_pre_attn_scalar", 64},
                     {"sliding_window", 16},
                     {"sliding_window_pattern", 2}});
    } else if (modelType == "gemma4") {
        // Replaces the two key/value heads of the base with one. `layer_types` has one entry per
        // layer, so it must change along with the layer count.
        base.update({{"model_type", "gemma4_text"},
                     {"head_dim", 64},
                     {"global_head_dim", 128},
                     {"num_key_value_heads", 1},
                     {"hidden_size_per_layer_input", 64},
                     {"num_kv_shared_layers", 2},
                     {"use_double_wide_mlp", true},
                     {"sliding_window", 16},
                     {"layer_types", {"sliding_attention", "full_attention", "sliding_attention", "full_attention"}}});
        // Returned from here because the quantization block goes on the wrapper, not into the text
        // config as it would below.
        spec.config = {
            {"model_type", "gemma4"}, {"text_config", base}, {"vocab_size", 4096}, {"quantization", quantization()}};
        return spec;
    } else {
        // Also reached for llama and mistral, which writeRandomFamilyModel accepts but which have
        // no tiny preset.
        throw UnsupportedArchitectureError(modelType);
    }
    base["quantization"] = quantization();
    spec.config = base;
    return spec;
}

void writeRandomFamilyModel(const std::filesystem::path& folder, const FamilyModelSpec& spec) {
    namespace fs = std::filesystem;
    // Parsed from the same JSON that is written below, so the planned tensors and config.json
    // describe one model.
    ModelConfig config = ModelConfig::parse(spec.config.dump(), "the model spec");
    QuantizationParameters q = config.quantization ? config.quantization->global : QuantizationParameters{};
    Planner plan(q.groupSize, q.bits);
    const std::string& type = config.modelType;
    const bool wrapped = spec.config.contains("text_config");
    const std::string gemmaPrefix = wrapped ? "language_model.model." : "model.";
    if (type == "qwen3") {
        DecoderShape s = qwen3Shape(config);
        planLlamaLike(plan, s, !s.tiedEmbedding);
    } else if (type == "smollm3" || type == "llama" || type == "mistral") {
        DecoderShape s = type == "smollm3" ? smolLM3Layout(config).shape : llamaLayout(config).shape;
        planLlamaLike(plan, s, !s.tiedEmbedding);
    } else if (type == "gemma3" || type == "gemma3_text") {
        planGemma(plan, gemma3Shape(config, gemmaPrefix));
    } else if (type == "gemma4" || type == "gemma4_text") {
        planGemma(plan, gemma4Shape(config, gemmaPrefix));
    } else {
        throw UnsupportedArchitectureError(type);
    }

    // Shards are planned first so that each is generated, written and freed on its own.
    std::vector<std::vector<const PlannedTensor*>> shards(1);
    // The `current > 0` test keeps a tensor larger than the limit from leaving an empty shard
    // before it. With a limit of 100, tensors of 60, 50 and 120 bytes go to three shards, the last
    // one over the limit.
    std::uint64_t current = 0, total = 0;
    for (const auto& t : plan.tensors) {
        if (spec.maxShardBytes > 0 && current > 0 && current + t.bytes() > spec.maxShardBytes) {
            shards.emplace_back();
            current = 0;
        }
        shards.back().push_back(&t);
        current += t.bytes();
        total += t.bytes();
    }
    // Comes after planning, so a config refused there leaves no folder behind.
    fs::create_directories(folder);
    std::ofstream(folder / "config.json") << spec.config.dump(4);
    nlohmann::json weightMap = nlohmann::json::object();
    Random random(spec.seed);
    // File names carry the shard count, so it has to be known before the first file is written.
    // `tensors` lives for one pass, which holds memory to about one shard's weights.
    for (std::size_t s = 0; s < shards.size(); ++s) {
        std::string file = "model.safetensors";
        if (shards.size() > 1) {
            char name[64];
            std::snprintf(name, sizeof name, "model-%05zu-of-%05zu.safetensors", s + 1, shards.size());
            file = name;
        }
        std::vector<TensorToWrite> tensors;
        for (const PlannedTensor* t : shards[s]) {
            tensors.push_back(materialise(*t, random));
            weightMap[t->name] = file;
        }
        writeSafetensors(folder / file, tensors);
    }
    nlohmann::json index = {{"metadata", {{"total_size", total}}}, {"weight_map", weightMap}};
    std::ofstream(folder / "model.safetensors.index.json") << index.dump(4);
    // Copied as they are, whatever the vocabulary: not every family's tokenizer is byte-level BPE.
    if (spec.tokenizerSource) writeTokenizerFiles(*spec.tokenizerSource, folder, 0);
}

}  // namespace murvel
