#pragma once

#include "LocalLM/DType.hpp"
#include "LocalLM/Memory.hpp"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace murvel {

using Shape = std::vector<std::int64_t>;

std::int64_t elementCount(const Shape& shape);
std::string describe(const Shape& shape);

// A dense, row-major n-dimensional array. Arrays are values computed eagerly: copies share one
// immutable buffer, every operation returns a new array.
class Array {
public:
    Array();

    static Array fromInts(std::span<const std::int32_t> values);
    static Array fromInts(std::span<const std::int32_t> values, Shape shape);
    static Array fromInts(std::initializer_list<std::int32_t> values);
    static Array fromFloats(std::span<const float> values, Shape shape);
    static Array fromFloats(std::initializer_list<float> values);
    static Array scalar(float value);
    static Array scalar(std::int32_t value);
    static Array zeros(Shape shape, DType dtype = DType::float32);
    static Array full(Shape shape, float value, DType dtype = DType::float32);
    // Elements in `dtype`'s own encoding (float16/bfloat16 as their 16-bit patterns).
    static Array fromRaw(const void* data, Shape shape, DType dtype);

    bool empty() const { return !buffer_; }
    const Shape& shape() const { return shape_; }
    int ndim() const { return int(shape_.size()); }
    std::int64_t size() const { return elementCount(shape_); }
    // Negative axes count from the end.
    std::int64_t dim(int axis) const;
    DType dtype() const { return dtype_; }
    std::size_t nbytes() const { return std::size_t(size()) * sizeOf(dtype_); }

    // Read-back, converting from the stored dtype.
    std::vector<float> toFloats() const;
    std::vector<std::int32_t> toInts() const;
    float itemFloat() const;
    std::int32_t itemInt() const;

    const void* rawData() const;
    template <class T>
    const T* data() const {
        return static_cast<const T*>(rawData());
    }
    // Writable access for whoever just made the array; shared copies see the change.
    void* mutableRawData();
    template <class T>
    T* mutableData() {
        return static_cast<T*>(mutableRawData());
    }

private:
    Array(std::shared_ptr<Buffer> buffer, Shape shape, DType dtype);
    friend Array allocateArray(Shape shape, DType dtype);

    std::shared_ptr<Buffer> buffer_;
    Shape shape_;
    DType dtype_ = DType::float32;
};

// An uninitialised array from the allocator.
Array allocateArray(Shape shape, DType dtype);

}  // namespace murvel
