#include "LocalLM/ThreadPool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace murvel {
namespace {

// Loading runs the layers in parallel and each layer repacks its matrices with a parallelFor of its
// own: the inner one must run, not wait for threads that are busy with the outer one.
TEST(ThreadPool, ParallelForInsideParallelForVisitsEveryIndexOnce) {
    ThreadPool pool(4);
    std::vector<std::atomic<int>> visits(16 * 100);
    pool.parallelFor(16, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t outer = begin; outer < end; ++outer)
            pool.parallelFor(100, 1, [&](std::int64_t b, std::int64_t e) {
                for (std::int64_t inner = b; inner < e; ++inner) ++visits[std::size_t(outer * 100 + inner)];
            });
    });
    for (std::size_t i = 0; i < visits.size(); ++i) ASSERT_EQ(visits[i].load(), 1) << i;
}

}  // namespace
}  // namespace murvel
