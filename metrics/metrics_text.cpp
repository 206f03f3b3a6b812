// Renders the totals as Prometheus text: counters end in _total, labels are fixed and few.
#include "metrics/metrics_text.hpp"

#include <array>
#include <cstdio>

namespace corvane::metrics {

namespace {

// Writes the two lines that introduce a metric. They belong once before its samples, so a metric
// with several label sets calls this before its loop and not inside it.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, std::string_view name, std::string_view labels, double value) {
    char number[40];
    // 17 significant digits are enough to read the same double back, and the longest such text,
    // with sign, point and exponent, fits the buffer easily.
    std::snprintf(number, sizeof number, "%.17g", value);
    out.append(name);
    // Without labels the braces are left out altogether.
    if (!labels.empty()) out.append("{").append(labels).append("}");
    out.append(" ").append(number).append("\n");
}

// The type of the value picks the overload. Integers are printed digit by digit here, because a
// double is exact for whole numbers only up to 2^53.
void sample(std::string& out, std::string_view name, std::string_view labels, std::uint64_t value) {
    out.append(name);
    if (!labels.empty()) out.append("{").append(labels).append("}");
    out.append(" ").append(std::to_string(value)).append("\n");
}

void gauge(std::string& out, std::string_view name, std::string_view help, std::int64_t value) {
    family(out, name, "gauge", help);
    // A sum can be below zero for a moment: if one thread's shard is read before its +1 and
    // another's after the matching -1, the total is -1. It is shown as 0.
    out.append(name).append(" ").append(std::to_string(value < 0 ? 0 : value)).append("\n");
}

void counter(std::string& out, std::string_view name, std::string_view help, std::uint64_t value) {
    family(out, name, "counter", help);
    // The value is a std::uint64_t, so this takes the integer overload; counts that need a
    // fraction call family and sample themselves.
    sample(out, name, {}, value);
}

// Label values are fixed texts here, except the version, which is escaped as the format asks.
std::string labelValue(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        // A backslash or quote gets a backslash before it, so a"b becomes a\"b and the quote does
        // not end the label value.
        if (c == '\\' || c == '"') escaped += '\\';
        // A raw line end would break the sample line in two, so it is written as a backslash and
        // the letter n; the continue keeps the raw byte out.
        if (c == '\n') {
            escaped += "\\n";
            continue;
        }
        escaped += c;
    }
    return escaped;
}

}  // namespace

