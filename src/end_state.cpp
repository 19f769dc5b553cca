/*
 * Builds the closing status line by appending clauses from left to right. A run that changed
 * nothing returns early; otherwise the rewritten count comes first, then the folder warning, then
 * the files not reached.
 */
#include "end_state.hpp"

#include <algorithm>

#include "text/utf8.hpp"

namespace prefixed_replace {
namespace {

std::string quoted(const std::string& path) {
  std::string text = "\"";
  text += escape_for_display(path);
  text += '"';
  return text;
}

}  // namespace

std::string end_state_line(const EndState& state, bool interrupted) {
  std::string line = interrupted ? "prefixed-replace: interrupted: " : "prefixed-replace: ";
  // The min keeps this unsigned subtraction from wrapping if the rewritten count ever exceeds the
  // named one.
  const std::size_t not_rewritten = state.files_named - std::min(state.files_rewritten, state.files_named);
  // A failed folder flush or a half-written file rules out this wording even when the count is
  // zero.
  if (state.files_rewritten == 0 && !state.folder_not_durable && !state.first_left_for_next_run) {
    line += "no file was changed";
    return line + "\n";
  }
  line += std::to_string(state.files_rewritten) + " of " + std::to_string(state.files_named) +
          (state.files_named == 1 ? " file" : " files") + " rewritten";
  if (state.folder_not_durable) {
    line += ", but the renames in folder " + quoted(*state.folder_not_durable) + " may not survive a power cut";
  }
  if (not_rewritten > 0 && state.first_left_for_next_run) {
    line += "; " + quoted(state.first_not_rewritten) + " is left part old, part new: the next run restores it as it was";
    // The file already quoted is left out: 5 named and 2 rewritten leave 3, so this says 2.
    if (not_rewritten > 1) line += "; not rewritten: the " + std::to_string(not_rewritten - 1) + " named after it";
  } else if (not_rewritten > 0) {
    line += "; not rewritten: " + quoted(state.first_not_rewritten);
    if (not_rewritten > 1) line += " and the " + std::to_string(not_rewritten - 1) + " named after it";
  }
  return line + "\n";
}

}  // namespace prefixed_replace
