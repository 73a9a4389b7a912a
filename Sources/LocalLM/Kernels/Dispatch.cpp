#include "LocalLM/Kernels/QuantizedKernels.hpp"

#include "LocalLM/Kernels/AttentionKernels.hpp"
#include "LocalLM/Kernels/GatedActivation.hpp"
#include "MurvelBase/Switches.hpp"

#include <cstdlib>
#include <cstring>

namespace murvel::kernels {

// Defined in the files built with the instruction sets; their tables hold only the SIMD kernels.
const KernelSet& avx2KernelSet();
const KernelSet& avx512KernelSet();

namespace {

// Fills what an instruction-set file leaves out from a narrower set.
KernelSet complete(const KernelSet& simd, const KernelSet& narrower) {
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
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    static const KernelSet set =
        complete(withAttention(avx2KernelSet(), avx2::attentionScores, avx2::attentionValues), scalarKernels());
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
    static const KernelSet* chosen = [] {
        // MURVEL_KERNELS=scalar|avx2 pins a slower set, to compare on one machine.
        const std::optional<std::string> pin = Switches::text(Switches::Switch::kernels);
        if (pin == "scalar") return &scalarKernels();
        if (pin == "avx2" && avx2Kernels()) return avx2Kernels();
        if (const KernelSet* k = avx512Kernels()) return k;
        if (const KernelSet* k = avx2Kernels()) return k;
        return &scalarKernels();
    }();
    return *chosen;
}

GatedActivation fastSiluMultiply() {
    return &bestKernels() == avx512Kernels() ? avx512::siluMultiply : scalar::siluMultiply;
}

GatedActivation fastGeluApproxMultiply() {
    return &bestKernels() == avx512Kernels() ? avx512::geluApproxMultiply : scalar::geluApproxMultiply;
}

}  // namespace murvel::kernels
