#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "MurvelApp/Bench/BenchModel.hpp"

// Texts of the benchmark report.
namespace murvel::BenchFormat {

// Bytes in MB of 2^20 bytes, "%.0f MB"; "unavailable" when the reading failed.
std::string formatMB(uint64_t bytes);
std::string formatMB(std::optional<uint64_t> bytes);

// "“" + the first 20 characters + "…”", the ellipsis whatever the length.
std::string shorten(const std::string& text);

// One generation on one line: label in 28 columns, first-token ms, tokens,
// tokens per second and the output (line feeds as "⏎", at most 48 characters).
std::string reportLine(const std::string& label, const BenchGeneration& output);

// "\r  downloading N%   " with N the rounded percentage; "?" when the fraction
// is not a finite number. Never ends in a line feed.
std::string downloadProgress(double fraction);

}  // namespace murvel::BenchFormat
