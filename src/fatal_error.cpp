/*
 * Builds failure values from system errors and renders them as report text. The end state starts
 * empty here, so it has to be filled in before formatting for the report to include it.
 */
#include "fatal_error.hpp"

#include "text/utf8.hpp"

namespace prefixed_replace {

FatalError fatal_error(std::string message, const SystemError& error, std::optional<std::string> path) {
  std::string description = error.text;
  // Code 0 means there is no system number to show, as with the line reader's UTF-8 error.
  if (error.code != 0) description += " (os error " + std::to_string(error.code) + ")";
  return {std::move(message), std::move(description), std::move(path), error.operation, {}, {}, {}};
}

FatalError folder_flush_failure(const SystemError& error, const std::string& folder) {
  FatalError failure = fatal_error("Unable to flush a folder to disk!", error);
  failure.folder = folder;
  return failure;
}

std::string format_report(const FatalError& failure) {
  std::string report = failure.message + ": " + failure.description;
  // A path that is present but empty is still printed, and it takes precedence over a folder.
  if (failure.path) {
    report += "; file: \"" + escape_for_display(*failure.path) + "\"";
    if (!failure.operation.empty()) report += ", during: " + failure.operation;
  } else if (failure.folder) {
    report += "; folder: \"" + escape_for_display(*failure.folder) + "\"";
  }
  return report + "\n" + failure.end_state;
}

}  // namespace prefixed_replace
