#include "progress_line.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "text/utf8.hpp"

namespace prefixed_replace {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Combining marks and the Hangul vowels and finals that join the syllable before them: no
// column of their own. The common blocks only; a mark missing here is counted as one column,
// which cuts a line a column early at worst.
constexpr Range zero_width_ranges[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0900, 0x0902},
    {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A},
    {0x0E47, 0x0E4E}, {0x1160, 0x11FF}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
    {0x20D0, 0x20FF}, {0xD7B0, 0xD7FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
};

// East Asian wide and fullwidth characters, and the emoji that terminals show two columns
// wide. The symbol and emoji blocks are taken whole: a narrow one among them counted wide
// only cuts the line a column early.
constexpr Range wide_ranges[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F2FF}, {0x1F300, 0x1F64F},
    {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <std::size_t n>
bool in_ranges(const Range (&ranges)[n], char32_t c) {
  const Range* found =
      std::lower_bound(std::begin(ranges), std::end(ranges), c,
                       [](const Range& range, char32_t v) { return range.last < v; });
  return found != std::end(ranges) && found->first <= c;
}

std::size_t code_point_width(char32_t c) {
  if (c < 0x300) return 1;
  if (in_ranges(zero_width_ranges, c)) return 0;
  if (in_ranges(wide_ranges, c)) return 2;
  return 1;
}

// One piece that is never cut: a character with the combining marks after it, or a whole
// escape. `begin` and `end` are byte offsets.
struct Unit {
  std::size_t begin;
  std::size_t end;
  std::size_t width;
};

// The length of the UTF-8 sequence that `lead` begins, and the code point at `text[at]`.
// The text comes from `escape_for_display`, so it is valid; a stray byte counts as one column.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

char32_t code_point_at(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  if (length == 1) return byte(0);
  char32_t value = byte(0) & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (byte(i) & 0x3F);
  return value;
}

// The length of the escape at `text[at]` (a backslash): `\xNN`, `\u{...}`, or a backslash and
// one character.
std::size_t escape_length(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size()) return 1;
  if (text[at + 1] == 'x') return std::min<std::size_t>(4, text.size() - at);
  if (text[at + 1] == 'u') {
    const std::size_t close = text.find('}', at);
    return close == std::string_view::npos ? text.size() - at : close + 1 - at;
  }
  return 2;
}

std::vector<Unit> units_of(std::string_view text) {
  std::vector<Unit> units;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead == '\\') {
      const std::size_t length = escape_length(text, at);
      units.push_back({at, at + length, length});
      at += length;
      continue;
    }
    const std::size_t length = std::min(sequence_length(lead), text.size() - at);
    const std::size_t width = code_point_width(code_point_at(text, at, length));
    if (width == 0 && !units.empty()) {
      units.back().end = at + length;  // a mark joins the character before it
    } else {
      units.push_back({at, at + length, width});
    }
    at += length;
  }
  return units;
}

std::size_t usable_columns(std::size_t columns) {
  if (columns == 0) columns = 80;
  if (columns <= kept_free_columns) return 0;
  return std::min(columns - kept_free_columns, max_progress_columns);
}

}  // namespace

std::string format_byte_count(std::uint64_t bytes) {
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  std::uint64_t unit = 1024;
  std::size_t index = 0;
  for (;;) {
    // In tenths, rounded to nearest, without overflow: bytes = whole * unit + rest.
    const std::uint64_t whole = bytes / unit;
    const std::uint64_t rest = bytes % unit;
    const std::uint64_t tenths = whole * 10 + (rest * 10 + unit / 2) / unit;
    if (tenths < 10240 || index + 1 == std::size(units)) {
      return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + units[index];
    }
    unit *= 1024;
    ++index;
  }
}

std::string format_rate(std::uint64_t bytes, std::uint64_t nanoseconds) {
  if (nanoseconds == 0) return "0 B/s";
  const double per_second = static_cast<double>(bytes) * 1e9 / static_cast<double>(nanoseconds);
  const auto rounded = per_second >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(per_second);
  return format_byte_count(rounded) + "/s";
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (const Unit& unit : units_of(text)) width += unit.width;
  return width;
}

std::string_view first_columns(std::string_view text, std::size_t columns) {
  std::size_t width = 0;
  std::size_t end = 0;
  for (const Unit& unit : units_of(text)) {
    if (width + unit.width > columns) break;
    width += unit.width;
    end = unit.end;
  }
  return text.substr(0, end);
}

std::string_view last_columns(std::string_view text, std::size_t columns) {
  const std::vector<Unit> units = units_of(text);
  std::size_t width = 0;
  std::size_t begin = text.size();
  for (auto unit = units.rbegin(); unit != units.rend(); ++unit) {
    if (width + unit->width > columns) break;
    width += unit->width;
    begin = unit->begin;
  }
  return text.substr(begin);
}

