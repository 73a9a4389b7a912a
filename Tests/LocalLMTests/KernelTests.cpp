// Every SIMD kernel against the portable scalar one, on random shapes and codes.
#include "LocalLM/DType.hpp"
#include "LocalLM/Kernels/GatedActivation.hpp"
#include "LocalLM/Kernels/QuantizedKernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <vector>

namespace murvel::kernels {
namespace {

struct RandomMatrix {
    std::vector<std::uint8_t> packed;
    std::vector<float> scales, biases;
    QuantizedWeights view;

    RandomMatrix(int rows, int cols, int groupSize, int bits, std::mt19937& random) {
        std::size_t rowBytes = std::size_t(cols) * bits / 8;
        // One spare byte at the front makes every row unaligned, as in files written by MLX.
        packed.resize(rowBytes * rows + 1);
        for (auto& b : packed) b = std::uint8_t(random());
        std::normal_distribution<float> normal(0, 0.05f);
        scales.resize(std::size_t(rows) * (cols / groupSize));
        biases.resize(scales.size());
        for (auto& s : scales) s = normal(random);
        for (auto& b : biases) b = normal(random);
        view = {packed.data() + 1, rowBytes, scales.data(), biases.data(), rows, cols, groupSize, bits};
    }
};

struct Activations {
    std::vector<float> x;
    std::vector<std::int8_t> values, residuals;
    std::vector<float> scales, sums, laneScales;
    Int8Activations view;

