// Sentinels around the caller's buffers: kSentinel (support.h) written into
// the doubles a call must leave alone, on either side of its output and its
// workspace or after them, and checked untouched afterwards, so a write
// outside the stated lengths shows (the guard-page tests catch the reads).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

#include "support.h"

namespace kovra_test {

inline void fill_sentinels(double* first, std::size_t count) {
  std::fill_n(first, count, std::bit_cast<double>(kSentinel));
}

// Success when first[0 .. count) all still hold the sentinel; otherwise the
// failure names the first value written, by its index in the caller's
// buffer: first[0] is the buffer's element `index_of_first` (negative for
// the doubles before it).
inline ::testing::AssertionResult sentinels_intact(const double* first, std::size_t count,
                                                   std::ptrdiff_t index_of_first) {
  for (std::size_t i = 0; i < count; ++i) {
    if (bits(first[i]) != kSentinel) {
      std::ostringstream found;
      found << "element " << index_of_first + static_cast<std::ptrdiff_t>(i)
            << " of the buffer was written (bits 0x" << std::hex << bits(first[i]) << ")";
      return ::testing::AssertionFailure() << found.str();
    }
  }
  return ::testing::AssertionSuccess();
}

// A buffer of count doubles with kMargin sentinels on either side, the
// buffer itself filled with them too (a routine that leaves an output
// unwritten shows as well).
class SentinelMargins {
 public:
  static constexpr std::size_t kMargin = 16;

  explicit SentinelMargins(std::size_t count)
      : count_(count), values_(count + 2 * kMargin, std::bit_cast<double>(kSentinel)) {}

  double* data() { return values_.data() + kMargin; }
  double operator[](std::size_t i) const { return values_[kMargin + i]; }

  ::testing::AssertionResult margins_intact() const {
    ::testing::AssertionResult before =
        sentinels_intact(values_.data(), kMargin, -static_cast<std::ptrdiff_t>(kMargin));
    if (!before) return before;
    return sentinels_intact(values_.data() + kMargin + count_, kMargin,
                            static_cast<std::ptrdiff_t>(count_));
  }

 private:
  std::size_t count_;
  std::vector<double> values_;
};

}  // namespace kovra_test