std::string progress_line_text(const ProgressFigures& figures, std::size_t columns) {
  const std::size_t room = usable_columns(columns);
  const std::string fields[] = {
      "file " + std::to_string(figures.file_number) + "/" + std::to_string(figures.file_count),
      format_byte_count(figures.bytes_done) + "/" +
          format_byte_count(std::max(figures.bytes_known, figures.bytes_done)),
      format_rate(figures.bytes_done, figures.elapsed_ns),
  };
  constexpr std::string_view separator = "  ";
  // The fields are ASCII: their width is their length.
  std::string line;
  for (const std::string& field : fields) {
    const std::size_t added = (line.empty() ? 0 : separator.size()) + field.size();
    if (line.size() + added > room) return line;
    if (!line.empty()) line += separator;
    line += field;
  }
  const std::string path = escape_for_display(figures.path);
  const std::size_t quotes = 2;
  if (line.size() + separator.size() + quotes + display_width(path) <= room) {
    return line + std::string(separator) + "\"" + path + "\"";
  }
  constexpr std::string_view cut_mark = "...";
  const std::size_t fixed = line.size() + separator.size() + quotes + cut_mark.size();
  if (fixed >= room) return line;
  const std::string_view tail = last_columns(path, room - fixed);
  if (tail.empty()) return line;
  return line + std::string(separator) + "\"" + std::string(cut_mark) + std::string(tail) + "\"";
}

std::string redraw_sequence(std::string_view text, std::size_t shown_width) {
  std::string sequence = "\r";
  sequence += text;
  const std::size_t width = display_width(text);
  if (shown_width > width) {
    sequence.append(shown_width - width, ' ');
    sequence.append(shown_width - width, '\b');
  }
  return sequence;
}

std::string erase_sequence(std::size_t shown_width) {
  if (shown_width == 0) return {};
  std::string sequence = "\r";
  sequence.append(shown_width, ' ');
  sequence += '\r';
  return sequence;
}

// The width the line is cut to can be out of date by the time the text reaches the screen: the
// window was narrowed in between (tmux rewraps its screen at once and changes the width the
// program reads a little later). A text that wrapped then would leave the cursor on its last
// row, and its first row behind at the next draw. So the text is written with the terminal's
// automatic wrap off (ESC [ ? 7 l): too long, it runs into the last column instead of onto the
// next row, for the tenth of a second until the next draw. The erase below (ESC [ J) comes
// after the text, not before it, so that the line never flickers; then the wrap is turned back
// on (ESC [ ? 7 h).
constexpr std::string_view wrap_off = "\x1b[?7l";
constexpr std::string_view erase_below_wrap_on = "\x1b[J\x1b[?7h";

std::string vt_redraw_sequence(std::string_view text) {
  std::string sequence = "\r";
  sequence += wrap_off;
  sequence += text;
  sequence += erase_below_wrap_on;
  sequence += '\r';
  return sequence;
}

// The wrap turned on again here too: an interrupt can cut the draw's write between the two.
std::string_view vt_erase_sequence() { return "\r\x1b[J\x1b[?7h"; }

ProgressLine::ProgressLine(std::unique_ptr<ProgressTerminal> terminal, std::size_t file_count)
    : terminal_(std::move(terminal)), file_count_(file_count) {
  if (terminal_ == nullptr) return;
  vt_ = terminal_->takes_vt_sequences();
  start_ns_ = terminal_->now_ns();
}

ProgressLine::~ProgressLine() { hide(); }

void ProgressLine::begin_file(std::string_view path, std::uint64_t size) {
  if (terminal_ == nullptr) return;
  ++file_number_;
  bytes_known_ += size;
  path_.assign(path);
  check_clock();
}

void ProgressLine::hide() {
  if (terminal_ == nullptr || shown_width_ == 0) return;
  if (vt_) {
    terminal_->write(vt_erase_sequence());
  } else {
    terminal_->write(erase_sequence(std::min(shown_width_, plain_room())));
  }
  terminal_->publish_erase({});
  shown_width_ = 0;
}

// Without VT sequences, spaces are all that erase, and a space written into the column where
// the terminal wraps would take the cursor to the row below (at once on the Windows console),
// leaving an empty row and the next line one row down: a narrowed terminal gets fewer.
std::size_t ProgressLine::plain_room() {
  const std::size_t wrap = terminal_->wrap_columns();
  return wrap == 0 ? SIZE_MAX : wrap - 1;
}

void ProgressLine::check_clock() {
  next_clock_check_ = bytes_done_ + clock_check_bytes;
  const std::uint64_t now = terminal_->now_ns();
  const std::uint64_t elapsed = now - start_ns_;
  if (elapsed < appear_after_ns) return;
  if (drawn_once_ && now - last_draw_ns_ < redraw_interval_ns) return;
  const ProgressFigures figures{file_number_, file_count_, bytes_done_,
                                bytes_known_, elapsed,     path_};
  const std::string text = progress_line_text(figures, terminal_->columns());
  const std::size_t width = display_width(text);
  if (width == 0 && shown_width_ == 0) return;  // a terminal too narrow for even the file number
  draw(text, width);
  drawn_once_ = true;
  last_draw_ns_ = now;
  shown_width_ = width;
}

void ProgressLine::draw(std::string_view text, std::size_t width) {
  if (vt_) {
    // The same erase at every width: published once, before the first line is out.
    if (shown_width_ == 0) terminal_->publish_erase(vt_erase_sequence());
    terminal_->write(vt_redraw_sequence(text));
    if (width == 0) terminal_->publish_erase({});
    return;
  }
  // What an interrupt erases covers the wider of the old and the new line until the new one
  // is out, and the "^C" that the terminal echoes after it.
  const std::size_t room = plain_room();
  const std::size_t echo = kept_free_columns - 1;
  if (width > shown_width_) terminal_->publish_erase(erase_sequence(std::min(width + echo, room)));
  terminal_->write(redraw_sequence(text, std::min(shown_width_, room)));
  if (width <= shown_width_) terminal_->publish_erase(erase_sequence(std::min(width + echo, room)));
}

}  // namespace prefixed_replace