    Activations(int tokens, int cols, int groupSize, std::mt19937& random) {
        std::normal_distribution<float> normal(0, 1);
        x.resize(std::size_t(tokens) * cols);
        for (auto& v : x) v = normal(random);
        x[0] = 12;  // an outlier, as real activations have
        values.resize(x.size());
        residuals.resize(x.size());
        scales.resize(x.size() / activationBlock);
        sums.resize(x.size() / groupSize);
        if (cols % 64 == 0) laneScales.resize(x.size() / 8);
        scalarKernels().quantize(x.data(), tokens, cols, groupSize, values.data(), residuals.data(), scales.data(),
                                 sums.data(), laneScales.empty() ? nullptr : laneScales.data());
        view = {values.data(), residuals.data(), scales.data(), sums.data(), tokens, cols, groupSize};
        if (!laneScales.empty()) view.laneScales = laneScales.data();
    }
};

struct Case {
    int rows, cols, tokens, groupSize, bits;
};

const Case cases[] = {
    {1, 64, 1, 64, 4},   {7, 128, 1, 64, 4},  {33, 896, 1, 64, 4}, {16, 896, 5, 64, 4},
    {9, 256, 8, 128, 4}, {6, 128, 13, 64, 4}, {3, 192, 16, 64, 4}, {5, 96, 3, 32, 4},
    {4, 256, 2, 64, 8},  {3, 192, 2, 64, 2},  {3, 192, 2, 64, 3},  {2, 128, 1, 32, 6},
};

// Each instruction set as a test of its own, skipped with a reason where the CPU lacks it.
struct InstructionSet {
    const char* name;
    const KernelSet* (*get)();
};
const InstructionSet instructionSets[] = {
    {"avx2", avx2Kernels}, {"avxvnni", avxVnniKernels}, {"avx512vnni", avx512Kernels}};

class SimdKernels : public ::testing::TestWithParam<InstructionSet> {
protected:
    void SetUp() override {
        set = GetParam().get();
        if (!set)
            GTEST_SKIP() << "this CPU (or this build) lacks " << GetParam().name << "; its kernels cannot run here";
    }
    const KernelSet* set = nullptr;
};

TEST_P(SimdKernels, Int8ProductsMatchTheScalarKernel) {
    std::mt19937 random(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " tokens " << c.tokens << " g" << c.groupSize
                                        << " b" << c.bits);
        RandomMatrix w(c.rows, c.cols, c.groupSize, c.bits, random);
        Activations x(c.tokens, c.cols, c.groupSize, random);
        std::vector<float> expected(std::size_t(c.rows) * c.tokens);
        scalarKernels().dotInt8(w.view, x.view, 0, c.rows, expected.data(), std::size_t(c.rows));
        {
            for (bool lanes : {true, false}) {
                SCOPED_TRACE(testing::Message() << set->name << (lanes ? " with lane scales" : ""));
                Int8Activations view = x.view;
                if (!lanes) view.laneScales = nullptr;
                std::vector<float> got(expected.size(), NAN);
                // Two row ranges, as threads split the work.
                set->dotInt8(w.view, view, 0, c.rows / 2, got.data(), std::size_t(c.rows));
                set->dotInt8(w.view, view, c.rows / 2, c.rows, got.data(), std::size_t(c.rows));
                for (std::size_t i = 0; i < got.size(); ++i)
                    ASSERT_NEAR(got[i], expected[i], 1e-5 * (1 + std::abs(expected[i]))) << i;
            }
        }
    }
}

// The blocked kernel against the scalar per-row kernel on the same weights: the 16-bit scales the
// blocks hold, widened, are the scalar kernel's float scales.
TEST_P(SimdKernels, BlockedProductsMatchTheScalarKernel) {
    if (!set->dotBlocked) GTEST_SKIP() << set->name << " has no blocked kernel; its matrices stay per row";
    std::mt19937 random(13);
    // Token counts around the tile width (16) and the steps inside a tile (4, 2, 1), and a long run of a wide
    // matrix that the kernel splits.
    const Case blockedCases[] = {{16, 64, 1, 64, 4},   {32, 896, 1, 64, 4},  {48, 256, 5, 128, 4},
                                 {16, 192, 9, 64, 4},  {64, 896, 16, 64, 4}, {16, 128, 3, 64, 4},
                                 {16, 128, 7, 64, 4},  {32, 256, 37, 64, 4}, {16, 4864, 37, 64, 4}};
    for (bool bfloat : {false, true})
        for (const Case& c : blockedCases) {
            SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " tokens " << c.tokens << " g" << c.groupSize
                                            << (bfloat ? " bf16" : " f16"));
            RandomMatrix w(c.rows, c.cols, c.groupSize, c.bits, random);
            ASSERT_TRUE(blockable(w.view));
            std::vector<std::uint16_t> s16(w.scales.size()), b16(w.biases.size());
            for (std::size_t i = 0; i < s16.size(); ++i) {
                s16[i] = bfloat ? floatToBfloat16(w.scales[i]) : floatToFloat16(w.scales[i]);
                b16[i] = bfloat ? floatToBfloat16(w.biases[i]) : floatToFloat16(w.biases[i]);
                w.scales[i] = bfloat ? bfloat16ToFloat(s16[i]) : float16ToFloat(s16[i]);
                w.biases[i] = bfloat ? bfloat16ToFloat(b16[i]) : float16ToFloat(b16[i]);
            }
            BlockedWeights blocked{nullptr, c.rows, c.cols, c.groupSize, bfloat};
            // 64-byte aligned, as the engine's buffers are.
            std::vector<std::uint8_t> storage(blocked.bytes() + 64);
            blocked.data = storage.data() + (64 - reinterpret_cast<std::uintptr_t>(storage.data()) % 64) % 64;
            const auto* s8 = reinterpret_cast<const std::uint8_t*>(s16.data());
            const auto* b8 = reinterpret_cast<const std::uint8_t*>(b16.data());
            // In two ranges of blocks, as threads split the work.
            repackBlocks(w.view, s8, b8, blocked, 0, 1);
            repackBlocks(w.view, s8, b8, blocked, 1, c.rows / blockRows);
            std::vector<float> row(std::size_t(c.cols));
            for (int r : {0, c.rows - 1}) {
                dequantizeBlockedRow(blocked, r, row.data());
                const std::uint8_t* packed = w.view.packed + std::size_t(r) * w.view.rowBytes;
                for (int j = 0; j < c.cols; ++j) {
                    std::size_t g = std::size_t(r * (c.cols / c.groupSize) + j / c.groupSize);
                    ASSERT_EQ(row[std::size_t(j)], w.scales[g] * float(code(packed, j, 4)) + w.biases[g])
                        << r << "," << j;
                }
            }
            Activations x(c.tokens, c.cols, c.groupSize, random);
            std::vector<float> expected(std::size_t(c.rows) * c.tokens), got(expected.size(), NAN);
            scalarKernels().dotInt8(w.view, x.view, 0, c.rows, expected.data(), std::size_t(c.rows));
            set->dotBlocked(blocked, x.view, 0, 1, got.data(), std::size_t(c.rows));
            set->dotBlocked(blocked, x.view, 1, c.rows / blockRows, got.data(), std::size_t(c.rows));
            // The float sums add the groups in another order; their rounding grows with the row length.
            const double slack = std::max(1.0, c.cols / 896.0);
            for (std::size_t i = 0; i < got.size(); ++i)
                ASSERT_NEAR(got[i], expected[i], 1e-5 * slack * (1 + std::abs(expected[i]))) << i;
            // Every blocked kernel adds the same exact integer sums in the same float order: the same bits.
            for (const KernelSet* other : {avx2Kernels(), avxVnniKernels(), avx512Kernels()}) {
                if (!other || other == set) continue;
                std::vector<float> theirs(expected.size(), NAN);
                other->dotBlocked(blocked, x.view, 0, c.rows / blockRows, theirs.data(), std::size_t(c.rows));
                for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], theirs[i]) << other->name << " " << i;
            }
            // A token gives the same result alone as inside a tile of several, wherever it sits there.
            for (int token : {c.tokens / 2, c.tokens - 1}) {
                if (c.tokens == 1) break;
                Int8Activations one = x.view;
                const std::size_t t = std::size_t(token);
                one.values += t * c.cols;
                one.residuals += t * c.cols;
                one.scales += t * c.cols / activationBlock;
                one.sums += t * c.cols / c.groupSize;
                one.laneScales = nullptr;
                one.tokens = 1;
                std::vector<float> alone(std::size_t(c.rows));
                set->dotBlocked(blocked, one, 0, c.rows / blockRows, alone.data(), std::size_t(c.rows));
                for (int r = 0; r < c.rows; ++r)
                    ASSERT_EQ(alone[std::size_t(r)], got[t * c.rows + r]) << token << "," << r;
            }
        }
}

