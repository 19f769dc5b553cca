/*
 * Finds byte sequences by trying each offset, and rewrites strings that carry a two-byte length,
 * high byte first, right before their text. The find functions serve callers that want offsets,
 * while naive_rewrite runs its own scan, because whether a match is rewritten depends on the
 * matches before it.
 */
#include "naive_rewriter.hpp"

#include <algorithm>

namespace prefixed_replace::testing {

std::optional<std::size_t> naive_find(const Bytes& haystack, const Bytes& needle) {
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (std::equal(needle.begin(), needle.end(), haystack.begin() + static_cast<std::ptrdiff_t>(i))) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> naive_find_from(const Bytes& haystack, const Bytes& needle,
                                           std::size_t from) {
  // The first test guards the subtraction in the second, which would wrap around for a from past
  // the end.
  for (std::size_t i = from; i <= haystack.size() && needle.size() <= haystack.size() - i; ++i) {
    if (std::equal(needle.begin(), needle.end(), haystack.begin() + static_cast<std::ptrdiff_t>(i)))
      return i;
  }
  return std::nullopt;
}

std::vector<std::size_t> naive_find_all(const Bytes& haystack, const Bytes& needle,
                                        std::size_t from) {
  std::vector<std::size_t> found;
  // Resumes past the whole match, so "aa" in "aaaa" is found at 0 and 2. The minimum step of 1
  // keeps an empty needle moving forward.
  for (std::optional<std::size_t> at = naive_find_from(haystack, needle, from); at;
       at = naive_find_from(haystack, needle, *at + std::max<std::size_t>(needle.size(), 1))) {
    found.push_back(*at);
  }
  return found;
}

// A match is rewritten only when it starts a string, with a plausible count in the two bytes
// before it; other matches are counted as left and copied unchanged.
NaiveResult naive_rewrite(const Bytes& input, const Bytes& search, const Bytes& replacement) {
  NaiveResult result;
  const std::size_t n = input.size();
  const std::size_t m = search.size();
  std::size_t previous_end = 0;  // end of the previous occurrence
  std::size_t text_end = 0;      // end of the text of the string rewritten last
  std::size_t copied = 0;
  std::size_t i = 0;
  if (m == 0) i = n + 1;  // no occurrence can have a count field in front of it
  while (i + m <= n) {
    if (!std::equal(search.begin(), search.end(), input.begin() + static_cast<std::ptrdiff_t>(i))) {
      ++i;
      continue;
    }
    // The count field may overlap neither the previous match nor the string rewritten last, so a
    // second match within that string is left. The first test also keeps i - 2 from wrapping.
    bool rewrite = i >= previous_end + 2 && i - 2 >= text_end;
    const std::size_t count = rewrite ? input[i - 2] * 256u + input[i - 1] : 0;
    // The count must cover the match and the string must end within the input.
    rewrite = rewrite && count >= m && i + count <= n;
    if (rewrite) {
      // With count 9, a search of 3 bytes and a replacement of 5, the new count is 11.
      const long long needed = static_cast<long long>(count) + static_cast<long long>(replacement.size()) -
                               static_cast<long long>(m);
      if (needed > 65535) {
        result.overflow_at = i - 2;
        return result;
      }
      result.output.insert(result.output.end(), input.begin() + static_cast<std::ptrdiff_t>(copied),
                           input.begin() + static_cast<std::ptrdiff_t>(i - 2));
      result.output.push_back(static_cast<std::uint8_t>(needed / 256));
      result.output.push_back(static_cast<std::uint8_t>(needed % 256));
      result.output.insert(result.output.end(), replacement.begin(), replacement.end());
      // Only the match is skipped; the rest of the string is copied later from the input.
      copied = i + m;
      text_end = i + count;
      ++result.rewritten;
    } else {
      if (result.left == 0) result.first_left_offset = i;
      ++result.left;
    }
    previous_end = i + m;
    i += std::max<std::size_t>(m, 1);
  }
  result.output.insert(result.output.end(), input.begin() + static_cast<std::ptrdiff_t>(copied), input.end());
  return result;
}

}  // namespace prefixed_replace::testing
