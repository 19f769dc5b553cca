// The file that was read is the file that is written, on Windows: another program acting on the
// name between the steps of one replacement, as a table; what decides the write-back; what a
// new file must be given of the original's security.

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "gathered_pieces.hpp"
#include "platform/file_system.hpp"
#include "scratch_folder_windows.hpp"
#include "text/utf16.hpp"

namespace prefixed_replace {
namespace {

using testing::ScratchFolder;

constexpr const char* name_taken = "another file has taken the name since the file was read";
constexpr const char* changed = "another program changed the file since it was read";

std::string narrow(const std::wstring& path) {
  return utf16_to_utf8({reinterpret_cast<const char16_t*>(path.data()), path.size()});
}

// What another program does to a.bin; false when it could not.
using Action = std::function<bool(const ScratchFolder&)>;

const Action nothing = [](const ScratchFolder&) { return true; };
// Saved by a rename over the name: refused while any handle is open on a.bin (as Windows does
// without POSIX semantics, and wine), so only where none of ours is.
const Action save_over = [](const ScratchFolder& f) {
  f.write(L"other.bin", "theirs");
  return MoveFileExW(f.path(L"other.bin").c_str(), f.path(L"a.bin").c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
};
// Saved by deleting the name and writing a new file there: possible while ours are open.
const Action save_anew = [](const ScratchFolder& f) {
  if (!DeleteFileW(f.path(L"a.bin").c_str())) return false;
  f.write(L"a.bin", "theirs");
  return f.read(L"a.bin") == "theirs";
};
const Action append = [](const ScratchFolder& f) {
  const HANDLE file = CreateFileW(f.path(L"a.bin").c_str(), FILE_APPEND_DATA, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD written = 0;
  const bool done = WriteFile(file, "+rec", 4, &written, nullptr) != 0 && written == 4;
  CloseHandle(file);
  return done;
};
const Action remove_name = [](const ScratchFolder& f) { return DeleteFileW(f.path(L"a.bin").c_str()) != 0; };
const Action backdate = [](const ScratchFolder& f) {
  const HANDLE file = CreateFileW(f.path(L"a.bin").c_str(), FILE_WRITE_ATTRIBUTES, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  const FILETIME long_ago{0, 30000000};  // in 2009
  const bool done = SetFileTime(file, nullptr, nullptr, &long_ago) != 0;
  CloseHandle(file);
  return done;
};

struct Row {
  const char* name;
  bool hard_linked;           // a second name makes it an overwrite in place
  Action after_open;          // between the open for reading and the write side's open
  Action before_commit;       // between the write side's open and the commit or overwrite
  const char* begin_error;    // expected description of a failed begin, or null
  const char* commit_error;   // expected description of a failed commit or overwrite, or null
  const char* content_after;  // what the name holds at the end
  const char* second_after;   // what the other link holds at the end (hard-linked rows)
};

TEST(FileReplacement, WritesOnlyTheFileThatWasRead) {
  const Row rows[] = {
      {"undisturbed", false, nothing, nothing, nullptr, nullptr, "new", nullptr},
      {"saved anew before the write side opens", false, save_anew, nothing, name_taken, nullptr, "theirs",
       nullptr},
      {"appended to before the write side opens", false, append, nothing, nullptr, changed, "old+rec", nullptr},
      {"deleted before the write side opens: created again", false, remove_name, nothing, nullptr, nullptr,
       "new", nullptr},
      {"saved over before the commit", false, nothing, save_over, nullptr, name_taken, "theirs", nullptr},
      {"appended to before the commit", false, nothing, append, nullptr, changed, "old+rec", nullptr},
      {"its last-write time changed before the commit", false, nothing, backdate, nullptr, changed, "old",
       nullptr},
      {"deleted before the commit: created again", false, nothing, remove_name, nullptr, nullptr, "new",
       nullptr},
      {"in place, undisturbed", true, nothing, nothing, nullptr, nullptr, "new", "new"},
      {"in place, saved anew before the write side opens", true, save_anew, nothing, name_taken, nullptr,
       "theirs", "old"},
      {"in place, saved anew before the overwrite", true, nothing, save_anew, nullptr, name_taken, "theirs",
       "old"},
      {"in place, appended to before the overwrite", true, nothing, append, nullptr, changed, "old+rec",
       "old+rec"},
      {"in place, its last-write time changed before the overwrite", true, nothing, backdate, nullptr,
       changed, "old", "old"},
      // Only the open handle leads to the file now; the other name sees the new content.
      {"in place, deleted before the overwrite", true, nothing, remove_name, nullptr, nullptr, "(none)", "new"},
  };
  // Rows whose other program this system refuses: deleting or replacing a name that a handle
  // is open on (Windows without POSIX semantics, and wine, keep the name until it closes).
  std::vector<std::string> not_run;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchFolder folder;
    folder.write(L"a.bin", "old");
    if (row.hard_linked) {
      ASSERT_TRUE(CreateHardLinkW(folder.path(L"second.bin").c_str(), folder.path(L"a.bin").c_str(), nullptr));
    }
    const std::string path = narrow(folder.path(L"a.bin"));

    PendingFolderFlush folders;
    Result<InputFile> input = InputFile::open(path);
    ASSERT_TRUE(input.ok());
    ByteBuffer old_content;
    ASSERT_TRUE(input->read_to_end(old_content).ok());
    if (!row.after_open(folder)) {
      not_run.push_back(row.name);
      continue;
    }
    Result<FileReplacement> out = FileReplacement::begin(*input);
    if (row.begin_error != nullptr) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().text, row.begin_error);
    } else {
      ASSERT_TRUE(out.ok()) << out.error().text;
      ASSERT_FALSE(out->takes_whole_content()) << "every regular file streams";
      input->close();
      if (!row.before_commit(folder)) {
        not_run.push_back(row.name);
        continue;
      }
      Result<void> done = out->write(bytes_of("new"));
      if (done.ok()) done = out->commit(folders);
      if (row.commit_error != nullptr) {
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().text, row.commit_error);
      } else {
        EXPECT_TRUE(done.ok()) << done.error().text;
      }
    }
    EXPECT_TRUE(folders.flush().ok());
    EXPECT_EQ(folder.read(L"a.bin"), row.content_after);
    if (row.hard_linked) {
      EXPECT_EQ(folder.read(L"second.bin"), row.second_after);
    }
    for (const std::wstring& name : folder.listing()) {
      EXPECT_FALSE(name.ends_with(L".tmp")) << "a temporary file is left: " << narrow(name);
    }
  }
  for (const std::string& name : not_run) {
    std::printf("[ NOT RUN  ] %s: this system refuses the other program's step\n", name.c_str());
  }
  EXPECT_LT(not_run.size(), std::size(rows) / 2) << "most rows must run";
}

// Wine keeps the path each handle was opened by and resolves a rename and a deletion mark
// through it again, which a moved folder makes stale.
bool running_under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// dir\a.bin ("old") in a scratch folder, and what another program does to dir: moves it to
// dir.away and puts a folder of its own at its path, empty or with an a.bin of its own.
class SwappedFolder {
 public:
  SwappedFolder() {
    EXPECT_TRUE(CreateDirectoryW(scratch_.path(L"dir").c_str(), nullptr));
    scratch_.write(L"dir\\a.bin", "old");
  }
  ~SwappedFolder() {
    for (const wchar_t* folder : {L"dir", L"dir.away"}) {
      for (const std::wstring& name : scratch_.listing(folder)) {
        const std::wstring path = scratch_.path(std::wstring(folder) + L"\\" + name);
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
      }
      RemoveDirectoryW(scratch_.path(folder).c_str());
    }
  }
  SwappedFolder(const SwappedFolder&) = delete;
  SwappedFolder& operator=(const SwappedFolder&) = delete;

