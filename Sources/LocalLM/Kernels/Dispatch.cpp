/*
 * Picks the kernel set to run by testing CPU features, and builds each instruction set's table
 * once, as a function-local static. The tables form a chain: a set that lacks a kernel borrows it
 * from a narrower one, down to the scalar set. The per-set getters return null on a CPU that can't
 * run them, and bestKernels takes the first that isn't null, widest first, unless a switch pins
 * another. The gated activations sit outside the tables and follow the same choice by comparing
 * set addresses.
 */
#include "LocalLM/Kernels/QuantizedKernels.hpp"

#include "LocalLM/Kernels/AttentionKernels.hpp"
#include "LocalLM/Kernels/GatedActivation.hpp"
#include "MurvelBase/Switches.hpp"

#include <cstdlib>
#include <cstring>

namespace murvel::kernels {

// Defined in the files built with the instruction sets; their tables hold only the SIMD kernels.
const KernelSet& avx2KernelSet();
const KernelSet& avxVnniKernelSet();
const KernelSet& avx512KernelSet();

namespace {

// Fills what an instruction-set file leaves out from a narrower set.
KernelSet complete(const KernelSet& simd, const KernelSet& narrower) {
    // The name stays that of the wider set even when kernels are borrowed. A kernel that is null
    // in both stays null, as dotBlocked can, since the scalar set has none.
    return {.name = simd.name,
            .quantize = simd.quantize ? simd.quantize : narrower.quantize,
            .dotInt8 = simd.dotInt8 ? simd.dotInt8 : narrower.dotInt8,
            .dotBlocked = simd.dotBlocked ? simd.dotBlocked : narrower.dotBlocked,
            .dotFloat = simd.dotFloat ? simd.dotFloat : narrower.dotFloat,
            .attentionScores = simd.attentionScores ? simd.attentionScores : narrower.attentionScores,
            .attentionValues = simd.attentionValues ? simd.attentionValues : narrower.attentionValues,
            .attentionSoftmax = simd.attentionSoftmax ? simd.attentionSoftmax : narrower.attentionSoftmax,
            .argMax = simd.argMax ? simd.argMax : narrower.argMax};
}

// The attention kernels live in files of their own.
KernelSet withAttention(KernelSet set, AttentionScores scores, AttentionValues values) {
    set.attentionScores = scores;
    set.attentionValues = values;
    return set;
}

}  // namespace

const KernelSet* avx2Kernels() {
    static const bool supported =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    static const KernelSet set = [] {
        KernelSet own = withAttention(avx2KernelSet(), avx2::attentionScores, avx2::attentionValues);
        own.attentionSoftmax = avx2::attentionSoftmax;
        return complete(own, scalarKernels());
    }();
    return supported ? &set : nullptr;
}

const KernelSet* avxVnniKernels() {
    static const bool supported = avx2Kernels() && __builtin_cpu_supports("avxvnni");
    // The scalar alternative only gives complete() something to refer to: without AVX2, supported
    // is false and this set is not handed out.
    static const KernelSet set = complete(avxVnniKernelSet(), avx2Kernels() ? *avx2Kernels() : scalarKernels());
    return supported ? &set : nullptr;
}

const KernelSet* avx512Kernels() {
    static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
    static const KernelSet set = [] {
        KernelSet own = withAttention(avx512KernelSet(), avx512::attentionScores, avx512::attentionValues);
        own.attentionSoftmax = avx512::attentionSoftmax;
        return complete(own, avx2Kernels() ? *avx2Kernels() : scalarKernels());
    }();
    return supported ? &set : nullptr;
}

const KernelSet& bestKernels() {
    // Settled on the first call, so a later change of the switch has no effect.
    static const KernelSet* chosen = [] {
        // MURVEL_KERNELS=scalar|avx2|avxvnni pins a slower set, to compare on one machine.
        const std::optional<std::string> pin = Switches::text(Switches::Switch::kernels);
        if (pin == "scalar") return &scalarKernels();
        // A pin the CPU can't run falls through to the normal order: avxvnni on a CPU without it
        // still gets AVX-512 where present, otherwise AVX2 or scalar.
        if (pin == "avx2" && avx2Kernels()) return avx2Kernels();
        if (pin == "avxvnni" && avxVnniKernels()) return avxVnniKernels();
        if (const KernelSet* k = avx512Kernels()) return k;
        if (const KernelSet* k = avxVnniKernels()) return k;
        if (const KernelSet* k = avx2Kernels()) return k;
        return &scalarKernels();
    }();
    return *chosen;
}

namespace {
// Addresses identify the sets because each getter hands out its one static. A null from a getter
// never matches, as bestKernels refers to a real table.
bool eightLaneSet() { return &bestKernels() == avx2Kernels() || &bestKernels() == avxVnniKernels(); }
}  // namespace

GatedActivation fastSiluMultiply() {
    if (&bestKernels() == avx512Kernels()) return avx512::siluMultiply;
    return eightLaneSet() ? avx2::siluMultiply : scalar::siluMultiply;
}

GatedActivation fastGeluApproxMultiply() {
    if (&bestKernels() == avx512Kernels()) return avx512::geluApproxMultiply;
    return eightLaneSet() ? avx2::geluApproxMultiply : scalar::geluApproxMultiply;
}

}  // namespace murvel::kernels
