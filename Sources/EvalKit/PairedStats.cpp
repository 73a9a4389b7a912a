/*
 * Judges whether two paired lists of scores differ. compare subtracts b from a pair by pair,
 * groups the differences by cluster ID, and passes the groups to the bootstrap interval, the
 * sign-flip test and the design effect, while the win and loss counts go to the sign test. Both
 * resampling functions seed their own generator from an argument, so the same input and seed
 * repeat the same result. holmAdjusted is separate: compare returns unadjusted p-values.
 */
#include "EvalKit/PairedStats.hpp"

#include "EvalKit/SplitMix64.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <tuple>
#include <unordered_map>

namespace murvel::PairedStats {

// Power is checked first, so an interval clear of zero still gives no conclusion when the
// comparison is underpowered. An interval that just touches 0 counts as no difference.
std::string Comparison::verdict() const {
    if (underpowered) return "UNDERPOWERED — no conclusion";
    if (ci95Low > 0) return "WIN";
    if (ci95High < 0) return "LOSS";
    return "no significant difference";
}

double mean(const std::vector<double>& values) {
    if (values.empty()) return 0;
    double sum = 0;
    for (const double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

// The sum of squares is divided by n - 1, so fewer than two values return 0 instead of dividing by
// zero.
double standardDeviation(const std::vector<double>& values) {
    if (values.size() < 2) return 0;
    const double m = mean(values);
    double squares = 0;
    for (const double v : values) squares += (v - m) * (v - m);
    return std::sqrt(squares / static_cast<double>(values.size() - 1));
}

// The list must already be ascending. With 100 values, p = 0.025 gives 2.5, rounded up to rank 3
// and so index 2; p = 0.975 gives rank 98 and index 97.
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const double count = static_cast<double>(sorted.size());
    double k = std::ceil(p * count);
    // Written as a negation so that a not-a-number rank also becomes 1; converting it to an index
    // would be undefined.
    if (!(k >= 1)) k = 1;
    if (k > count) k = count;
    return sorted[static_cast<std::size_t>(k) - 1];
}

// Draws whole clusters with replacement, as many as there are, so values that belong together stay
// together. Each statistic is the mean over all values drawn, which gives larger clusters more
// weight: from {1, 3} and {5}, drawing both gives 9 / 3 = 3, and drawing the second twice gives 5.
// Without resamples the list stays empty and both bounds are 0.
std::pair<double, double> clusterBootstrapCI(const std::vector<std::vector<double>>& clusters, int resamples,
                                             std::uint64_t seed) {
    if (clusters.empty()) return {0, 0};
    SplitMix64 rng(seed);
    std::vector<double> statistics;
    statistics.reserve(static_cast<std::size_t>(std::max(resamples, 0)));
    const auto count = static_cast<std::uint64_t>(clusters.size());
    for (int r = 0; r < resamples; ++r) {
        double sum = 0;
        std::size_t drawn = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            const auto& cluster = clusters[static_cast<std::size_t>(rng.next(count))];
            for (const double v : cluster) sum += v;
            drawn += cluster.size();
        }
        statistics.push_back(drawn == 0 ? 0 : sum / static_cast<double>(drawn));
    }
    std::sort(statistics.begin(), statistics.end());
    return {percentile(statistics, 0.025), percentile(statistics, 0.975)};
}

// Each cluster gets one random sign for all its values, which keeps their dependence intact. The
// observed value must be the mean over these same values, because each flipped sum is divided by
// their total count.
double signFlipPValue(const std::vector<std::vector<double>>& clusters, double observed, int resamples,
                      std::uint64_t seed) {
    std::size_t total = 0;
    for (const auto& cluster : clusters) total += cluster.size();
    if (clusters.empty() || total == 0) return 1;
    const int runs = std::max(resamples, 0);
    SplitMix64 rng(seed);
    int hits = 0;
    for (int r = 0; r < runs; ++r) {
        double s = 0;
        for (const auto& cluster : clusters) {
            const double sign = (rng.next() & 1) ? -1.0 : 1.0;
            for (const double v : cluster) s += v * sign;
        }
        if (std::fabs(observed) <= std::fabs(s / static_cast<double>(total))) ++hits;
    }
    // Adding one to both counts keeps the result above zero: no hits in 1000 runs give 1 / 1001,
    // and no runs at all give 1.
    return static_cast<double>(hits + 1) / static_cast<double>(runs + 1);
}

// Two-sided binomial test on the pairs that are not ties. With 3 wins and 1 loss, the tail is (4 +
// 1) / 16 = 0.3125 and the result 0.625.
double signTestPValue(int wins, int losses) {
    const int m = wins + losses;
    if (m <= 0) return 1;
    const int k = std::max(wins, losses);
    const double md = m;
    double tail = 0;
    for (int i = k; i <= m; ++i) {
        // Working in logarithms keeps the factorials from overflowing when there are many pairs.
        tail += std::exp(std::lgamma(md + 1) - std::lgamma(i + 1.0) - std::lgamma(md - i + 1) - md * std::log(2.0));
    }
    // An even split counts the middle term in both tails: 2 wins and 2 losses double 0.6875 to
    // 1.375, which is capped at 1.
    return std::min(2 * tail, 1.0);
}

// Estimates from the variance between and within clusters how strongly values in a cluster
// resemble each other, then turns that into a factor of at least 1 by which clustering shrinks the
// sample. With a mean cluster size of 3 and r = 0.5, the result is 1 + 2 * 0.5 = 2.
double designEffect(const std::vector<std::vector<double>>& clusters) {
    const double k = static_cast<double>(clusters.size());
    double total = 0;
    double sum = 0;
    double sumSquaredSizes = 0;
    for (const auto& cluster : clusters) {
        total += static_cast<double>(cluster.size());
        sumSquaredSizes += static_cast<double>(cluster.size()) * static_cast<double>(cluster.size());
        for (const double v : cluster) sum += v;
    }
    // Both variances below divide by k - 1 and total - k, so these must be positive.
    if (k <= 1 || total <= k) return 1;
    const double grand = sum / total;
    double between = 0;
    double within = 0;
    for (const auto& cluster : clusters) {
        if (cluster.empty()) continue;
        const double m = mean(cluster);
        between += static_cast<double>(cluster.size()) * (m - grand) * (m - grand);
        for (const double v : cluster) within += (v - m) * (v - m);
    }
    const double msw = within / (total - k);
    const double msb = between / (k - 1);
    if (!(msw > 0) && !(msb > 0)) return 1;
    // A cluster size corrected for unequal sizes. Two clusters of 3 give (6 - 18 / 6) / 1 = 3,
    // their common size.
    const double n0 = (total - sumSquaredSizes / total) / (k - 1);
    const double d = msb + (n0 - 1) * msw;
    double r = 0;
    if (d > 0) r = std::clamp((msb - msw) / d, 0.0, 1.0);
    return 1 + (total / k - 1) * r;
}

std::vector<double> holmAdjusted(const std::vector<double>& pValues) {
    if (pValues.size() < 2) return pValues;
    std::vector<std::size_t> order(pValues.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t l, std::size_t r) { return pValues[l] < pValues[r]; });
    const double m = static_cast<double>(pValues.size());
    std::vector<double> adjusted(pValues.size());
    double running = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        running = std::max(running, pValues[order[i]] * (m - static_cast<double>(i)));
        adjusted[order[i]] = std::min(running, 1.0);
    }
    return adjusted;
}