  std::string path() const { return narrow(scratch_.path(L"dir\\a.bin")); }
  bool link_second() const {
    return CreateHardLinkW(scratch_.path(L"dir\\second.bin").c_str(), scratch_.path(L"dir\\a.bin").c_str(),
                           nullptr) != 0;
  }
  bool swap(bool newcomer_has_the_name) const {
    if (!MoveFileExW(scratch_.path(L"dir").c_str(), scratch_.path(L"dir.away").c_str(), 0) ||
        !CreateDirectoryW(scratch_.path(L"dir").c_str(), nullptr)) {
      return false;
    }
    if (newcomer_has_the_name) scratch_.write(L"dir\\a.bin", "theirs");
    return true;
  }
  std::vector<std::wstring> at_the_path() const { return scratch_.listing(L"dir"); }
  std::vector<std::wstring> moved() const { return scratch_.listing(L"dir.away"); }
  std::string read(const std::wstring& name) const { return scratch_.read(name); }

 private:
  ScratchFolder scratch_;
};

struct SwapRow {
  const char* name;
  bool hard_linked;            // an overwrite in place, else a rename over
  bool before_begin;           // swapped between the read and the write side's open, else before the commit
  bool newcomer_has_the_name;  // the folder put at the path has an a.bin of its own
};

class FolderSwapped : public ::testing::TestWithParam<SwapRow> {};

// The folder held from the read is the only one written into: a folder put at its path
// meanwhile gets no file, and keeps its own. (The race of issue 18 on Linux: there a root run
// created a file in a folder it was never given.)
TEST_P(FolderSwapped, NothingIsWrittenIntoTheFolderNowAtThePath) {
  const SwapRow& row = GetParam();
  SwappedFolder folders;
  if (row.hard_linked) {
    ASSERT_TRUE(folders.link_second());
  }
  PendingFolderFlush flushes;
  Result<InputFile> input = InputFile::open(folders.path());
  ASSERT_TRUE(input.ok()) << input.error().text;
  ByteBuffer old_content;
  ASSERT_TRUE(input->read_to_end(old_content).ok());
  if (row.before_begin && running_under_wine() && row.newcomer_has_the_name && !row.hard_linked) {
    GTEST_SKIP() << "wine 8's SetSecurityInfo faults (a page fault in its advapi32) on a new file whose "
                    "folder has moved when another folder is at the old path";
  }
  if (row.before_begin && !folders.swap(row.newcomer_has_the_name)) {
    GTEST_SKIP() << "this system refuses to move a folder while a file in it is open";
  }
  Result<FileReplacement> out = FileReplacement::begin(*input);
  if (!out.ok() && running_under_wine()) {
    // Seen under wine 8: GetFileInformationByHandle of a file whose folder has moved fails
    // (ERROR_INVALID_HANDLE) when nothing is at its old path.
    EXPECT_TRUE(folders.at_the_path().empty()) << "a file was created in the folder put at the path";
    EXPECT_EQ(folders.read(L"dir.away\\a.bin"), "old");
    GTEST_SKIP() << "wine cannot query a file whose folder has moved (" << out.error().operation << ": "
                 << out.error().text << "): the write-back through the moved folder shows only on Windows";
  }
  ASSERT_TRUE(out.ok()) << out.error().operation << ": " << out.error().text;
  EXPECT_EQ(out->plan().method, row.hard_linked ? WriteBackMethod::in_place : WriteBackMethod::rename_over);
  input->close();
  if (!row.before_begin && !folders.swap(row.newcomer_has_the_name)) {
    GTEST_SKIP() << "this system refuses to move a folder while a file in it is open";
  }
  Result<void> done = out->write(bytes_of("new"));
  if (done.ok()) done = out->commit(flushes);
  const bool committed = done.ok();
  out = SystemError{};  // every handle of the replacement closed, its temporary file discarded
  (void)flushes.flush();

  const std::vector<std::wstring> newcomer = folders.at_the_path();
  if (row.newcomer_has_the_name) {
    ASSERT_EQ(newcomer.size(), 1u) << "a file was created beside the newcomer's";
    EXPECT_EQ(folders.read(L"dir\\a.bin"), "theirs");
  } else {
    EXPECT_TRUE(newcomer.empty()) << "a file was created in the folder put at the path: " << narrow(newcomer[0]);
  }

  const bool wine_refuses = running_under_wine() && !row.hard_linked;
  if (wine_refuses) {
    // Seen under wine 8: the rename into the moved folder fails (ERROR_INVALID_HANDLE).
    EXPECT_FALSE(committed);
    EXPECT_EQ(folders.read(L"dir.away\\a.bin"), "old");
    GTEST_SKIP() << "wine refuses a rename into a held folder that has moved, and deletes a temporary "
                    "file by the path it was created by: that the moved file gets the new content "
                    "and no temporary file is left beside it shows only on Windows";
  }
  ASSERT_TRUE(committed) << done.error().text;
  EXPECT_EQ(folders.read(L"dir.away\\a.bin"), "new") << "the file that was read, in the folder it moved with";
  if (row.hard_linked) {
    EXPECT_EQ(folders.read(L"dir.away\\second.bin"), "new");
  }
  for (const std::wstring& name : folders.moved()) {
    EXPECT_FALSE(name.ends_with(L".tmp")) << "a temporary file is left: " << narrow(name);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, FolderSwapped,
    ::testing::Values(SwapRow{"renamed_over_swapped_before_begin_for_an_empty_folder", false, true, false},
                      SwapRow{"renamed_over_swapped_before_begin_for_a_folder_with_the_name", false, true, true},
                      SwapRow{"renamed_over_swapped_before_commit_for_an_empty_folder", false, false, false},
                      SwapRow{"renamed_over_swapped_before_commit_for_a_folder_with_the_name", false, false, true},
                      SwapRow{"in_place_swapped_before_begin_for_an_empty_folder", true, true, false},
                      SwapRow{"in_place_swapped_before_commit_for_a_folder_with_the_name", true, false, true}),
    [](const ::testing::TestParamInfo<SwapRow>& row) { return std::string(row.param.name); });

TEST(FileReplacement, PlansFromWhatTheFileIs) {
  struct Case {
    const char* name;
    std::function<void(const ScratchFolder&)> prepare;
    WriteBackMethod method;
    WriteBackReason reason;
  };
  const Case cases[] = {
      {"plain", [](const ScratchFolder&) {}, WriteBackMethod::rename_over, WriteBackReason::plain_file},
      {"hard-linked",
       [](const ScratchFolder& f) { CreateHardLinkW(f.path(L"b.bin").c_str(), f.path(L"a.bin").c_str(), nullptr); },
       WriteBackMethod::in_place, WriteBackReason::several_hard_links},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    folder.write(L"a.bin", "old");
    c.prepare(folder);
    const std::string path = narrow(folder.path(L"a.bin"));
    Result<InputFile> input = InputFile::open(path);
    ASSERT_TRUE(input.ok());
    Result<FileReplacement> out = FileReplacement::begin(*input);
    ASSERT_TRUE(out.ok()) << out.error().text;
    EXPECT_EQ(out->plan().method, c.method);
    EXPECT_EQ(out->plan().reason, c.reason);
  }
}

// A gathered write appends its pieces in order, between the bytes written before and after it:
// copied together where they are short, written as they are where they are long.
TEST(FileReplacement, AGatheredWriteAppendsItsPiecesInOrder) {
  for (const testing::GatheredLayout& layout : testing::gathered_layouts()) {
    SCOPED_TRACE(layout.name);
    ScratchFolder folder;
    folder.write(L"a.bin", "old");
    const std::string path = narrow(folder.path(L"a.bin"));
    PendingFolderFlush folders;
    Result<InputFile> input = InputFile::open(path);
    ASSERT_TRUE(input.ok());
    Result<FileReplacement> out = FileReplacement::begin(*input);
    ASSERT_TRUE(out.ok()) << out.error().text;
    const std::vector<std::string> contents = testing::gathered_contents(layout);
    std::string expected = "head";
    for (const std::string& piece : contents) expected += piece;
    expected += "tail";
    ASSERT_TRUE(out->write(bytes_of("head")).ok());
    Result<void> gathered = out->write_gathered(testing::gathered_views(contents));
    ASSERT_TRUE(gathered.ok()) << gathered.error().text;
    ASSERT_TRUE(out->write(bytes_of("tail")).ok());
    input->close();
    Result<void> committed = out->commit(folders);
    ASSERT_TRUE(committed.ok()) << committed.error().text;
    EXPECT_TRUE(folders.flush().ok());
    EXPECT_TRUE(folder.read(L"a.bin") == expected);
  }
}

TEST(FileReplacement, RefusesAReadOnlyFile) {
  ScratchFolder folder;
  folder.write(L"a.bin", "old");
  SetFileAttributesW(folder.path(L"a.bin").c_str(), FILE_ATTRIBUTE_READONLY);
  const std::string path = narrow(folder.path(L"a.bin"));
  Result<InputFile> input = InputFile::open(path);
  ASSERT_TRUE(input.ok());
  Result<FileReplacement> out = FileReplacement::begin(*input);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().code, ERROR_ACCESS_DENIED);
  EXPECT_EQ(folder.listing().size(), 1u) << "no temporary file";
}

// What the system keeps of a file's security, as text: owner, group, DACL and its protection.
std::wstring security_text(const std::wstring& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  constexpr SECURITY_INFORMATION what =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, what, nullptr, nullptr, nullptr, nullptr,
                            &descriptor) != ERROR_SUCCESS) {
    return L"(unreadable)";
  }
  LPWSTR text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, what, &text, nullptr);
  std::wstring result = text != nullptr ? text : L"(none)";
  LocalFree(text);
  LocalFree(descriptor);
  return result;
}

