/*
 * Array operations on the CPU: elementwise arithmetic with broadcasting, reductions along an axis,
 * reshaping, joining, slicing, indexed reads and writes, and comparison. Elementwise and indexed
 * operations walk the output with forEachIndex() and find their inputs through strides, where a
 * stride of 0 repeats an element. Reductions, concatenate() and slice() instead split the shape
 * around one axis and step through it in blocks. Arithmetic is done in float32 unless both
 * operands are int32, and inputs are left unchanged.
 */
#include "LocalLM/ArrayOps.hpp"

#include "LocalLM/Error.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace murvel {
namespace {

int normaliseAxis(int axis, int ndim, const char* op) {
    // With 3 dimensions, -1 becomes 2 and -4 becomes -1, which throws. With 0 dimensions every
    // axis throws.
    int a = axis < 0 ? axis + ndim : axis;
    if (a < 0 || a >= ndim)
        throw ArrayError(std::string(op) + ": axis " + std::to_string(axis) + " out of range for " +
                         std::to_string(ndim) + " dimensions");
    return a;
}

// Float32 contents without a copy when they are float32 already.
struct Floats {
    // Points into the array's buffer or into storage, so the array must outlive this. A copied
    // Floats would still point at the first one's storage.
    const float* data;
    std::vector<float> storage;
    explicit Floats(const Array& a) {
        if (a.dtype() == DType::float32) {
            data = a.data<float>();
        } else {
            storage = a.toFloats();
            data = storage.data();
        }
    }
};

// In row-major order the element at (o, k, j) lies at (o * n + k) * inner + j, with k counted
// along the axis.
struct AxisSplit {
    std::int64_t outer, n, inner;
};

AxisSplit split(const Shape& shape, int axis) {
    // {2, 3, 4} split at axis 1 gives outer 2, n 3 and inner 4; its last element (1, 2, 3) lies at
    // (1 * 3 + 2) * 4 + 3 = 23.
    AxisSplit s{1, shape[std::size_t(axis)], 1};
    for (int i = 0; i < axis; ++i) s.outer *= shape[std::size_t(i)];
    for (std::size_t i = std::size_t(axis) + 1; i < shape.size(); ++i) s.inner *= shape[i];
    return s;
}

Shape reducedShape(const Shape& shape, int axis, bool keepDims) {
    // {2, 3, 4} reduced over axis 1 becomes {2, 1, 4} or {2, 4}. Both hold outer * inner elements
    // in the same order, so the reductions write them alike.
    Shape out = shape;
    if (keepDims)
        out[std::size_t(axis)] = 1;
    else
        out.erase(out.begin() + axis);
    return out;
}

Shape broadcastShapes(const Shape& a, const Shape& b, const char* op) {
    std::size_t n = std::max(a.size(), b.size());
    Shape out(n);
    // Shapes are aligned at their last dimension and the shorter one is padded with leading 1s:
    // {3, 1} and {2, 1, 4} give {2, 3, 4}.
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
        std::int64_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
        if (da != db && da != 1 && db != 1)
            throw ArrayError(std::string(op) + ": shapes " + describe(a) + " and " + describe(b) + " do not broadcast");
        // Taking the other size when one is 1, rather than the larger, lets 1 against 0 give 0.
        out[i] = da == 1 ? db : da;
    }
    return out;
}

// Strides (in elements) that read `shape` broadcast to `target`; 0 on broadcast dimensions.
std::vector<std::int64_t> broadcastStrides(const Shape& shape, const Shape& target) {
    // Filled from the last dimension backwards; leading dimensions that the shape lacks stay 0.
    // {3, 1} read as {2, 3, 4} gives {0, 1, 0}. The target must have at least as many dimensions
    // as the shape.
    std::vector<std::int64_t> strides(target.size(), 0);
    std::int64_t stride = 1;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        std::size_t i = shape.size() - 1 - k;
        std::size_t t = target.size() - 1 - k;
        strides[t] = shape[i] == 1 ? 0 : stride;
        stride *= shape[i];
    }
    return strides;
}

