/*
 * Creates arrays and reads them back as floats or ints. An array is a shape and a dtype over a
 * shared buffer, and its size is always worked out from the shape. The factories get their memory
 * from allocateArray(), most of them through fromRaw(), which copies the caller's bytes. Reading
 * back converts element by element, with direct copies where the stored type already matches.
 */
#include "LocalLM/Array.hpp"

#include "LocalLM/Error.hpp"

#include <cstring>

namespace murvel {

// The empty shape gives 1, which is what makes it a scalar; a zero dimension gives 0. {2, 3, 4}
// gives 24.
std::int64_t elementCount(const Shape& shape) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

std::string describe(const Shape& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

// A default array has no buffer, yet its empty shape makes size() 1, so check empty() before
// reading elements.
Array::Array() = default;

Array::Array(std::shared_ptr<Buffer> buffer, Shape shape, DType dtype)
    : buffer_(std::move(buffer)), shape_(std::move(shape)), dtype_(dtype) {}

Array allocateArray(Shape shape, DType dtype) {
    // Each dimension is checked, not the product: {-2, -3} would otherwise pass as 6 elements.
    for (auto d : shape)
        if (d < 0) throw ArrayError("negative dimension in shape " + describe(shape));
    // Worked out before the return statement moves the shape away.
    std::size_t bytes = std::size_t(elementCount(shape)) * sizeOf(dtype);
    return Array(allocateBuffer(bytes), std::move(shape), dtype);
}

Array Array::fromRaw(const void* data, Shape shape, DType dtype) {
    Array a = allocateArray(std::move(shape), dtype);
    // With zero bytes the data pointer may be null, which memcpy does not allow even for an empty
    // copy.
    if (a.nbytes()) std::memcpy(a.mutableRawData(), data, a.nbytes());
    return a;
}

Array Array::fromInts(std::span<const std::int32_t> values) {
    return fromInts(values, Shape{std::int64_t(values.size())});
}

Array Array::fromInts(std::span<const std::int32_t> values, Shape shape) {
    // The copy below takes its length from the shape, so a mismatch would read past the values or
    // drop some: {2, 3} needs exactly 6.
    if (elementCount(shape) != std::int64_t(values.size()))
        throw ArrayError("cannot shape " + std::to_string(values.size()) + " values as " + describe(shape));
    return fromRaw(values.data(), std::move(shape), DType::int32);
}

Array Array::fromInts(std::initializer_list<std::int32_t> values) {
    return fromInts(std::span<const std::int32_t>(values.begin(), values.size()));
}

Array Array::fromFloats(std::span<const float> values, Shape shape) {
    if (elementCount(shape) != std::int64_t(values.size()))
        throw ArrayError("cannot shape " + std::to_string(values.size()) + " values as " + describe(shape));
    return fromRaw(values.data(), std::move(shape), DType::float32);
}

Array Array::fromFloats(std::initializer_list<float> values) {
    return fromFloats(std::span<const float>(values.begin(), values.size()), Shape{std::int64_t(values.size())});
}

Array Array::scalar(float value) {
    return fromRaw(&value, Shape{}, DType::float32);
}
Array Array::scalar(std::int32_t value) {
    return fromRaw(&value, Shape{}, DType::int32);
}

Array Array::zeros(Shape shape, DType dtype) {
    Array a = allocateArray(std::move(shape), dtype);
    // All bytes zero stand for 0 in each of the integer and floating encodings used here.
    if (a.nbytes()) std::memset(a.mutableRawData(), 0, a.nbytes());
    return a;
}

// The value comes in as a float, so integers are exact only up to 2^24: 16777217 arrives as
// 16777216. For integer dtypes the fraction is cut off, 2.7 becoming 2, and the result must fit
// the type.
Array Array::full(Shape shape, float value, DType dtype) {
    Array a = allocateArray(std::move(shape), DType::float32);
    float* p = a.mutableData<float>();
    for (std::int64_t i = 0; i < a.size(); ++i) p[i] = value;
    if (dtype == DType::float32) return a;
    Array converted = allocateArray(a.shape(), dtype);
    std::vector<float> floats(std::size_t(a.size()), value);
    for (std::int64_t i = 0; i < a.size(); ++i) {
        switch (dtype) {
            case DType::float16:
                converted.mutableData<std::uint16_t>()[i] = floatToFloat16(value);
                break;
            case DType::bfloat16:
                converted.mutableData<std::uint16_t>()[i] = floatToBfloat16(value);
                break;
            case DType::int32:
                converted.mutableData<std::int32_t>()[i] = std::int32_t(value);
                break;
            case DType::uint32:
                converted.mutableData<std::uint32_t>()[i] = std::uint32_t(value);
                break;
            case DType::uint8:
            case DType::boolean:
                converted.mutableData<std::uint8_t>()[i] = std::uint8_t(value);
                break;
            case DType::float32:
                break;
        }
    }
    return converted;
}

std::int64_t Array::dim(int axis) const {
    int n = ndim();
    // On shape {4, 8}, axis -1 becomes 1 and gives 8, while -3 becomes -1 and throws. A scalar has
    // no axes, so any axis throws.
    int a = axis < 0 ? axis + n : axis;
    if (a < 0 || a >= n)
        throw ArrayError("axis " + std::to_string(axis) + " out of range for shape " + describe(shape_));
    return shape_[std::size_t(a)];
}

const void* Array::rawData() const {
    return buffer_ ? buffer_->data() : nullptr;
}
void* Array::mutableRawData() {
    return buffer_ ? buffer_->data() : nullptr;
}

std::vector<float> Array::toFloats() const {
    const void* p = rawData();
    // A vocabulary of logits is copied this way several times a token.
    if (dtype_ == DType::float32 && p) {
        const float* from = static_cast<const float*>(p);
        return std::vector<float>(from, from + size());
    }
    // Float32 arrays come this far only when their data pointer is null.
    std::vector<float> out(static_cast<std::size_t>(size()));
    for (std::size_t i = 0; i < out.size(); ++i) {
        switch (dtype_) {
            case DType::float32:
                out[i] = static_cast<const float*>(p)[i];
                break;
            case DType::float16:
                out[i] = float16ToFloat(static_cast<const std::uint16_t*>(p)[i]);
                break;
            case DType::bfloat16:
                out[i] = bfloat16ToFloat(static_cast<const std::uint16_t*>(p)[i]);
                break;
            case DType::int32:
                // Above 2^24 in magnitude a float cannot hold every integer, so large values may
                // be rounded.
                out[i] = float(static_cast<const std::int32_t*>(p)[i]);
                break;
            case DType::uint32:
                out[i] = float(static_cast<const std::uint32_t*>(p)[i]);
                break;
            case DType::uint8:
            case DType::boolean:
                out[i] = float(static_cast<const std::uint8_t*>(p)[i]);
                break;
        }
    }
    return out;
}

// Integer dtypes are converted directly, because a detour through float would round values above
// 2^24.
std::vector<std::int32_t> Array::toInts() const {
    std::vector<std::int32_t> out(static_cast<std::size_t>(size()));
    const void* p = rawData();
    if (dtype_ == DType::int32) {
        if (!out.empty()) std::memcpy(out.data(), p, out.size() * 4);
        return out;
    }
    if (dtype_ == DType::uint32) {
        // Values above the int32 range wrap around: 4294967295 becomes -1.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::int32_t(static_cast<const std::uint32_t*>(p)[i]);
        return out;
    }
    if (dtype_ == DType::uint8 || dtype_ == DType::boolean) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<const std::uint8_t*>(p)[i];
        return out;
    }
    // Only the floating dtypes are left here. The cast cuts towards zero, so -1.7 becomes -1, and
    // the values must fit int32.
    auto floats = toFloats();
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::int32_t(floats[i]);
    return out;
}

float Array::itemFloat() const {
    // Any shape with one element will do, {} as well as {1, 1}.
    if (size() != 1) throw ArrayError("item of an array of shape " + describe(shape_));
    return toFloats()[0];
}

std::int32_t Array::itemInt() const {
    if (size() != 1) throw ArrayError("item of an array of shape " + describe(shape_));
    return toInts()[0];
}

}  // namespace murvel