// A file whose DACL is its own (protected from the folder's, granting only SYSTEM and the
// Administrators and, to read and write, Everyone) keeps it through a rename: the new file gets
// it, not what the folder hands down.
TEST(FileReplacement, TheNewFileHasTheOriginalsDacl) {
  ScratchFolder folder;
  folder.write(L"a.bin", "old");
  const std::wstring original = folder.path(L"a.bin");
  PSECURITY_DESCRIPTOR wanted = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFW;;;WD)", SDDL_REVISION_1, &wanted, nullptr));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(wanted, &present, &dacl, &defaulted);
  const DWORD set = SetNamedSecurityInfoW(const_cast<wchar_t*>(original.c_str()), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                          nullptr, nullptr, dacl, nullptr);
  LocalFree(wanted);
  const std::wstring before = security_text(original);
  if (set != ERROR_SUCCESS || before.find(L"D:P") == std::wstring::npos) {
    GTEST_SKIP() << "this system does not keep a protected DACL on a file (wine derives it from the "
                    "file's mode bits)";
  }
  const std::string path = narrow(original);
  PendingFolderFlush folders;
  Result<InputFile> input = InputFile::open(path);
  ASSERT_TRUE(input.ok());
  Result<FileReplacement> out = FileReplacement::begin(*input);
  ASSERT_TRUE(out.ok()) << out.error().text;
  ASSERT_EQ(out->plan().method, WriteBackMethod::rename_over);
  input->close();
  ASSERT_TRUE(out->write(bytes_of("new")).ok());
  Result<void> committed = out->commit(folders);
  ASSERT_TRUE(committed.ok()) << committed.error().text;
  ASSERT_TRUE(folders.flush().ok());
  EXPECT_EQ(folder.read(L"a.bin"), "new");
  EXPECT_EQ(security_text(original), before);
}

// A download's Zone.Identifier (or any named stream) would be lost by a new file: in place.
TEST(FileReplacement, AFileWithAnAlternateDataStreamIsOverwrittenInPlace) {
  ScratchFolder folder;
  folder.write(L"a.bin", "old");
  folder.write(L"a.bin:Zone.Identifier", "[ZoneTransfer]\r\nZoneId=3\r\n");
  const HANDLE probe = CreateFileW(folder.path(L"a.bin").c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  alignas(8) unsigned char streams[4096];
  const bool listed = GetFileInformationByHandleEx(probe, FileStreamInfo, streams, sizeof streams) != 0;
  CloseHandle(probe);
  if (!listed || folder.listing().size() > 1) {
    GTEST_SKIP() << "this file system keeps no named streams (wine makes the stream a file of its own)";
  }
  const std::string path = narrow(folder.path(L"a.bin"));
  Result<InputFile> input = InputFile::open(path);
  ASSERT_TRUE(input.ok());
  Result<FileReplacement> out = FileReplacement::begin(*input);
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(out->plan().method, WriteBackMethod::in_place);
  EXPECT_EQ(out->plan().reason, WriteBackReason::alternate_data_streams);
}

}  // namespace
}  // namespace prefixed_replace