// Calls fn(outIndex, multiIndex) for every element of `shape` in row-major order.
template <class Fn>
void forEachIndex(const Shape& shape, Fn&& fn) {
    std::int64_t total = elementCount(shape);
    std::vector<std::int64_t> index(shape.size(), 0);
    for (std::int64_t flat = 0; flat < total; ++flat) {
        fn(flat, index);
        // Counts up like an odometer: in shape {2, 3}, {0, 2} overflows its last place and becomes
        // {1, 0}. A scalar has no places, and fn still runs once with an empty index.
        for (std::size_t d = shape.size(); d-- > 0;) {
            if (++index[d] < shape[d]) break;
            index[d] = 0;
        }
    }
}

std::int64_t offsetOf(const std::vector<std::int64_t>& index, const std::vector<std::int64_t>& strides) {
    // Index {1, 2} with strides {3, 1} gives 1 * 3 + 2 * 1 = 5.
    std::int64_t o = 0;
    for (std::size_t d = 0; d < index.size(); ++d) o += index[d] * strides[d];
    return o;
}

// Two int32 operands give int32; every other pairing is read as float32 and gives float32. The
// shapes must broadcast, or broadcastShapes() throws under the given name.
template <class Op>
Array binary(const Array& a, const Array& b, Op op, const char* name) {
    Shape shape = broadcastShapes(a.shape(), b.shape(), name);
    auto sa = broadcastStrides(a.shape(), shape);
    auto sb = broadcastStrides(b.shape(), shape);
    if (a.dtype() == DType::int32 && b.dtype() == DType::int32) {
        Array out = allocateArray(shape, DType::int32);
        auto* o = out.mutableData<std::int32_t>();
        const auto* pa = a.data<std::int32_t>();
        const auto* pb = b.data<std::int32_t>();
        forEachIndex(shape, [&](std::int64_t flat, const std::vector<std::int64_t>& idx) {
            // Each int32 is exact as a double, so the operands reach op unrounded. The result is
            // cut towards zero and must fit int32.
            o[flat] = std::int32_t(op(double(pa[offsetOf(idx, sa)]), double(pb[offsetOf(idx, sb)])));
        });
        return out;
    }
    Floats fa(a), fb(b);
    Array out = allocateArray(shape, DType::float32);
    float* o = out.mutableData<float>();
    // Equal shapes need no strides: the flat position is the same in both inputs and the output.
    if (a.shape() == b.shape()) {
        for (std::int64_t i = 0; i < out.size(); ++i) o[i] = op(fa.data[i], fb.data[i]);
        return out;
    }
    forEachIndex(shape, [&](std::int64_t flat, const std::vector<std::int64_t>& idx) {
        o[flat] = op(fa.data[offsetOf(idx, sa)], fb.data[offsetOf(idx, sb)]);
    });
    return out;
}

std::vector<std::int64_t> rowMajorStrides(const Shape& shape) {
    // {2, 3, 4} gives {12, 4, 1}. Unlike broadcastStrides(), dimensions of size 1 keep their real
    // stride.
    std::vector<std::int64_t> strides(shape.size(), 1);
    for (std::size_t d = shape.size(); d-- > 1;) strides[d - 1] = strides[d] * shape[d];
    return strides;
}

}  // namespace

Array astype(const Array& a, DType dtype) {
    // This result shares its buffer with the input, so whoever wants to write into it must copy it
    // first, as putAlongAxis() does.
    if (a.dtype() == dtype) return a;
    // int32 goes through toInts(), which keeps integer sources off the float path.
    if (dtype == DType::int32) {
        auto ints = a.toInts();
        return Array::fromInts(ints, a.shape());
    }
    // The other targets go through float32, so integer sources are exact only up to 2^24 in
    // magnitude.
    auto floats = a.toFloats();
    Array out = allocateArray(a.shape(), dtype);
    for (std::size_t i = 0; i < floats.size(); ++i) {
        switch (dtype) {
            case DType::float32:
                out.mutableData<float>()[i] = floats[i];
                break;
            case DType::float16:
                out.mutableData<std::uint16_t>()[i] = floatToFloat16(floats[i]);
                break;
            case DType::bfloat16:
                out.mutableData<std::uint16_t>()[i] = floatToBfloat16(floats[i]);
                break;
            case DType::uint32:
                out.mutableData<std::uint32_t>()[i] = std::uint32_t(floats[i]);
                break;
            case DType::uint8:
                out.mutableData<std::uint8_t>()[i] = std::uint8_t(floats[i]);
                break;
            case DType::boolean:
                // Tests for nonzero instead of cutting the fraction off, so 0.5 becomes 1 here but
                // 0 as uint8.
                out.mutableData<std::uint8_t>()[i] = floats[i] != 0;
                break;
            case DType::int32:
                break;
        }
    }
    return out;
}

