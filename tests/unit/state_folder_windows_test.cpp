// The state folder and its journals on Windows: found in the place given, links refused, a
// journal held by its run refused to every other open, one with a second name untrusted.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/state_folder.hpp"
#include "scratch_folder_windows.hpp"
#include "text/utf16.hpp"

namespace prefixed_replace {
namespace {

using testing::ScratchFolder;

// The cast relies on wchar_t being 16 bits wide on Windows, the same as char16_t. The length is
// passed along, so no terminator is needed.
std::string narrow(const std::wstring& text) {
  return utf16_to_utf8({reinterpret_cast<const char16_t*>(text.data()), text.size()});
}

// Wine's ntdll exports wine_get_version and the one of Windows does not. GetModuleHandleW takes no
// reference, so there is nothing to free.
bool running_under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The scratch folder's own cleanup removes files only: the folders made here go first.
void remove_tree(const std::wstring& root) {
  // Deepest folder first: RemoveDirectoryW removes only an empty folder.
  for (const wchar_t* sub : {L"\\prefixed-replace\\journals", L"\\prefixed-replace"}) {
    const std::wstring folder = root + sub;
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        // The search also yields "." and ".." and, in the outer folder, any subfolder. DeleteFileW
        // fails on these, and the failure is ignored.
        DeleteFileW((folder + L"\\" + found.cFileName).c_str());
      } while (FindNextFileW(search, &found));
      // Closed before the folder is removed, since an open search keeps a handle on it.
      FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
  }
}

// The folder is an optional so that TearDown can destroy it while the fixture still lives. The
// members' own destructors run only after TearDown, too late for removing what is on disk.
class StateFolderWindows : public ::testing::Test {
 protected:
  void TearDown() override {
    folder.reset();
    remove_tree(scratch.path(L"local"));
    // remove_tree empties its root but leaves the root itself.
    RemoveDirectoryW(scratch.path(L"local").c_str());
  }
  StateFolderPlaces places() const { return {narrow(scratch.path(L"local")), "", "", ""}; }
  ScratchFolder scratch;
  std::optional<StateFolder> folder;
};

TEST_F(StateFolderWindows, FoundCreatedAndJournalsLocked) {
  Result<StateFolder> opened = StateFolder::open(places());
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  folder.emplace(std::move(*opened));
  EXPECT_EQ(folder->source(), StateFolderSource::state_home);
  EXPECT_EQ(folder->path(), narrow(scratch.path(L"local")) + "\\prefixed-replace\\journals");

  Result<JournalNonce> nonce = random_journal_nonce();
  ASSERT_TRUE(nonce.ok());
  const std::string name = journal_file_name(*nonce);
  {
    Result<JournalFile> file = JournalFile::create(*folder, name);
    ASSERT_TRUE(file.ok()) << file.error().text;
    EXPECT_FALSE(JournalFile::create(*folder, name).ok()) << "created over a journal that is there";
    Result<void> reserved = file->reserve(1 << 20);
    ASSERT_TRUE(reserved.ok()) << reserved.error().code << " " << reserved.error().text;
    Result<std::uint64_t> size = file->size();
    ASSERT_TRUE(size.ok());
    if (running_under_wine() && *size != 0) {
      // Wine has no FileAllocationInfo: the room is the file's end, zeros the reader skips.
      EXPECT_EQ(*size, std::uint64_t{1} << 20) << "the reservation's end";
    } else {
      EXPECT_EQ(*size, 0u) << "the reservation moved the end of the journal";
    }
    JournalBegin begin;
    begin.file.path = "C:\\some\\file";
    begin.old_size = 4;
    begin.new_size = 4;
    // The window kept below is 4 bytes at offset 0, so it fits the limit of 16 and covers the
    // whole file of old_size 4.
    Result<JournalWriter> writer = JournalWriter::start(*file, *nonce, begin, 16);
    ASSERT_TRUE(writer.ok());
    const std::vector<std::uint8_t> old_bytes(4, 'o'), new_bytes(4, 'n');
    ASSERT_TRUE(writer->keep(0, old_bytes, new_bytes).ok());
    ASSERT_TRUE(writer->finish().ok());
    Result<JournalContents> read = read_journal(*file);
    ASSERT_TRUE(read.ok());
    EXPECT_TRUE(read->done);

    // `file` is still in scope here, so the journal counts as held although the holder is this
    // same process. The open itself succeeds, and the refusal shows in `trust`.
    Result<OpenedJournal> while_held = open_trusted_journal(*folder, name);
    ASSERT_TRUE(while_held.ok()) << while_held.error().text;
    EXPECT_EQ(while_held->trust, JournalTrust::held_by_another_run);
  }
  Result<OpenedJournal> after = open_trusted_journal(*folder, name);
  ASSERT_TRUE(after.ok()) << after.error().text;
  EXPECT_EQ(after->trust, JournalTrust::trusted) << after->why;
  // `after` lives to the end of the test, so its file is closed by hand. Otherwise the later opens
  // of this journal would find it held.
  after->file.reset();

  Result<std::vector<std::string>> names = folder->journal_names();
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{name});