Comparison compare(const std::string& aName, const std::vector<double>& aValues, const std::string& bName,
                   const std::vector<double>& bValues, const std::vector<std::string>& clusterIDs,
                   const std::string& metric, int resamples, std::uint64_t seed) {
    Comparison c;
    c.a = aName;
    c.b = bName;
    c.metric = metric;
    c.resamples = resamples;
    c.seed = seed;
    const std::size_t n = std::min({aValues.size(), bValues.size(), clusterIDs.size()});
    if (n == 0) {
        // Nothing to compare: no effect is detectable, which a file stores as
        // null rather than an infinity no JSON reader accepts.
        c.mde = std::numeric_limits<double>::quiet_NaN();
        return c;
    }
    std::vector<double> d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = aValues[i] - bValues[i];
    c.n = static_cast<int>(n);
    c.delta = mean(d);
    for (const double x : d) {
        if (x > 0)
            ++c.wins;
        else if (x < 0)
            ++c.losses;
    }
    c.ties = c.n - c.wins - c.losses;
    c.nDiscordant = c.wins + c.losses;

    std::vector<std::vector<double>> groups;
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < n; ++i) {
        // A new ID gets the next free slot, so groups follow the order of first appearance. The
        // seeded draws pick clusters by position and would otherwise depend on hash order.
        const auto [it, inserted] = index.try_emplace(clusterIDs[i], groups.size());
        if (inserted) groups.emplace_back();
        groups[it->second].push_back(d[i]);
    }
    c.clusters = static_cast<int>(groups.size());
    std::tie(c.ci95Low, c.ci95High) = clusterBootstrapCI(groups, resamples, seed);
    // The shifted seed gives this test a different random stream from the bootstrap.
    c.pPermutation = signFlipPValue(groups, c.delta, resamples, seed + 1);
    c.pSign = signTestPValue(c.wins, c.losses);
    c.designEffect = designEffect(groups);
    double effective = static_cast<double>(n) / c.designEffect;
    // std::max would pass a not-a-number first argument through, so it is replaced before the
    // square root.
    if (std::isnan(effective)) effective = 1;
    c.mde = standardDeviation(d) * 2.8016 / std::sqrt(std::max(effective, 1.0));
    // At least 30 pairs must differ, and the mean difference must reach the detectable effect,
    // before verdict draws a conclusion.
    c.underpowered = c.nDiscordant <= 29 || std::fabs(c.delta) < c.mde;
    return c;
}

}  // namespace murvel::PairedStats