Array reshape(const Array& a, Shape shape) {
    int inferred = -1;
    std::int64_t known = 1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == -1) {
            if (inferred >= 0) throw ArrayError("reshape: more than one -1 in " + describe(shape));
            inferred = int(i);
        } else {
            known *= shape[i];
        }
    }
    // 12 elements as {3, -1} give 12 / 3 = 4. As {5, -1} they give 2, and the count check below
    // throws because 10 is not 12. With a known product of 0 nothing can be inferred; the -1 stays
    // and ends in an ArrayError, from the count check or from allocateArray().
    if (inferred >= 0 && known != 0) shape[std::size_t(inferred)] = a.size() / known;
    if (elementCount(shape) != a.size())
        throw ArrayError("reshape: cannot view " + describe(a.shape()) + " as " + describe(shape));
    // Row-major order does not depend on the shape, so the elements are copied as they lie.
    return Array::fromRaw(a.rawData(), std::move(shape), a.dtype());
}

Array concatenate(const std::vector<Array>& arrays, int axis) {
    if (arrays.empty()) throw ArrayError("concatenate: no arrays");
    const Array& first = arrays.front();
    int ax = normaliseAxis(axis, first.ndim(), "concatenate");
    Shape shape = first.shape();
    // Starts at 0 and grows by each array's length in the loop, the first included: {2, 3} and {2,
    // 1} along axis 1 give {2, 4}.
    shape[std::size_t(ax)] = 0;
    for (const Array& a : arrays) {
        if (a.ndim() != first.ndim() || a.dtype() != first.dtype())
            throw ArrayError("concatenate: arrays differ in rank or dtype");
        for (int d = 0; d < a.ndim(); ++d)
            if (d != ax && a.shape()[std::size_t(d)] != first.shape()[std::size_t(d)])
                throw ArrayError("concatenate: shapes " + describe(first.shape()) + " and " + describe(a.shape()) +
                                 " differ off the axis");
        shape[std::size_t(ax)] += a.shape()[std::size_t(ax)];
    }
    Array out = allocateArray(shape, first.dtype());
    std::size_t element = sizeOf(first.dtype());
    AxisSplit outSplit = split(shape, ax);
    auto* dst = static_cast<std::uint8_t*>(out.mutableRawData());
    std::int64_t position = 0;
    for (const Array& a : arrays) {
        AxisSplit s = split(a.shape(), ax);
        // For one outer index, everything an array holds along the axis lies in one run, copied in
        // one go.
        std::size_t rowBytes = std::size_t(s.n * s.inner) * element;
        const auto* src = static_cast<const std::uint8_t*>(a.rawData());
        // When {2, 3} and {2, 1} are joined along axis 1, the second array's row 1 goes to element
        // (1 * 4 + 3) * 1 = 7, just after the first array's three.
        for (std::int64_t o = 0; o < s.outer; ++o)
            if (rowBytes)
                std::memcpy(dst + std::size_t((o * outSplit.n + position) * outSplit.inner) * element,
                            src + std::size_t(o) * rowBytes, rowBytes);
        // Counts the entries along the axis that earlier arrays have filled, so the order of the
        // list is the order in the result.
        position += s.n;
    }
    return out;
}