  const std::wstring journals = scratch.path(L"local") + L"\\prefixed-replace\\journals";
  // A hard link is a second name for the same file, which raises its link count from 1 to 2, the
  // number expected in `why`. Building the wide name char by char is right for ASCII only.
  ASSERT_TRUE(CreateHardLinkW((journals + L"\\second.journal").c_str(),
                              (journals + L"\\" + std::wstring(name.begin(), name.end())).c_str(), nullptr));
  Result<OpenedJournal> linked = open_trusted_journal(*folder, "second.journal");
  ASSERT_TRUE(linked.ok()) << linked.error().text;
  EXPECT_EQ(linked->trust, JournalTrust::untrusted);
  EXPECT_EQ(linked->why, "a file with 2 links");
  linked->file.reset();
  // With the second name gone the link count is 1 again, which the next open needs to get the
  // journal's file.
  ASSERT_TRUE(DeleteFileW((journals + L"\\second.journal").c_str()));
  // Removed while its run holds it, through its handle: gone once that is closed.
  Result<OpenedJournal> to_remove = open_trusted_journal(*folder, name);
  ASSERT_TRUE(to_remove.ok() && to_remove->file) << (to_remove.ok() ? to_remove->why : to_remove.error().text);
  ASSERT_TRUE(to_remove->file->remove(*folder, name).ok());
  to_remove->file.reset();
  names = folder->journal_names();
  ASSERT_TRUE(names.ok());
  EXPECT_TRUE(names->empty());
}

TEST_F(StateFolderWindows, PlacesThatDoNotServe) {
  struct Row {
    const char* name;
    StateFolderPlaces places;
  };
  // The row with ".." leads back to the very folder the other tests use, so it is the form of the
  // path that is refused, not where it ends.
  const Row rows[] = {
      {"a relative path", {"relative\\state", "", "", ""}},
      {"a path with ..", {narrow(scratch.path(L"local")) + "\\..\\local", "", "", ""}},
      {"no place at all", {"", "", "", ""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<StateFolder> opened = StateFolder::open(row.places);
    EXPECT_FALSE(opened.ok());
  }
}

// A link to a folder in the place's stead, where the system lets this user make one.
TEST_F(StateFolderWindows, ALinkInThePlacesSteadIsRefused) {
  CreateDirectoryW(scratch.path(L"real").c_str(), nullptr);
  if (!CreateSymbolicLinkW(scratch.path(L"local").c_str(), scratch.path(L"real").c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    // GTEST_SKIP returns from the test at once, and TearDown knows only "local", so "real" has to
    // go first.
    RemoveDirectoryW(scratch.path(L"real").c_str());
    GTEST_SKIP() << "no symbolic link can be made here";
  }
  // GetFileAttributesW describes the link itself, not the folder it points to.
  const DWORD attributes = GetFileAttributesW(scratch.path(L"local").c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    // Wine 8 says it made the link, then shows no such file.
    RemoveDirectoryW(scratch.path(L"local").c_str());
    RemoveDirectoryW(scratch.path(L"real").c_str());
    GTEST_SKIP() << "the link made is not shown as a reparse point here";
  }
  Result<StateFolder> through_link = StateFolder::open(places());
  // The message is evaluated only when the expectation fails, that is when the open succeeded and
  // there is a path to show.
  EXPECT_FALSE(through_link.ok()) << "followed a link to " << through_link->path();
  if (!through_link.ok()) {
    EXPECT_NE(through_link.error().text.find("a link"), std::string::npos) << through_link.error().text;
  }
  // RemoveDirectoryW on a directory link removes the link and leaves its target. The tree under
  // "real" is cleared too, in case the open did follow the link and made folders there.
  RemoveDirectoryW(scratch.path(L"local").c_str());
  remove_tree(scratch.path(L"real"));
  RemoveDirectoryW(scratch.path(L"real").c_str());
}

}  // namespace
}  // namespace prefixed_replace
