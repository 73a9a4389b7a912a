#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace murvel::PairedStats {

struct Comparison {
    std::string a;
    std::string b;
    std::string metric;
    int n = 0;
    int nDiscordant = 0;
    int wins = 0;
    int losses = 0;
    int ties = 0;
    double delta = 0;
    double ci95Low = 0;
    double ci95High = 0;
    double pPermutation = 1;
    double pSign = 1;
    double mde = 0;
    bool underpowered = true;
    int clusters = 0;
    double designEffect = 1;
    int resamples = 0;
    std::uint64_t seed = 0;

    // Positive delta reads as a win for a; the p-values are not consulted.
    std::string verdict() const;
    // No pairs: nothing was compared and nothing can be concluded.
    bool isEmpty() const { return n == 0; }

    friend bool operator==(const Comparison&, const Comparison&) = default;
};

// Pair i is aValues[i], bValues[i], clusterIDs[i]; the caller pairs by case.
// With unequal lists only the common length is compared; a negative resample
// count is treated as none.
Comparison compare(const std::string& aName, const std::vector<double>& aValues, const std::string& bName,
                   const std::vector<double>& bValues, const std::vector<std::string>& clusterIDs,
                   const std::string& metric, int resamples, std::uint64_t seed);

double mean(const std::vector<double>& values);
double standardDeviation(const std::vector<double>& values);
// Nearest rank over an ascending list; 0 for an empty list.
double percentile(const std::vector<double>& sorted, double p);
std::pair<double, double> clusterBootstrapCI(const std::vector<std::vector<double>>& clusters, int resamples,
                                             std::uint64_t seed);
double signFlipPValue(const std::vector<std::vector<double>>& clusters, double observed, int resamples,
                      std::uint64_t seed);
double signTestPValue(int wins, int losses);
double designEffect(const std::vector<std::vector<double>>& clusters);
std::vector<double> holmAdjusted(const std::vector<double>& pValues);

}  // namespace murvel::PairedStats