Array slice(const Array& a, int axis, std::int64_t begin, std::int64_t end) {
    int ax = normaliseAxis(axis, a.ndim(), "slice");
    std::int64_t n = a.shape()[std::size_t(ax)];
    // Bounds are clamped, not counted from the end: -1 means 0. On an axis of 5, 2 to 10 gives the
    // 3 entries from 2 on, and an end before the begin gives an empty slice.
    begin = std::clamp<std::int64_t>(begin, 0, n);
    end = std::clamp<std::int64_t>(end, begin, n);
    Shape shape = a.shape();
    shape[std::size_t(ax)] = end - begin;
    Array out = allocateArray(shape, a.dtype());
    AxisSplit s = split(a.shape(), ax);
    std::size_t element = sizeOf(a.dtype());
    std::size_t rowBytes = std::size_t((end - begin) * s.inner) * element;
    const auto* src = static_cast<const std::uint8_t*>(a.rawData());
    auto* dst = static_cast<std::uint8_t*>(out.mutableRawData());
    // One run is copied per outer index. For {2, 5} cut from 2 to 5 along axis 1, row 1 is read
    // from element 1 * 5 + 2 = 7 and written to element 3.
    for (std::int64_t o = 0; o < s.outer; ++o)
        if (rowBytes)
            std::memcpy(dst + std::size_t(o) * rowBytes, src + std::size_t((o * s.n + begin) * s.inner) * element,
                        rowBytes);
    return out;
}

Array takeAlongAxis(const Array& a, const Array& indices, int axis) {
    if (indices.ndim() != a.ndim())
        throw ArrayError("takeAlongAxis: indices of rank " + std::to_string(indices.ndim()) + " for an array of rank " +
                         std::to_string(a.ndim()));
    int ax = normaliseAxis(axis, a.ndim(), "takeAlongAxis");
    Shape shape(std::size_t(a.ndim()));
    for (int d = 0; d < a.ndim(); ++d) {
        auto da = a.shape()[std::size_t(d)], di = indices.shape()[std::size_t(d)];
        // Along the axis the result is as long as the indices; only the other dimensions have to
        // broadcast between the two.
        if (d == ax) {
            shape[std::size_t(d)] = di;
            continue;
        }
        if (da != di && da != 1 && di != 1) throw ArrayError("takeAlongAxis: shapes do not broadcast");
        shape[std::size_t(d)] = da == 1 ? di : da;
    }
    auto idx = indices.toInts();
    auto full = rowMajorStrides(a.shape());
    auto sa = full;
    // A dimension of size 1 repeats its single element, hence the stride of 0. The axis itself is
    // read with the strides in full.
    for (std::size_t d = 0; d < sa.size(); ++d)
        if (a.shape()[d] == 1) sa[d] = 0;
    auto si = broadcastStrides(indices.shape(), shape);
    Floats fa(a);
    // int32 elements are read straight from the array and stay exact; every other dtype comes out
    // as float32.
    bool ints = a.dtype() == DType::int32;
    Array out = allocateArray(shape, ints ? DType::int32 : DType::float32);
    std::int64_t n = a.shape()[std::size_t(ax)];
    forEachIndex(shape, [&](std::int64_t flat, const std::vector<std::int64_t>& index) {
        std::int64_t k = idx[std::size_t(offsetOf(index, si))];
        // Negative indices count from the end. For shape {2, 3} and indices {{2}, {-1}} along axis
        // 1, -1 becomes 2, and elements 2 and 1 * 3 + 2 = 5 are taken.
        if (k < 0) k += n;
        if (k < 0 || k >= n) throw ArrayError("takeAlongAxis: index " + std::to_string(k) + " out of range");
        std::int64_t o = 0;
        for (std::size_t d = 0; d < index.size(); ++d) o += (int(d) == ax ? k * full[d] : index[d] * sa[d]);
        if (ints)
            out.mutableData<std::int32_t>()[flat] = a.data<std::int32_t>()[o];
        else
            out.mutableData<float>()[flat] = fa.data[o];
    });
    return out;
}

