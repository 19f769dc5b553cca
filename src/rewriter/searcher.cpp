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
  // Compared whole where it is short and its occurrences cannot overlap: it has no border (a
  // proper prefix that is also a suffix).
  whole_ = needle_.size() <= most_bytes_compared_whole;
  for (std::size_t k = 1; whole_ && k < needle_.size(); ++k) {
    whole_ = std::memcmp(needle_.data(), needle_.data() + needle_.size() - k, k) != 0;
  }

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
  return scan(haystack).find_from(0);
}

Searcher::Scan Searcher::scan(ByteView haystack) const { return Scan(*this, haystack); }

Searcher::Scan::Scan(const Searcher& searcher, ByteView haystack)
    : searcher_(&searcher),
      haystack_(haystack),
      pair_{searcher.needle_.data(), searcher.needle_.size(), searcher.rare1_, searcher.rare2_,
            searcher.third_, searcher.whole_},
      state_(start_pair_scan(0)) {}

std::optional<std::size_t> Searcher::Scan::find_from(std::size_t from) {
  std::size_t found = 0;
  if (find_all_from(from, {&found, 1}) == 0) return std::nullopt;
  return found;
}

std::size_t Searcher::Scan::find_all_from(std::size_t from, std::span<std::size_t> found) {
  MatchList matches{found.data(), found.size()};
  const std::uint8_t* const data = haystack_.data();
  const std::size_t size = haystack_.size();
  const std::size_t m = pair_.size;
  if (m <= 1) {
    for (; !matches.full() && from <= size; ++from) {
      if (m == 1) {
        const void* hit =
            from < size ? std::memchr(data + from, pair_.bytes[0], size - from) : nullptr;
        if (hit == nullptr) break;
        from = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
      }
      matches.add(from);
    }
    return matches.count;
  }
  while (!matches.full() && from <= size && m <= size - from) {
    if (fresh_ || from < resumable_from_) {
      state_ = start_pair_scan(from);
      resumable_from_ = from;
      fresh_ = false;
      two_way_ = false;
    }
    if (!two_way_) {
      const std::size_t before = matches.count;
      const PairScanResult scanned = searcher_->scan_(pair_, data, size, from, state_, matches);
      if (matches.count > before) resumable_from_ = matches.at[matches.count - 1] + 1;
      if (scanned.kind == PairScanResult::Kind::full) break;
      // The scan left the end, or handed over because false candidates cost too much.
      two_way_ = true;
      handed_over_at_ = from = scanned.position;
      continue;
    }
    const std::optional<std::size_t> next = searcher_->find_two_way(haystack_.subspan(from));
    if (!next) break;
    const std::size_t at = from + *next;
    matches.add(at);
    from = at + m;
    // Far enough past the stretch of false candidates, the vector scan may pay again: it gets
    // a new budget, at most once per this many bytes, which keeps the pass linear.
    constexpr std::size_t vector_retry_distance = 64 * 1024;
    if (at >= handed_over_at_ + vector_retry_distance) fresh_ = true;
  }
  return matches.count;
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