TEST(Kernels, Int8ProductIsCloseToTheFloatProduct) {
    std::mt19937 random(11);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " g" << c.groupSize << " b" << c.bits);
        RandomMatrix w(c.rows, c.cols, c.groupSize, c.bits, random);
        Activations x(c.tokens, c.cols, c.groupSize, random);
        std::vector<float> exact(std::size_t(c.rows) * c.tokens), approx(exact.size());
        scalarKernels().dotFloat(w.view, x.x.data(), c.tokens, 0, c.rows, exact.data(), std::size_t(c.rows));
        bestKernels().dotInt8(w.view, x.view, 0, c.rows, approx.data(), std::size_t(c.rows));
        // Reference by hand for one entry, so the float kernel itself is checked too.
        double direct = 0;
        for (int j = 0; j < c.cols; ++j)
            direct += double(x.x[std::size_t(j)]) *
                      (w.scales[std::size_t(j / c.groupSize)] * float(code(w.view.packed, j, c.bits)) +
                       w.biases[std::size_t(j / c.groupSize)]);
        EXPECT_NEAR(exact[0], direct, 1e-4 * (1 + std::abs(direct)));
        // Each activation is off by at most half its block's unit, so the product by at most
        // Σ |w_j| · unit_j / 2.
        for (int t = 0; t < c.tokens; ++t)
            for (int r = 0; r < c.rows; ++r) {
                double bound = 0;
                const std::uint8_t* row = w.view.packed + std::size_t(r) * w.view.rowBytes;
                for (int j = 0; j < c.cols; ++j) {
                    std::size_t g = std::size_t(r * (c.cols / c.groupSize) + j / c.groupSize);
                    double wj = w.scales[g] * float(code(row, j, c.bits)) + w.biases[g];
                    bound += std::abs(wj) * x.scales[std::size_t(t * (c.cols / 32) + j / 32)] / 2;
                }
                std::size_t i = std::size_t(t) * c.rows + r;
                EXPECT_NEAR(approx[i], exact[i], bound * 1.01 + 1e-5) << i;
            }
    }
}

TEST(Kernels, QuantizedActivationsRoundTripAndKeepTheirSums) {
    std::mt19937 random(3);
    Activations x(2, 128, 64, random);
    for (int t = 0; t < 2; ++t)
        for (int j = 0; j < 128; ++j) {
            std::size_t block = std::size_t(t * 4 + j / 32);
            std::size_t at = std::size_t(t * 128 + (j / 64) * 64 + storedIndex(j % 64, 64));
            EXPECT_LE(std::abs(x.residuals[at]), 64);
            float back = x.scales[block] * float(x.values[at] * (1 << residualShift) + x.residuals[at]);
            EXPECT_NEAR(back, x.x[std::size_t(t * 128 + j)], x.scales[block] * 0.5f + 1e-6f);
        }
    double sum = 0;
    for (int j = 0; j < 64; ++j) sum += x.x[std::size_t(j)];
    EXPECT_NEAR(x.sums[0], sum, 1e-4);
}

