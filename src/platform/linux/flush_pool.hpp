#pragma once

// Flushing many files to disk at once. A flush (fsync) mostly waits for the disk, and a disk
// takes many writes in flight about as fast as one, so that the flushes of a few dozen small
// files overlap into the time of a few.
//
// Worker threads (as many as the largest group flushed together has files but one), started
// at the first call and kept for the run, each take the next descriptor and flush it; the
// calling thread takes its share too, and the call returns when every descriptor is flushed.
// The workers only ever call fsync on descriptors they are handed, during the call, and run
// with every signal blocked: a signal reaches the program's own thread, where the handlers and
// the holds are. Where no worker can be started (a limit on threads or memory), the calling
// thread flushes them all, one after another.

#include <span>

namespace prefixed_replace {

/// Flushes every descriptor in `fds`; `errors[i]` becomes 0 for a flush that succeeded, or the
/// system's error code (errno) of a failed one. `errors` has the size of `fds`.
void flush_descriptors(std::span<const int> fds, std::span<int> errors);

/// Closes every descriptor in `fds`, at once like `flush_descriptors`. For the last descriptors
/// of files whose names are gone, whose freeing can keep a file system busy for a while.
void close_descriptors(std::span<const int> fds);

}  // namespace prefixed_replace
