// The file layer's public classes: the write-back (write_back.hpp) over this OS's primitives.

#include "platform/file_system.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "platform/file_primitives.hpp"
#include "platform/temporary_name.hpp"
#include "platform/write_back.hpp"

namespace prefixed_replace {

// ---- PendingFolderFlush --------------------------------------------------------------------

struct PendingFolderFlush::State {
  // FileReplacement's commit and write_whole reach this one object through folders.state_, so
  // passing the same PendingFolderFlush to each of them gathers the pending folders of the whole
  // run in one place.
  FolderFlushes flushes{system_file_primitives()};
};

PendingFolderFlush::PendingFolderFlush() : state_(std::make_unique<State>()) {}
PendingFolderFlush::PendingFolderFlush(PendingFolderFlush&&) noexcept = default;
// Moving leaves the source with a null state_, and the calls here dereference it unchecked: a
// moved-from object may only be destroyed or assigned to.
PendingFolderFlush& PendingFolderFlush::operator=(PendingFolderFlush&&) noexcept = default;
// Defaulted here and not in the header, because unique_ptr can delete a State only where the type
// is complete. The other classes do the same.
PendingFolderFlush::~PendingFolderFlush() = default;

Result<void> PendingFolderFlush::flush() { return state_->flushes.flush(); }

const std::optional<std::string>& PendingFolderFlush::failed_folder() const { return state_->flushes.failed_folder(); }

// ---- InputFile -----------------------------------------------------------------------------

struct InputFile::State {
  OpenedInput opened;
  ~State() {
    FilePrimitives& primitives = system_file_primitives();
    if (opened.handle != no_handle) primitives.close_many({&opened.handle, 1});
    // The folder's handle outlives InputFile::close, which shuts only the file, so a replacement
    // can still begin from an input that is already closed.
    if (opened.entry.folder != no_handle) primitives.close_many({&opened.entry.folder, 1});
  }
};

InputFile::InputFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;
InputFile::~InputFile() = default;

Result<InputFile> InputFile::open(const std::string& path) {
  Result<OpenedInput> opened = system_file_primitives().open_for_reading(path);
  if (!opened.ok()) return opened.error();
  auto state = std::make_unique<State>();
  state->opened = std::move(*opened);
  return InputFile(std::move(state));
}

Result<std::size_t> InputFile::read(std::span<std::uint8_t> space) {
  Result<std::size_t> got = system_file_primitives().read(state_->opened.handle, space);
  // Only the bytes that arrived are added, not the whole of the space: the rest of it holds
  // nothing from the file.
  if (got.ok() && state_->opened.read_checksums) state_->opened.read_checksums->add({space.data(), *got});
  return got;
}

Result<void> InputFile::seek_to_start() {
  Result<void> sought = system_file_primitives().seek_to_start(state_->opened.handle);
  // The bytes are about to be read again and would otherwise be counted twice. After a failed seek
  // the checksums are kept as they were.
  if (sought.ok() && state_->opened.read_checksums) state_->opened.read_checksums->start_over();
  return sought;
}

std::uint64_t InputFile::size_at_open() const {
  return state_->opened.stamp.regular ? state_->opened.stamp.size : 0;
}

bool InputFile::is_regular() const { return state_->opened.stamp.regular; }

FileIdentity InputFile::identity() const { return state_->opened.stamp.identity; }

void InputFile::close() {
  // A reference, so that the reset below reaches the state: a second close, or the destructor,
  // then finds no_handle and does not close the handle again.
  OsHandle& handle = state_->opened.handle;
  if (handle != no_handle) system_file_primitives().close_many({&handle, 1});
  handle = no_handle;
}

// Goes through read, so these bytes enter the checksums too. The size check uses >= because the
// first chunk is one byte longer than the file. On failure the buffer keeps what earlier rounds
// appended.
Result<void> InputFile::read_to_end(ByteBuffer& buffer) {
  constexpr std::size_t step = 64 * 1024;
  // A sparse file can claim more bytes than any buffer could hold.
  if (is_regular() && size_at_open() >= buffer.max_size() - buffer.size()) {
    return SystemError{"read", 0, "the file is too large to hold in memory"};
  }
  // One read for the size the file had at open, one more to see its end.
  std::size_t chunk = is_regular() ? static_cast<std::size_t>(size_at_open()) + 1 : step;
  for (;;) {
    const std::size_t start = buffer.size();
    buffer.resize(start + chunk);
    Result<std::size_t> got = read({buffer.data() + start, chunk});
    // Cuts the buffer back to the bytes that came; a failed read drops its whole chunk, so no
    // unfilled space is left at the end.
    buffer.resize(start + (got.ok() ? *got : 0));
    if (!got.ok()) return got.error();
    if (*got == 0) return {};
    // A 10-byte file asks for 11 and gets 10; the next chunk is max(1, 65536), and its read
    // returns 0 and ends the loop. After a short read of a large file, the chunk stays at what is
    // still expected. A read never returns more than chunk, so the subtraction cannot wrap.
    chunk = std::max(chunk - *got, step);
  }
}

// ---- FileReplacement -----------------------------------------------------------------------

struct FileReplacement::State {
  std::unique_ptr<WriteBack> write_back;
};

FileReplacement::FileReplacement(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileReplacement::FileReplacement(FileReplacement&&) noexcept = default;
FileReplacement& FileReplacement::operator=(FileReplacement&&) noexcept = default;
FileReplacement::~FileReplacement() = default;

Result<FileReplacement> FileReplacement::begin(InputFile& input) {
  // Works from what was recorded when the input was opened, not from a path, so the replacement is
  // tied to the file that was read.
  Result<std::unique_ptr<WriteBack>> begun = WriteBack::begin(system_file_primitives(), input.state_->opened, undo_in_journal);
  if (!begun.ok()) return begun.error();
  auto state = std::make_unique<State>();
  state->write_back = std::move(*begun);
  return FileReplacement(std::move(state));
}

WriteBackPlan FileReplacement::plan() const { return state_->write_back->plan(); }
bool FileReplacement::left_for_next_run() const { return state_->write_back->left_for_next_run(); }
bool FileReplacement::takes_whole_content() const { return state_->write_back->takes_whole_content(); }
bool FileReplacement::copies_are_free() const { return state_->write_back->copies_are_free(); }
Result<void> FileReplacement::write(ByteView bytes) { return state_->write_back->write(bytes); }
Result<void> FileReplacement::write_gathered(std::span<const ByteView> pieces) {
  return state_->write_back->write_gathered(pieces);
}
Result<void> FileReplacement::copy(ByteView bytes, std::uint64_t original_offset) {
  return state_->write_back->copy(bytes, original_offset);
}
Result<void> FileReplacement::prepare_commit() { return state_->write_back->prepare_commit(); }
Result<void> FileReplacement::commit(PendingFolderFlush& folders) {
  return state_->write_back->commit(folders.state_->flushes);
}
Result<void> FileReplacement::write_whole(ByteView content, PendingFolderFlush& folders) {
  return state_->write_back->write_whole(content, folders.state_->flushes);
}

void flush_together(std::span<FileReplacement* const> replacements) {
  std::vector<WriteBack*> waiting;
  std::vector<OsHandle> files;
  for (FileReplacement* replacement : replacements) {
    WriteBack& write_back = *replacement->state_->write_back;
    const OsHandle file = write_back.waiting_flush();
    // Skipped in both lists, which must stay parallel: if the second of three has nothing to
    // flush, files holds the first and third, and errors[1] belongs to the third.
    if (file == no_handle) continue;
    waiting.push_back(&write_back);
    files.push_back(file);
  }
  std::vector<int> errors(files.size());
  system_file_primitives().flush_many(files, errors);
  // Each write-back receives its own result, which is why nothing is returned here.
  for (std::size_t i = 0; i < waiting.size(); ++i) waiting[i]->flushed(errors[i]);
}

void release_together(std::span<FileReplacement* const> replacements) {
  std::vector<OsHandle> files;
  for (FileReplacement* replacement : replacements) {
    const OsHandle file = replacement->state_->write_back->release_file();
    if (file != no_handle) files.push_back(file);
  }
  system_file_primitives().close_many(files);
}

// ---- Names ---------------------------------------------------------------------------------

std::string temporary_name_beside(std::string_view target) {
  // Seeded once, on the first call. Two 32-bit draws fill the 64 bits, and the clock is mixed in
  // because the standard lets random_device be deterministic, which would repeat the same names in
  // every run.
  static std::mt19937_64 random([] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device() ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }());
  const std::size_t slash = target.find_last_of(path_separators);
  // For "dir/a.txt" the name starts at 4; with no separator it starts at 0. Keeping the folder
  // part puts the temporary file in the target's own folder, where a rename need not cross file
  // systems.
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  // Short enough for any file system's limit on one name (255 bytes), and cut before a
  // character, not inside one: a UTF-8 continuation byte never starts the part left out.
  std::string_view name = target.substr(name_start);
  if (name.size() > 200) {
    // name[200] exists, as the name is longer than 200 bytes. If a three-byte character starts at
    // 199, byte 200 is a continuation, so keep drops to 199 and the character is left out whole.
    // The finished name has at most 1 + 200 + 1 + 8 + 4 = 214 bytes.
    std::size_t keep = 200;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name = name.substr(0, keep);
  }
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string suffix(8, '0');
  std::uint64_t bits = random();
  for (char& c : suffix) {
    // Lowest digit first: bits of 71 give 'z' (35), then '1', then zeros, so "dir/a.txt" becomes
    // "dir/.a.txt.z1000000.tmp".
    c = digits[bits % 36];
    bits /= 36;
  }
  return std::string(target.substr(0, name_start)) + "." + std::string(name) + "." + suffix + ".tmp";
}

}  // namespace prefixed_replace
