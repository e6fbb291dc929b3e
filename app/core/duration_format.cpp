/*
 * Turns a nanosecond count into compact text with integer arithmetic alone, so no digit is lost to
 * rounding. The sign is split off first, the magnitude then selects the unit, and decimal() writes
 * the number with its fraction.
 */
#include "core/duration_format.h"

#include <cstdint>

namespace tarny {
namespace {

// `value` / 10^digits as "<integer>[.<fraction>]", the fraction without trailing zeros.
std::string decimal(std::uint64_t value, int digits) {
    std::uint64_t scale = 1;
    for (int i = 0; i < digits; ++i)
        scale *= 10;
    std::string text = std::to_string(value / scale);
    std::uint64_t fraction = value % scale;
    if (fraction == 0) return text;
    std::string fraction_text = std::to_string(fraction);
    // Restores the leading zeros that to_string drops: 1'000'001 with 6 digits leaves the fraction
    // 1, which becomes "000001".
    fraction_text.insert(0, static_cast<std::size_t>(digits) - fraction_text.size(), '0');
    // Stops before the text runs empty, as a zero fraction has already returned.
    while (fraction_text.back() == '0')
        fraction_text.pop_back();
    return text + "." + fraction_text;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds duration) {
    const std::int64_t count = duration.count();
    // The magnitude as unsigned, so that the most negative value needs no special case.
    std::uint64_t ns =
        count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    const std::string sign = count < 0 ? "-" : "";
    if (ns == 0) return "0s";
    if (ns < 1'000) return sign + std::to_string(ns) + "ns";
    if (ns < 1'000'000) return sign + decimal(ns, 3) + "µs";
    if (ns < 1'000'000'000) return sign + decimal(ns, 6) + "ms";

    const std::uint64_t fraction = ns % 1'000'000'000;
    std::uint64_t seconds = ns / 1'000'000'000;
    const std::uint64_t minutes_total = seconds / 60;
    seconds %= 60;
    std::string text = decimal(seconds * 1'000'000'000 + fraction, 9) + "s";
    if (minutes_total > 0) {
        // Built from right to left. Zero minutes still appear under an hour: 3600 seconds give
        // minutes_total 60, so "0m0s" and then "1h0m0s".
        text = std::to_string(minutes_total % 60) + "m" + text;
        if (minutes_total >= 60) text = std::to_string(minutes_total / 60) + "h" + text;
    }
    return sign + text;
}

}  // namespace tarny