// Appends to the text already in out and clears nothing. The shard counts come in summed through
// counts, while the etcd counts are read here directly.
void appendMetricsText(std::string& out, const totals& counts, const process_facts& facts) {
    // The index m picks both the name and the count, so this order has to follow the enumerators
    // of method_kind.
    static constexpr std::array<std::string_view, methodKinds> methods{"GET", "POST", "HEAD",
                                                                       "other"};
    // The order follows the index countAnswer computes: slot 0 is 1xx and slot 4 is 5xx.
    static constexpr std::array<std::string_view, statusClasses> classes{"1xx", "2xx", "3xx", "4xx",
                                                                         "5xx"};
    family(out, "corvane_requests_total", "counter",
           "Answers sent on the service port, by request method and status class.");
    // All 4 * 5 = 20 combinations are written, zeros included, so each series exists from the
    // first scrape.
    for (std::size_t m = 0; m < methodKinds; ++m) {
        for (std::size_t s = 0; s < statusClasses; ++s) {
            // Builds the inside of the braces, such as method="GET",code="2xx".
            std::string labels = "method=\"";
            labels.append(methods[m]).append("\",code=\"").append(classes[s]).append("\"");
            sample(out, "corvane_requests_total", labels, counts.requests[m][s]);
        }
    }
    counter(out, "corvane_answer_bytes_total",
            "Bytes of answers (heads and bodies) sent on the service port.", counts.answerBytes);
    // In the order of the key_refusal enumerators, which index keyRefusals.
    static constexpr std::array<std::string_view, keyRefusalKinds> refusals{"none", "wrong"};
    family(out, "corvane_key_refusals_total", "counter",
           "Requests to a hook refused for their key: none sent, or a wrong one.");
    for (std::size_t r = 0; r < keyRefusalKinds; ++r) {
        std::string labels = "reason=\"";
        labels.append(refusals[r]).append("\"");
        sample(out, "corvane_key_refusals_total", labels, counts.keyRefusals[r]);
    }
    gauge(out, "corvane_open_connections", "Connections open on the service port.",
          counts.openConnections);
    gauge(out, "corvane_waiting_long_polls",
          "Requests held until their hook changes (Prefer: wait).", counts.waitingPolls);
    counter(out, "corvane_momentary_taken_total",
            "Momentary values (not 0) taken by reads that consume them.", counts.momentaryTaken);
    counter(out, "corvane_momentary_given_back_total",
            "Taken momentary values put back because their answer could not be sent.",
            counts.momentaryGivenBack);
    counter(out, "corvane_state_record_appends_total",
            "Changes appended to the state record (WEBHOOK_STATE_DIR).", counts.recordAppends);
    counter(out, "corvane_state_record_flushes_total", "fdatasync rounds of the state record.",
            counts.recordFlushes);
    family(out, "corvane_state_record_flush_seconds_total", "counter",
           "Time spent in fdatasync rounds of the state record.");
    // Counted in whole nanoseconds and shown in seconds: 1500000000 becomes 1.5. The cast comes
    // before the division and also picks the double overload of sample.
    sample(out, "corvane_state_record_flush_seconds_total", {},
           static_cast<double>(counts.recordFlushNanoseconds) / 1e9);
    counter(out, "corvane_state_record_refused_total",
            "Changes refused with 503 because the state record could not take them.",
            counts.recordRefused);
    // The variable hides the function of the same name from its own initializer on, so the call
    // needs the metrics:: in front. With etcd not enabled, none of these series appears.
    if (const etcd_counts& etcd = metrics::etcd(); etcd.enabled.load()) {
        const auto read = [](const auto& counter) {
            return counter.load(std::memory_order_relaxed);
        };
        counter(out, "corvane_etcd_round_trips_total",
                "Calls to etcd that were answered or failed (transactions and barrier reads).",
                read(etcd.roundTrips));
        family(out, "corvane_etcd_round_trip_seconds_total", "counter",
               "Time from sending those calls to their answer or failure.");
        // Divided by the round trips above, this gives the mean time of a call.
        sample(out, "corvane_etcd_round_trip_seconds_total", {},
               static_cast<double>(read(etcd.roundTripNanoseconds)) / 1e9);
        counter(out, "corvane_etcd_conflicts_total",
                "Changes whose hook another instance changed first: tried again on its states.",
                read(etcd.conflicts));
        counter(out, "corvane_etcd_retries_total",
                "Transactions sent again after a call that got no answer.", read(etcd.retries));
        counter(out, "corvane_etcd_transactions_total",
                "Batches of changes committed as one transaction.", read(etcd.batches));
        // Divided by the transactions above, this gives the mean number of changes in a batch.
        counter(out, "corvane_etcd_batched_changes_total",
                "Changes sent in those transactions (one per hook each).",
                read(etcd.batchedChanges));
        // A negative lag is shown as 0, as gauge does with every value.
        gauge(
            out, "corvane_etcd_watch_lag_revisions",
            "How many revisions the watch was behind the last barrier when it last told a change.",
            read(etcd.watchLagRevisions));
    }
    counter(out, "corvane_log_lines_dropped_total",
            "Log lines dropped because standard error could not take them in time.",
            counts.logLinesDropped);
    gauge(out, "corvane_healthy",
          "1 while /healthz answers 200 (serving, and the state record takes changes), else 0.",
          facts.healthy ? 1 : 0);
    family(out, "corvane_process_start_time_seconds", "gauge",
           "Start time of the process since the Unix epoch, in seconds.");
    // Goes through sample because gauge takes whole numbers and would cut off the fraction of a
    // second.
    sample(out, "corvane_process_start_time_seconds", {}, facts.startTimeSeconds);
    family(out, "corvane_build_info", "gauge", "The build's version, as a label; always 1.");
    // The version is carried by the label, escaped by labelValue. The 1 is spelled as a
    // std::uint64_t because a plain int would convert equally well to either overload of sample
    // and not compile.
    sample(out, "corvane_build_info", "version=\"" + labelValue(facts.version) + "\"",
           std::uint64_t{1});
}

}  // namespace corvane::metrics