TEST_P(SimdKernels, QuantisedActivationsMatchTheScalarQuantiser) {
    std::mt19937 random(19);
    for (int groupSize : {64, 128, 32}) {
        SCOPED_TRACE(testing::Message() << set->name << " g" << groupSize);
        Activations expected(3, 256, groupSize, random);
        expected.x[5] = 0;  // a block may hold an exact zero, and one may be all zero
        std::fill(expected.x.begin() + 256 + 32, expected.x.begin() + 256 + 64, 0.0f);
        scalarKernels().quantize(expected.x.data(), 3, 256, groupSize, expected.values.data(),
                                 expected.residuals.data(), expected.scales.data(), expected.sums.data(),
                                 expected.laneScales.data());
        Activations got = expected;
        set->quantize(got.x.data(), 3, 256, groupSize, got.values.data(), got.residuals.data(), got.scales.data(),
                      got.sums.data(), got.laneScales.data());
        EXPECT_EQ(got.values, expected.values);
        EXPECT_EQ(got.residuals, expected.residuals);
        EXPECT_EQ(got.scales, expected.scales);
        EXPECT_EQ(got.laneScales, expected.laneScales);
        for (std::size_t i = 0; i < got.sums.size(); ++i) EXPECT_NEAR(got.sums[i], expected.sums[i], 1e-4f) << i;
        // The vector quantisers add the group sums in one order: the same sums on every set.
        for (const KernelSet* other : {avx2Kernels(), avx512Kernels()}) {
            if (!other || other == set || other->quantize == scalarKernels().quantize) continue;
            Activations theirs = expected;
            other->quantize(theirs.x.data(), 3, 256, groupSize, theirs.values.data(), theirs.residuals.data(),
                            theirs.scales.data(), theirs.sums.data(), theirs.laneScales.data());
            EXPECT_EQ(got.sums, theirs.sums) << other->name;
        }
    }
}

// The first of the largest, as the plain loop finds it: ties, signed zeros, infinities, NaN (the loop stops
// moving at a NaN it holds and never moves to one), the largest in the last partial vector, every length
// around the vector widths, and a vocabulary-sized row.
TEST_P(SimdKernels, ArgMaxFindsWhatTheLoopFinds) {
    std::mt19937 random(29);
    std::normal_distribution<float> normal(0, 3);
    std::vector<std::vector<float>> rows;
    for (std::size_t n = 1; n <= 70; ++n) {
        std::vector<float> row(n);
        for (auto& v : row) v = normal(random);
        rows.push_back(row);
    }
    std::vector<float> vocabulary(151936);
    for (auto& v : vocabulary) v = normal(random);
    rows.push_back(vocabulary);
    vocabulary[151935] = 100;
    rows.push_back(vocabulary);
    // The largest in each place of a stretch that ends past the last whole run of vectors.
    for (std::size_t n : {std::size_t(213), std::size_t(250)})
        for (std::size_t at = 150; at < n; at += 7) {
            std::vector<float> row(n);
            for (auto& v : row) v = normal(random);
            row[at] = 50;
            rows.push_back(row);
        }
    for (float special : {NAN, INFINITY, -INFINITY, 0.0f, -0.0f}) {
        for (std::size_t at : {std::size_t(0), std::size_t(5), std::size_t(16), std::size_t(40), std::size_t(42)}) {
            std::vector<float> row(43);
            for (auto& v : row) v = normal(random);
            row[at] = special;
            rows.push_back(row);
        }
    }
    rows.push_back(std::vector<float>(37, 2.0f));      // all equal: the first
    rows.push_back(std::vector<float>(37, -INFINITY));  // all -inf: the first
    std::vector<float> ties(50, -1.0f);
    ties[9] = ties[22] = ties[35] = 3.0f;  // the same largest in three lanes, the first in the highest
    rows.push_back(ties);
    std::vector<float> zeros(33, -1.0f);
    zeros[4] = -0.0f;
    zeros[21] = 0.0f;  // equal to -0: the earlier stays
    rows.push_back(zeros);
    std::vector<float> nans(40, NAN);
    nans[7] = 1.0f;
    rows.push_back(nans);
    for (const auto& row : rows) {
        const std::size_t expected = scalarKernels().argMax(row.data(), row.size());
        ASSERT_EQ(set->argMax(row.data(), row.size()), expected) << set->name << " n=" << row.size();
    }
    // The loop's own rule, on a row where the first and the largest differ.
    const std::vector<float> row = {1, 5, 2, 5, -3};
    EXPECT_EQ(scalarKernels().argMax(row.data(), row.size()), 1u);
}