Array putAlongAxis(const Array& a, const Array& indices, const Array& values, int axis) {
    if (indices.ndim() != a.ndim())
        throw ArrayError("putAlongAxis: indices of rank " + std::to_string(indices.ndim()) + " for an array of rank " +
                         std::to_string(a.ndim()));
    int ax = normaliseAxis(axis, a.ndim(), "putAlongAxis");
    Shape shape = indices.shape();
    // Off the axis, indices of size 1 are stretched to the array's size. Any other size must fit
    // within the array's, since the index is used there as it stands.
    for (int d = 0; d < a.ndim(); ++d)
        if (d != ax && shape[std::size_t(d)] == 1) shape[std::size_t(d)] = a.shape()[std::size_t(d)];
    auto idx = indices.toInts();
    auto si = broadcastStrides(indices.shape(), shape);
    // Values of size 1 get stride 0, so a single value can fill every target.
    auto sv = broadcastStrides(values.shape(), broadcastShapes(values.shape(), shape, "putAlongAxis"));
    auto sa = rowMajorStrides(a.shape());
    Floats fv(values);
    Array out = astype(a, DType::float32);
    // For a float32 input astype() returns the same buffer, and the writes below would show in the
    // caller's array.
    out = Array::fromRaw(out.rawData(), out.shape(), DType::float32);  // own copy
    float* o = out.mutableData<float>();
    std::int64_t n = a.shape()[std::size_t(ax)];
    forEachIndex(shape, [&](std::int64_t, const std::vector<std::int64_t>& index) {
        std::int64_t k = idx[std::size_t(offsetOf(index, si))];
        if (k < 0) k += n;
        if (k < 0 || k >= n) throw ArrayError("putAlongAxis: index " + std::to_string(k) + " out of range");
        std::int64_t target = 0;
        for (std::size_t d = 0; d < index.size(); ++d) target += (int(d) == ax ? k : index[d]) * sa[d];
        // If several indices name the same target, the last one in row-major order stays.
        o[target] = fv.data[offsetOf(index, sv)];
    });
    // The round trip through float32 keeps integers exact up to 2^24 in magnitude.
    return a.dtype() == DType::float32 ? out : astype(out, a.dtype());
}

Array argMax(const Array& a, int axis, bool keepDims) {
    int ax = normaliseAxis(axis, a.ndim(), "argMax");
    AxisSplit s = split(a.shape(), ax);
    // An empty axis has no position to return, and the loops below would still answer 0.
    if (s.n == 0) throw ArrayError("argMax over an empty axis");
    Floats f(a);
    Array out = allocateArray(reducedShape(a.shape(), ax, keepDims), DType::int32);
    auto* o = out.mutableData<std::int32_t>();
    for (std::int64_t i = 0; i < s.outer; ++i)
        for (std::int64_t j = 0; j < s.inner; ++j) {
            // Points at the first entry of one line along the axis; the next ones lie inner
            // elements apart. For {2, 3} over axis 0, j = 1 visits elements 1 and 4.
            const float* p = f.data + i * s.n * s.inner + j;
            std::int64_t best = 0;
            for (std::int64_t k = 1; k < s.n; ++k)
                if (p[k * s.inner] > p[best * s.inner]) best = k;
            o[i * s.inner + j] = std::int32_t(best);
        }
    return out;
}

Array max(const Array& a, int axis, bool keepDims) {
    int ax = normaliseAxis(axis, a.ndim(), "max");
    AxisSplit s = split(a.shape(), ax);
    // Needed because p[0] is read before the loop.
    if (s.n == 0) throw ArrayError("max over an empty axis");
    Floats f(a);
    Array out = allocateArray(reducedShape(a.shape(), ax, keepDims), DType::float32);
    float* o = out.mutableData<float>();
    for (std::int64_t i = 0; i < s.outer; ++i)
        for (std::int64_t j = 0; j < s.inner; ++j) {
            const float* p = f.data + i * s.n * s.inner + j;
            float m = p[0];
            // std::max keeps m when the comparison is false, so a NaN in first place stays and
            // later ones are passed over.
            for (std::int64_t k = 1; k < s.n; ++k) m = std::max(m, p[k * s.inner]);
            o[i * s.inner + j] = m;
        }
    return out;
}

