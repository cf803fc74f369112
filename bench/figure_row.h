// SPDX-License-Identifier: ISC
// What the figure drivers share: a monotonic clock, the median of rounds,
// and the JSON line of one figure row that bench/run.sh collects:
//   {"figure":..,"unit":..,"quarnkit":..,"peer":..,"peer_value":..,
//    "ratio":..,"target":..,"met":..}
// Rows go to standard output, one a line; everything else a driver says
// goes to standard error.
#pragma once

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

inline double seconds_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// 100000 as "100,000", for the rows' names.
inline std::string with_thousands(long value) {
  std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && digits[i - 1] != '-' && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Concatenation by appending: `"text" + std::string` trips a false
// -Wrestrict warning of g++ 12 in optimised builds.
template <typename... Parts>
std::string joined(const Parts&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}

struct FigureRow {
  std::string figure;
  std::string unit;
  double quarnkit = NAN;
  std::optional<std::string> peer;  // none: a row without a peer
  double peer_value = NAN;
  // None, with `met` none too: a row shown for scale or information only.
  std::optional<std::string> target;
  // Whether the target holds; none when the row could not be measured.
  std::optional<bool> met;

  double ratio() const { return quarnkit / peer_value; }
};

// The verdict on a measured value: none when it could not be measured.
inline std::optional<bool> verdict(double value, bool holds) {
  if (!std::isfinite(value)) return std::nullopt;
  return holds;
}

inline std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// JSON has no NaN or infinity: an unmeasured number is null.
inline std::string json_number(double value, int digits) {
  if (!std::isfinite(value)) return "null";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

inline void print_row(const FigureRow& row) {
  bool has_peer = row.peer.has_value();
  std::string line = "{\"figure\":" + json_string(row.figure) + ",\"unit\":" + json_string(row.unit) +
                     ",\"quarnkit\":" + json_number(row.quarnkit, 3) +
                     ",\"peer\":" + (has_peer ? json_string(*row.peer) : "null") +
                     ",\"peer_value\":" + (has_peer ? json_number(row.peer_value, 3) : "null") +
                     ",\"ratio\":" + (has_peer ? json_number(row.ratio(), 3) : "null") +
                     ",\"target\":" + (row.target ? json_string(*row.target) : "null") +
                     ",\"met\":" + (row.met ? (*row.met ? "true" : "false") : "null") + "}\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace bench
