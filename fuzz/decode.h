// Turns a fuzz input into shapes and binary64 values, and compares results.
//
// Layout: the first bytes are the shapes (one byte each; see shape()), then a
// flags byte, then a sequence of values, each a tag byte and a payload:
//   tag % 4 == 0: eight raw bytes, any bit pattern (NaN payloads, subnormals)
//   tag % 4 == 1: one signed byte, a small integer (exact arithmetic)
//   tag % 4 == 2: a signed 16-bit integer scaled by 2^(8 * signed byte): values
//                 whose sums cancel, round, overflow or underflow
//   tag % 4 == 3: one of a few special values, by the next byte
// When the values run out, they repeat from the first, so a short input still
// fills every array; an input with no values fills them with +0.0.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kovra.h"
#include "support/support.h"
#include "tuning.h"

namespace kovra_fuzz {

using kovra_test::bits;
using kovra_test::kDefaultNan;

class Array {
 public:
  explicit Array(std::size_t count) : values_(new double[count]), count_(count) {}
  Array(const Array& other) : Array(other.count_) {
    if (count_ > 0) std::memcpy(values_.get(), other.values_.get(), count_ * sizeof(double));
  }
  double* data() { return values_.get(); }
  const double* data() const { return values_.get(); }
  std::size_t size() const { return count_; }
  double& operator[](std::size_t i) { return values_[i]; }
  const double& operator[](std::size_t i) const { return values_[i]; }

 private:
  std::unique_ptr<double[]> values_;
  std::size_t count_;
};

class Decoder {
 public:
  static constexpr std::uint8_t kChunkRowsCode = 0xFC;

  Decoder(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // A count in [-9, 64], or one of the extremes a caller may pass.
  std::int32_t shape() {
    const std::uint8_t b = byte();
    switch (b) {
      case 0xFF: return INT32_MIN;
      case 0xFE: return INT32_MIN + 1;
      case 0xFD: return -65536;
      default: return static_cast<std::int32_t>(b % 74) - 9;
    }
  }

  // A row count: a shape, or one within a few rows either side of the batch
  // library's chunk of rows (tuning::kBatchChunkRows), so that the rows of a
  // call can take more than one chunk.
  std::int32_t rows() {
    if (pos_ < size_ && data_[pos_] == kChunkRowsCode) {
      ++pos_;
      return static_cast<std::int32_t>(kovra::tuning::kBatchChunkRows) - 8 + byte() % 17;
    }
    return shape();
  }

  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  // Starts the value sequence at the current position.
  void begin_values() {
    // Decode the whole tail once; arrays then draw from it cyclically.
    while (pos_ < size_) pool_.push_back(value());
  }

  // Exactly count values (none when count <= 0) in their own heap block, so
  // AddressSanitizer reports a read of even one element beyond either end.
  // The pointer is never null: an empty array is a zero-length allocation.
  Array array(std::int64_t count) {
    Array a(count > 0 ? static_cast<std::size_t>(count) : 0);
    for (std::size_t i = 0; i < a.size(); ++i)
      a[i] = pool_.empty() ? 0.0 : pool_[next_++ % pool_.size()];
    return a;
  }

 private:
  double value() {
    const std::uint8_t tag = byte();
    switch (tag % 4) {
      case 0: {
        std::uint64_t raw = 0;
        for (int i = 0; i < 8; ++i) raw |= std::uint64_t{byte()} << (8 * i);
        return std::bit_cast<double>(raw);
      }
      case 1: return static_cast<std::int8_t>(byte());
      case 2: {
        const auto mantissa = static_cast<std::int16_t>(byte() | byte() << 8);
        return std::ldexp(static_cast<double>(mantissa), static_cast<std::int8_t>(byte()) * 8);
      }
      default: {
        static constexpr std::uint64_t kSpecial[] = {
            0x0000000000000000u,  // +0
            0x8000000000000000u,  // -0
            0x7FF0000000000000u,  // +inf
            0xFFF0000000000000u,  // -inf
            0x7FF8000000000000u,  // quiet NaN
            kDefaultNan,
            0x7FF0000000000001u,  // signalling NaN
            0x0000000000000001u,  // smallest subnormal
            0x800FFFFFFFFFFFFFu,  // largest negative subnormal
            0x0010000000000000u,  // smallest normal
            0x7FEFFFFFFFFFFFFFu,  // largest finite
            0x3FF0000000000001u,  // 1 + 2^-52
            0xBFF0000000000002u,  // -(1 + 2^-51)
            0x4330000000000000u,  // 2^52
            0x43B0000000000000u,  // 2^60
            0xC3B0000000000000u,  // -2^60
        };
        return std::bit_cast<double>(kSpecial[byte() % (sizeof kSpecial / sizeof kSpecial[0])]);
      }
    }
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::vector<double> pool_;
  std::size_t next_ = 0;
};


inline bool any_nan(const Array& a) {
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::isnan(a[i])) return true;
  return false;
}

// Equal bits. A NaN made by the arithmetic itself (0/0, inf - inf, 0 * inf)
// is always the processor's default NaN, so without a NaN among the inputs
// the bits must match exactly; with one, two NaNs count as equal, since which
// input NaN propagates follows operand order.
inline bool same(double got, double want, bool nan_inputs) {
  return bits(got) == bits(want) || (nan_inputs && std::isnan(got) && std::isnan(want));
}

[[noreturn]] inline void mismatch(const char* routine, const char* path, const char* what,
                                  double got, double want) {
  std::fprintf(stderr, "%s on %s: %s is %016llx, the reference gives %016llx\n", routine, path,
               what, static_cast<unsigned long long>(bits(got)),
               static_cast<unsigned long long>(bits(want)));
  std::abort();
}

// What every batch route must reproduce: one teststat_ call for each weight
// vector j of e, weight a at e[j + a * lde]. x may be null where p <= 0, as a
// caller may pass it there.
inline Array one_call_each(const double* x, std::int32_t n, std::int32_t p, const Array& e,
                           std::int32_t lde, std::int32_t b) {
  Array want(static_cast<std::size_t>(b)), weights(static_cast<std::size_t>(n));
  for (std::int32_t j = 0; j < b; ++j) {
    for (std::int32_t a = 0; a < n; ++a) weights[a] = e[j + std::int64_t{a} * lde];
    teststat_(x, &n, &p, weights.data(), &want[j]);
  }
  return want;
}

// n < 2: every statistic is the default NaN.
inline void expect_default_nans(const char* routine, const Array& stat) {
  for (std::size_t j = 0; j < stat.size(); ++j)
    if (bits(stat[j]) != kDefaultNan) mismatch(routine, "exported", "n < 2", stat[j], 0);
}

}  // namespace kovra_fuzz
