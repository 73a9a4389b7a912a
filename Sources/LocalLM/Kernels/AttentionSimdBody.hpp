// The attention kernels for one vector width, included by each instruction-set file inside its own
// namespace. `V` gives the vector type and its operations; head dimensions that are not a multiple of
// its width go to the scalar kernels.
//
// Up to eight query heads of one group share every key and value row that is loaded, and their sums stay
// in registers across all positions (values; each file makes its own scores).

// Rows of a cold cache are asked for this many keys ahead, and the next rows as their keys come: the
// reads then overlap the arithmetic instead of each row's misses stalling it.
constexpr int rowsAhead = 32;

inline void prefetchRow(const float* row, int d) {
    for (int j = 0; j < d; j += 16) _mm_prefetch(reinterpret_cast<const char*>(row + j), _MM_HINT_T0);
}

// Asks for `count` rows spread evenly over `steps` calls of step().
class RowsAhead {
public:
    RowsAhead(const float* const* rows, int count, int d, int steps)
        : rows_(rows), count_(count), d_(d), steps_(steps) {}
    void step() {
        for (credit_ += count_; credit_ >= steps_ && done_ < count_; credit_ -= steps_) prefetchRow(rows_[done_++], d_);
    }

private:
    const float* const* rows_;
    int count_, d_, steps_;
    int done_ = 0, credit_ = 0;
};

// Each output vector sums its position's terms in position order whatever M is; two vectors of the row
// (four for a single query) are summed side by side, so that a group of up to eight queries keeps enough
// independent additions going for the multiply-add latency.
template <int M>
constexpr int valuesSide = M >= 2 ? 2 : 4;

template <class V, int M, bool Ahead>
void valuesBlock(const float* weights, const float* const* values, int n, int d, float* out, RowsAhead& ahead) {
    constexpr int side = valuesSide<M>;
    int j = 0;
    for (; j + side * V::width <= d; j += side * V::width) {
        typename V::Type acc[M][side];
        for (int r = 0; r < M; ++r)
            for (int c = 0; c < side; ++c) acc[r][c] = V::load(out + std::size_t(r) * d + j + c * V::width);
        for (int i = 0; i < n; ++i) {
            if constexpr (Ahead) ahead.step();
            const float* row = values[i] + j;
            for (int c = 0; c < side; ++c) {
                auto v = V::load(row + c * V::width);
                for (int r = 0; r < M; ++r)
                    acc[r][c] = V::fma(V::broadcast(weights[std::size_t(r) * n + i]), v, acc[r][c]);
            }
        }
        for (int r = 0; r < M; ++r)
            for (int c = 0; c < side; ++c) V::store(out + std::size_t(r) * d + j + c * V::width, acc[r][c]);
    }
    for (; j < d; j += V::width) {
        typename V::Type acc[M];
        for (int r = 0; r < M; ++r) acc[r] = V::load(out + std::size_t(r) * d + j);
        for (int i = 0; i < n; ++i) {
            if constexpr (Ahead) ahead.step();
            auto v = V::load(values[i] + j);
            for (int r = 0; r < M; ++r) acc[r] = V::fma(V::broadcast(weights[std::size_t(r) * n + i]), v, acc[r]);
        }
        for (int r = 0; r < M; ++r) V::store(out + std::size_t(r) * d + j, acc[r]);
    }
}

// Calls body.template operator()<M>(first row) for blocks of up to eight query rows.
template <class Body>
void forQueryBlocks(int queries, Body&& body) {
    for (int r = 0; r < queries; r += 8) {
        switch (std::min(8, queries - r)) {
            case 1:
                body.template operator()<1>(r);
                break;
            case 2:
                body.template operator()<2>(r);
                break;
            case 3:
                body.template operator()<3>(r);
                break;
            case 4:
                body.template operator()<4>(r);
                break;
            case 5:
                body.template operator()<5>(r);
                break;
            case 6:
                body.template operator()<6>(r);
                break;
            case 7:
                body.template operator()<7>(r);
                break;
            default:
                body.template operator()<8>(r);
                break;
        }
    }
}

template <class V>
void simdAttentionValues(const float* weights, int queries, const float* const* values, int n, int d, float* out,
                         const float* const* next, int nextRows) {
    if (d % V::width != 0) return scalar::attentionValues(weights, queries, values, n, d, out, next, nextRows);
    // The first block of queries asks for the rows, over all its passes across the positions.
    forQueryBlocks(queries, [&]<int M>(int r) {
        constexpr int side = valuesSide<M>;
        const int passes = d / (side * V::width) + d % (side * V::width) / V::width;
        RowsAhead ahead(next, nextRows, d, std::max(1, passes * n));
        if (next && r == 0)
            valuesBlock<V, M, true>(weights + std::size_t(r) * n, values, n, d, out + std::size_t(r) * d, ahead);
        else
            valuesBlock<V, M, false>(weights + std::size_t(r) * n, values, n, d, out + std::size_t(r) * d, ahead);
    });
}