Array logSumExp(const Array& a, int axis, bool keepDims) {
    int ax = normaliseAxis(axis, a.ndim(), "logSumExp");
    AxisSplit s = split(a.shape(), ax);
    Floats f(a);
    Array out = allocateArray(reducedShape(a.shape(), ax, keepDims), DType::float32);
    float* o = out.mutableData<float>();
    for (std::int64_t i = 0; i < s.outer; ++i)
        for (std::int64_t j = 0; j < s.inner; ++j) {
            const float* p = f.data + i * s.n * s.inner + j;
            // Starting from minus infinity gives an empty axis a result too: the log of an empty
            // sum.
            float m = -std::numeric_limits<float>::infinity();
            for (std::int64_t k = 0; k < s.n; ++k) m = std::max(m, p[k * s.inner]);
            // An infinite maximum is the answer already, and subtracting it from itself below
            // would give NaN.
            if (!std::isfinite(m)) {
                o[i * s.inner + j] = m;
                continue;
            }
            double sum = 0;
            // With the maximum taken out, the largest term is exp(0) = 1 and nothing overflows.
            // {1000, 1000} gives 1000 + log(2), about 1000.69, where exp(1000) itself would be
            // infinite.
            for (std::int64_t k = 0; k < s.n; ++k) sum += std::exp(double(p[k * s.inner] - m));
            o[i * s.inner + j] = m + float(std::log(sum));
        }
    return out;
}

Array softmax(const Array& a, int axis) {
    // The axis is kept with size 1 so that the sums broadcast back over the input. Subtracting
    // before exp keeps large inputs finite: {1000, 1000} gives about 0.5 each. The result is
    // float32 for any input, because logSumExp() returns float32.
    return binary(
        a, logSumExp(a, axis, true), [](float x, float l) { return std::exp(x - l); }, "softmax");
}

Array add(const Array& a, const Array& b) {
    // The operands are auto because binary() passes doubles for two int32 arrays and floats
    // otherwise.
    return binary(
        a, b, [](auto x, auto y) { return x + y; }, "add");
}
Array subtract(const Array& a, const Array& b) {
    return binary(
        a, b, [](auto x, auto y) { return x - y; }, "subtract");
}
Array multiply(const Array& a, const Array& b) {
    return binary(
        a, b, [](auto x, auto y) { return x * y; }, "multiply");
}
Array divide(const Array& a, const Array& b) {
    // Casting one side is enough to keep binary() off its int32 path, so 7 / 2 gives 3.5, and
    // dividing by zero gives an infinity or NaN.
    return binary(
        astype(a, DType::float32), b, [](auto x, auto y) { return x / y; }, "divide");
}

bool allClose(const Array& a, const Array& b, double rtol, double atol, bool equalNaN) {
    // Shapes must match exactly, without broadcasting. Dtypes are not compared: int32 and float32
    // arrays holding the same numbers are close.
    if (a.shape() != b.shape()) return false;
    auto fa = a.toFloats(), fb = b.toFloats();
    for (std::size_t i = 0; i < fa.size(); ++i) {
        double x = fa[i], y = fb[i];
        if (std::isnan(x) || std::isnan(y)) {
            if (!(equalNaN && std::isnan(x) && std::isnan(y))) return false;
            continue;
        }
        // Without this, their difference would be NaN and fail the test below.
        if (x == y) continue;  // equal infinities
        // The tolerance scales with b alone, so the order matters: with rtol 0.1 and atol 0, 100
        // against 111 passes (11 <= 11.1) but 111 against 100 fails (11 > 10).
        if (!(std::abs(x - y) <= atol + rtol * std::abs(y))) return false;
    }
    return true;
}

bool arrayEqual(const Array& a, const Array& b) {
    // With zero tolerances only equal values pass. An array holding a NaN is not equal even to
    // itself, while 0 and -0 are equal.
    return allClose(a, b, 0, 0, false);
}

}  // namespace murvel
