// The metrics in the Prometheus text exposition format, version 0.0.4.
#pragma once

#include <string>
#include <string_view>

#include "metrics/metrics.hpp"

namespace corvane::metrics {

// What the text reports besides the counts.
struct process_facts {
    double startTimeSeconds = 0;  // since the Unix epoch
    std::string_view version;     // the build's version
    bool healthy = false;         // what /healthz answers: true for its 200
};

// The content type of the text.
inline constexpr std::string_view textType = "text/plain; version=0.0.4; charset=utf-8";

// Appends every series, each with its HELP and TYPE lines.
void appendMetricsText(std::string& out, const totals& counts, const process_facts& facts);

}  // namespace corvane::metrics
