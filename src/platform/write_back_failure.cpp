/*
 * Gives each failure its text, and marks an error as left mixed by appending the restore_failed
 * text to it. left_mixed later searches for that same text, so the mark travels inside the message
 * and changing the wording in text_of changes both sides together.
 */
#include "platform/write_back_failure.hpp"

namespace prefixed_replace {

const char* text_of(WriteBackFailure failure) {
  switch (failure) {
    case WriteBackFailure::name_taken: return "another file has taken the name since the file was read";
    case WriteBackFailure::changed_meanwhile: return "another program changed the file since it was read";
    case WriteBackFailure::name_gone: return "the file's name is gone since the file was read";
    case WriteBackFailure::link_without_name: return "the link leads to a pipe or socket without a name";
    case WriteBackFailure::linked_other_file: return "the link made another file than the temporary file";
    case WriteBackFailure::temporary_name_taken: return "another file has taken the temporary file's name";
    case WriteBackFailure::ended_early: return "the file ended early";
    case WriteBackFailure::attributes_not_copied:
      return "the new file's extended attributes do not read back as the original's";
    case WriteBackFailure::changed_during_overwrite:
      return "another program changed the file during the overwrite in place; its writes are kept, the rest is as it was";
    case WriteBackFailure::restore_failed:
      return "putting back the old bytes failed too: the file may hold old and new parts mixed";
  }
  // The switch has no default, so a compiler can warn about an enumerator without a text.
  return "";
}

SystemError restore_failed_after(const SystemError& cause) {
  SystemError error = cause;
  error.text += "; ";
  error.text += text_of(WriteBackFailure::restore_failed);
  return error;
}

bool left_mixed(const SystemError& error) {
  // A search, not a comparison, because the cause's own text comes first, as in "the file ended
  // early; putting back ...".
  return error.text.find(text_of(WriteBackFailure::restore_failed)) != std::string::npos;
}

}  // namespace prefixed_replace
