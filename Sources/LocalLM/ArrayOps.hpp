#pragma once

#include "LocalLM/Array.hpp"

#include <optional>

namespace murvel {

// Shape and type.
Array astype(const Array& a, DType dtype);
Array reshape(const Array& a, Shape shape);  // one dimension may be -1
Array concatenate(const std::vector<Array>& arrays, int axis = 0);
// Elements [begin, end) along one axis, all of every other axis.
Array slice(const Array& a, int axis, std::int64_t begin, std::int64_t end);

// Indexing along an axis (indices broadcast against `a` on every other axis, as in numpy).
Array takeAlongAxis(const Array& a, const Array& indices, int axis);
Array putAlongAxis(const Array& a, const Array& indices, const Array& values, int axis);

// Reductions along one axis.
Array argMax(const Array& a, int axis, bool keepDims = false);
Array max(const Array& a, int axis, bool keepDims = false);
Array logSumExp(const Array& a, int axis, bool keepDims = false);
Array softmax(const Array& a, int axis);

// Element-wise with numpy broadcasting; float32 unless both operands are int32.
Array add(const Array& a, const Array& b);
Array subtract(const Array& a, const Array& b);
Array multiply(const Array& a, const Array& b);
Array divide(const Array& a, const Array& b);

// Same shape and |a - b| <= atol + rtol * |b| everywhere; NaN equals NaN only when asked.
bool allClose(const Array& a, const Array& b, double rtol = 1e-5, double atol = 1e-8, bool equalNaN = false);
bool arrayEqual(const Array& a, const Array& b);

}  // namespace murvel