// The vector gates against the definitions in double precision (the scalar GELU's tanh form cancels
// for large negative inputs, so it is no reference there).
TEST(Kernels, VectorGatesMatchTheirDefinitions) {
    struct Gate {
        const char* name;
        GatedActivation vector;
        double (*exponent)(double);  // the gate is x / (1 + e^exponent)
    };
    auto silu = [](double x) { return -x; };
    auto gelu = [](double x) { return -2 * std::sqrt(2 / M_PI) * (x + 0.044715 * x * x * x); };
    std::vector<Gate> gates;
    if (avx512Kernels()) {
        gates.push_back({"avx512 silu", avx512::siluMultiply, silu});
        gates.push_back({"avx512 gelu", avx512::geluApproxMultiply, gelu});
    }
    if (avx2Kernels()) {
        gates.push_back({"avx2 silu", avx2::siluMultiply, silu});
        gates.push_back({"avx2 gelu", avx2::geluApproxMultiply, gelu});
    }
    if (gates.empty()) GTEST_SKIP() << "this CPU (or this build) lacks AVX2; the scalar forms run";
    std::mt19937 random(23);
    std::normal_distribution<float> normal(0, 4);
    // Past both ends of exp's range, exact zeros, and a length that leaves a partial vector.
    std::vector<float> gate = {0.0f,    -0.0f, 1e-20f, -1e-20f,  88.0f,     -88.0f, 90.0f, -90.0f, 104.5f,
                               -104.5f, 1e30f, -1e30f, INFINITY, -INFINITY, 0.5f,   -0.5f, -7.0f,  -9.0f};
    while (gate.size() < 1000 + 5) gate.push_back(normal(random));
    std::vector<float> up(gate.size());
    for (auto& u : up) u = normal(random);
    up[12] = up[13] = 1.0f;
    for (const Gate& g : gates) {
        SCOPED_TRACE(g.name);
        std::vector<float> got(gate.size() + 1, 7.0f);
        g.vector(gate.data(), up.data(), int(gate.size()), got.data());
        for (std::size_t i = 0; i < gate.size(); ++i) {
            const double x = gate[i], exponent = g.exponent(x);
            const double expected = double(float(x / (1 + std::exp(exponent)))) * double(up[i]);
            if (!std::isfinite(expected)) {
                // ±∞ through the gate, and -∞ · 0 (a NaN) like the scalar form.
                if (std::isinf(gate[i]) && gate[i] < 0)
                    EXPECT_TRUE(std::isnan(got[i]) || got[i] == 0) << gate[i];
                else
                    EXPECT_EQ(got[i], float(expected)) << gate[i];
                continue;
            }
            // exp's own error, plus the float rounding of the exponent the gate computes, which e^·
            // turns into a relative error of its size; results below 1e-30 may flush to zero.
            const double bound = (1e-6 + 4e-7 * std::min(std::abs(exponent), 100.0)) * std::abs(expected) + 1e-30;
            EXPECT_NEAR(got[i], expected, bound) << gate[i] << " * " << up[i];
        }
        EXPECT_EQ(got.back(), 7.0f) << "wrote past the end";
        float nan = NAN, one = 1, out = 0;
        g.vector(&nan, &one, 1, &out);
        EXPECT_TRUE(std::isnan(out));
    }
    // Both vector forms give the same bits, down to results in the subnormal range.
    if (gates.size() == 4) {
        std::vector<float> wide = gate;
        for (float x = -110; x < 95; x += 0.0137f) wide.push_back(x);
        std::vector<float> ups(wide.size(), 1.0f);
        std::copy(up.begin(), up.end(), ups.begin());
        for (int k = 0; k < 2; ++k) {
            std::vector<float> a(wide.size()), b(wide.size());
            gates[std::size_t(k)].vector(wide.data(), ups.data(), int(wide.size()), a.data());
            gates[std::size_t(k) + 2].vector(wide.data(), ups.data(), int(wide.size()), b.data());
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (std::isnan(a[i]) && std::isnan(b[i])) continue;
                ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(b[i]))
                    << gates[std::size_t(k)].name << " " << wide[i] << " * " << ups[i];
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(InstructionSets, SimdKernels, ::testing::ValuesIn(instructionSets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace murvel::kernels
