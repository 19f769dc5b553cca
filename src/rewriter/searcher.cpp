#include "rewriter/searcher.hpp"

#include <algorithm>
#include <cstring>

namespace prefixed_replace {
namespace {

struct MaximalSuffix {
  std::ptrdiff_t start;  // index of the byte before the suffix (-1: the suffix is the needle)
  std::size_t period;
};

// The lexicographically maximal suffix of `x` under the byte order (or its reverse when
// `reversed`), with the period of that suffix. Linear time, constant space.
MaximalSuffix maximal_suffix(ByteView x, bool reversed) {
  const auto m = static_cast<std::ptrdiff_t>(x.size());
  std::ptrdiff_t ms = -1;
  std::ptrdiff_t j = 0;
  std::ptrdiff_t k = 1;
  std::ptrdiff_t p = 1;
  while (j + k < m) {
    const std::uint8_t a = x[static_cast<std::size_t>(j + k)];
    const std::uint8_t b = x[static_cast<std::size_t>(ms + k)];
    if (reversed ? a > b : a < b) {
      j += k;
      k = 1;
      p = j - ms;
    } else if (a == b) {
      if (k != p) {
        ++k;
      } else {
        j += p;
        k = 1;
      }
    } else {
      ms = j;
      j = ms + 1;
      k = p = 1;
    }
  }
  return {ms, static_cast<std::size_t>(p)};
}

}  // namespace

Searcher::Searcher(ByteView needle) : needle_(needle.begin(), needle.end()) {
  if (needle_.size() < 2) return;
  // The rarest byte, then the rarest at another offset, preferring another value.
  for (std::size_t i = 1; i < needle_.size(); ++i) {
    if (byte_rank(needle_[i]) < byte_rank(needle_[rare1_])) rare1_ = i;
  }
  rare2_ = rare1_ == 0 ? 1 : 0;
  for (std::size_t i = 0; i < needle_.size(); ++i) {
    if (i == rare1_) continue;
    const auto score = [&](std::size_t k) {
      return byte_rank(needle_[k]) + (needle_[k] == needle_[rare1_] ? 256 : 0);
    };
    if (score(i) < score(rare2_)) rare2_ = i;
  }
  if (rare1_ > rare2_) std::swap(rare1_, rare2_);
  third_ = needle_.size() - 1;
  if (third_ == rare2_) third_ = rare1_ == 0 ? (rare2_ > 1 ? 1 : rare1_) : 0;

  // The later of the two maximal suffixes gives a critical factorisation (Crochemore-Perrin).
  const MaximalSuffix forward = maximal_suffix(needle, false);
  const MaximalSuffix backward = maximal_suffix(needle, true);
  const MaximalSuffix& chosen = forward.start > backward.start ? forward : backward;
  split_ = static_cast<std::size_t>(chosen.start + 1);
  period_ = chosen.period;
  periodic_ = period_ + split_ <= needle_.size() &&
              std::memcmp(needle_.data(), needle_.data() + period_, split_) == 0;
  if (!periodic_) period_ = std::max(split_, needle_.size() - split_) + 1;
}

std::optional<std::size_t> Searcher::find(ByteView haystack) const {
  const std::size_t m = needle_.size();
  if (m == 0) return 0;
  if (m > haystack.size()) return std::nullopt;
  if (m == 1) {
    const void* hit = std::memchr(haystack.data(), needle_[0], haystack.size());
    if (hit == nullptr) return std::nullopt;
    return static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - haystack.data());
  }
  const PairNeedle pair{needle_.data(), m, rare1_, rare2_, third_};
  const PairScanResult scanned = scan_(pair, haystack.data(), haystack.size(), 0);
  if (scanned.kind == PairScanResult::Kind::found) return scanned.position;
  // The scan left the end, or handed over because false candidates cost too much.
  const std::size_t from = scanned.position;
  if (from + m > haystack.size()) return std::nullopt;
  const std::optional<std::size_t> found = find_two_way(haystack.subspan(from));
  if (!found) return std::nullopt;
  return from + *found;
}

std::optional<std::size_t> Searcher::find_two_way(ByteView haystack) const {
  const std::uint8_t* x = needle_.data();
  const std::uint8_t* y = haystack.data();
  const std::size_t m = needle_.size();
  const std::size_t last = haystack.size() - m;  // the last offset where the needle fits
  std::size_t j = 0;
  if (periodic_) {
    // `memory` bytes at the start of the window are known to match from the previous shift.
    std::size_t memory = 0;
    while (j <= last) {
      std::size_t i = std::max(split_, memory);
      while (i < m && x[i] == y[i + j]) ++i;
      if (i < m) {
        j += i - split_ + 1;
        memory = 0;
        continue;
      }
      i = split_;
      while (i > memory && x[i - 1] == y[i - 1 + j]) --i;
      if (i <= memory) return j;
      j += period_;
      memory = m - period_;
    }
    return std::nullopt;
  }
  while (j <= last) {
    std::size_t i = split_;
    while (i < m && x[i] == y[i + j]) ++i;
    if (i < m) {
      j += i - split_ + 1;
      continue;
    }
    i = split_;
    while (i > 0 && x[i - 1] == y[i - 1 + j]) --i;
    if (i == 0) return j;
    j += period_;
  }
  return std::nullopt;
}

}  // namespace prefixed_replace
