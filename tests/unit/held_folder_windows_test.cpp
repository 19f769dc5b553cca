// A held folder's entries are reached through its handle: every call as a table, run on the
// folder in place and after another program has renamed it away and put a folder of its own at
// its path. The calls must reach the held folder's entries, never the newcomer's.

#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/windows/held_folder.hpp"
#include "scratch_folder_windows.hpp"

namespace prefixed_replace {
namespace {

using testing::ScratchFolder;

std::string read_all(void* file) {
  std::string content;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) content.append(chunk, got);
  return content;
}

// Wine keeps the path a handle was opened by and resolves some calls through it again, which a
// moved folder makes stale: those calls fail there (or, unchecked, would reach the newcomer)
// where Windows reaches the held folder.
bool running_under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool write_all(void* file, const std::string& content) {
  DWORD written = 0;
  return WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
         written == content.size();
}

// Folder A with f.dat in a scratch folder, held; `swap` moves A to A.away and makes another
// folder at A with an f.dat of its own, as another program would.
class Folders {
 public:
  Folders() {
    EXPECT_TRUE(CreateDirectoryW(scratch_.path(L"A").c_str(), nullptr));
    write(L"A\\f.dat", "A's");
    Result<OwnedHandle> held = hold_folder(scratch_.path(L"A"));
    EXPECT_TRUE(held.ok());
    if (held.ok()) held_ = std::move(*held);
  }
  ~Folders() {
    held_.close();
    for (const wchar_t* folder : {L"A", L"A.away"}) {
      for (const std::wstring& name : names_in(folder)) {
        const std::wstring path = scratch_.path(std::wstring(folder) + L"\\" + name);
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (!DeleteFileW(path.c_str()))
          RemoveDirectoryW(path.c_str());  // an empty folder a row made
      }
      RemoveDirectoryW(scratch_.path(folder).c_str());
    }
  }
  Folders(const Folders&) = delete;
  Folders& operator=(const Folders&) = delete;

  bool swap() {
    held_moved_ =
        MoveFileExW(scratch_.path(L"A").c_str(), scratch_.path(L"A.away").c_str(), 0) != 0 &&
        CreateDirectoryW(scratch_.path(L"A").c_str(), nullptr) != 0;
    if (held_moved_) write(L"A\\f.dat", "B's");
    return held_moved_;
  }

  const OwnedHandle& held() const { return held_; }
  // Where the held folder is now, and the newcomer (after a swap).
  std::wstring held_path() const { return scratch_.path(held_moved_ ? L"A.away" : L"A"); }
  std::wstring in_held(const std::wstring& name) const { return held_path() + L"\\" + name; }
  bool swapped() const { return held_moved_; }

  std::string read(const std::wstring& relative) const { return scratch_.read(relative); }
  std::string read_in_held(const std::wstring& name) const {
    return scratch_.read(relative_in_held(name));
  }
  void write(const std::wstring& relative, const std::string& content) const {
    scratch_.write(relative, content);
  }
  void write_in_held(const std::wstring& name, const std::string& content) const {
    scratch_.write(relative_in_held(name), content);
  }
  std::vector<std::wstring> names_in(const std::wstring& folder) const {
    return scratch_.listing(folder);
  }

  // What the file at `path` is, opened by path.
  static EntryInfo info_at(const std::wstring& path) {
    OwnedHandle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    Result<EntryInfo> info = entry_info(file.get());
    EXPECT_TRUE(info.ok());
    return info.ok() ? *info : EntryInfo{};
  }

 private:
  std::wstring relative_in_held(const std::wstring& name) const {
    return std::wstring(held_moved_ ? L"A.away\\" : L"A\\") + name;
  }

  ScratchFolder scratch_;
  OwnedHandle held_;
  bool held_moved_ = false;
};

// A temporary file made in the held folder, for the renames.
OwnedHandle temporary_with(const Folders& f, const std::string& content) {
  Result<OwnedHandle> made = create_entry(
      f.held(), L".f.dat.tmp", GENERIC_READ | GENERIC_WRITE | DELETE, FILE_ATTRIBUTE_HIDDEN);
  EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().text);
  if (!made.ok()) return {};
  EXPECT_TRUE(write_all(made->get(), content));
  return std::move(*made);
}

struct Row {
  const char* name;
  std::function<void(Folders&)> run;  // acts through the held handle, and checks the held folder
};

const Row rows[] = {
    {"opens an entry for reading",
     [](Folders& f) {
       Result<OwnedHandle> file = open_entry(f.held(), L"f.dat", GENERIC_READ, Follow::links);
       ASSERT_TRUE(file.ok()) << file.error().text;
       EXPECT_EQ(read_all(file->get()), "A's");
     }},
    {"tells a name that is not there",
     [](Folders& f) {
       Result<OwnedHandle> file = open_entry(f.held(), L"none.dat", GENERIC_READ, Follow::links);
       ASSERT_FALSE(file.ok());
       EXPECT_EQ(file.error().code, ERROR_FILE_NOT_FOUND);
       Result<std::optional<EntryInfo>> info = entry_info(f.held(), L"none.dat");
       ASSERT_TRUE(info.ok()) << info.error().text;
       EXPECT_FALSE(info->has_value());
     }},
    {"knows an entry by its identity, without opening it for data",
     [](Folders& f) {
       Result<std::optional<EntryInfo>> info = entry_info(f.held(), L"f.dat");
       ASSERT_TRUE(info.ok()) << info.error().text;
       ASSERT_TRUE(info->has_value());
       const EntryInfo there = Folders::info_at(f.in_held(L"f.dat"));
       EXPECT_TRUE((*info)->same_file(there));
       EXPECT_EQ((*info)->size, 3u);
       EXPECT_EQ((*info)->links, 1u);
       EXPECT_NE((*info)->change_time, 0);
       EXPECT_FALSE((*info)->is_directory());
     }},
    {"creates a new entry",
     [](Folders& f) {
       Result<OwnedHandle> made =
           create_entry(f.held(), L"new.dat", GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL);
       ASSERT_TRUE(made.ok()) << made.error().text;
       ASSERT_TRUE(write_all(made->get(), "made"));
       made->close();
       EXPECT_EQ(f.read_in_held(L"new.dat"), "made");
     }},
    {"creates nothing over an existing entry",
     [](Folders& f) {
       Result<OwnedHandle> made =
           create_entry(f.held(), L"f.dat", GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL);
       ASSERT_FALSE(made.ok());
       EXPECT_TRUE(made.error().code == ERROR_ALREADY_EXISTS ||
                   made.error().code == ERROR_FILE_EXISTS)
           << made.error().code;
       EXPECT_EQ(f.read_in_held(L"f.dat"), "A's");
     }},
    {"renames a temporary file over an entry",
     [](Folders& f) {
       OwnedHandle temporary = temporary_with(f, "renamed");
       Result<void> renamed = rename_entry(temporary.get(), f.held(), L"f.dat", Replace::existing);
       if (f.swapped() && running_under_wine()) {
         ASSERT_FALSE(renamed.ok());
         EXPECT_EQ(renamed.error().code, ERROR_INVALID_HANDLE);
         EXPECT_EQ(f.read_in_held(L"f.dat"), "A's");
         return;
       }
       ASSERT_TRUE(renamed.ok()) << renamed.error().text;
       temporary.close();
       EXPECT_EQ(f.read_in_held(L"f.dat"), "renamed");
       EXPECT_EQ(f.names_in(f.swapped() ? L"A.away" : L"A"), std::vector<std::wstring>{L"f.dat"});
     }},
    {"renames as new only where nothing is",
     [](Folders& f) {
       OwnedHandle temporary = temporary_with(f, "renamed");
       Result<void> refused = rename_entry(temporary.get(), f.held(), L"f.dat", Replace::never);
       ASSERT_FALSE(refused.ok());
       if (f.swapped() && running_under_wine()) {
         EXPECT_EQ(refused.error().code, ERROR_INVALID_HANDLE);
         EXPECT_EQ(f.read_in_held(L"f.dat"), "A's");
         return;
       }
       EXPECT_TRUE(refused.error().code == ERROR_ALREADY_EXISTS ||
                   refused.error().code == ERROR_FILE_EXISTS)
           << refused.error().code;
       EXPECT_EQ(f.read_in_held(L"f.dat"), "A's");
       ASSERT_TRUE(DeleteFileW(f.in_held(L"f.dat").c_str()));
       Result<void> renamed = rename_entry(temporary.get(), f.held(), L"f.dat", Replace::never);
       ASSERT_TRUE(renamed.ok()) << renamed.error().text;
       temporary.close();
       EXPECT_EQ(f.read_in_held(L"f.dat"), "renamed");
     }},
    {"tells whether a name still holds the file",
     [](Folders& f) {
       const EntryInfo read = Folders::info_at(f.in_held(L"f.dat"));
       Result<NameHolds> holds = name_holds(f.held(), L"f.dat", read);
       ASSERT_TRUE(holds.ok()) << holds.error().text;
       EXPECT_EQ(*holds, NameHolds::the_file);
       // Made while f.dat is there, so that it cannot be given f.dat's index again.
       f.write_in_held(L"theirs.dat", "theirs");
       ASSERT_TRUE(DeleteFileW(f.in_held(L"f.dat").c_str()));
       holds = name_holds(f.held(), L"f.dat", read);
       ASSERT_TRUE(holds.ok()) << holds.error().text;
       EXPECT_EQ(*holds, NameHolds::nothing);
       ASSERT_TRUE(MoveFileExW(f.in_held(L"theirs.dat").c_str(), f.in_held(L"f.dat").c_str(), 0));
       holds = name_holds(f.held(), L"f.dat", read);
       ASSERT_TRUE(holds.ok()) << holds.error().text;
       EXPECT_EQ(*holds, NameHolds::another_file);
     }},
    {"a temporary file marked for deletion goes when closed, and stays once the mark is taken back",
     [](Folders& f) {
       OwnedHandle gone = temporary_with(f, "gone");
       ASSERT_TRUE(delete_when_closed(gone.get(), true).ok());
       EXPECT_TRUE(FlushFileBuffers(gone.get()));
       gone.close();
       if (f.swapped() && running_under_wine()) {
         // Wine deletes by the path the file was created by, which leads into the newcomer
         // now (which has no such file): the moved one stays.
         EXPECT_EQ(f.read_in_held(L".f.dat.tmp"), "gone");
         ASSERT_TRUE(DeleteFileW(f.in_held(L".f.dat.tmp").c_str()));
       }
       EXPECT_EQ(f.read_in_held(L".f.dat.tmp"), "(none)");
       OwnedHandle kept = temporary_with(f, "kept");
       ASSERT_TRUE(delete_when_closed(kept.get(), true).ok());
       EXPECT_TRUE(FlushFileBuffers(kept.get()));
       ASSERT_TRUE(delete_when_closed(kept.get(), false).ok());
       Result<void> renamed = rename_entry(kept.get(), f.held(), L"f.dat", Replace::existing);
       if (f.swapped() && running_under_wine()) {
         ASSERT_FALSE(renamed.ok());
         return;
       }
       ASSERT_TRUE(renamed.ok()) << renamed.error().text;
       kept.close();
       EXPECT_EQ(f.read_in_held(L"f.dat"), "kept");
     }},
    {"opens the open file again for writing, by no name",
     [](Folders& f) {
       Result<OwnedHandle> file = open_entry(f.held(), L"f.dat", GENERIC_READ, Follow::links);
       ASSERT_TRUE(file.ok()) << file.error().text;
       Result<OwnedHandle> again = reopen(file->get(), GENERIC_WRITE);
       if (f.swapped() && running_under_wine()) {
         ASSERT_FALSE(again.ok());
         EXPECT_EQ(again.error().code, ERROR_FILE_INVALID);
         EXPECT_EQ(f.read_in_held(L"f.dat"), "A's");
         return;
       }
       ASSERT_TRUE(again.ok()) << again.error().text;
       ASSERT_TRUE(write_all(again->get(), "a's"));
       again->close();
       EXPECT_EQ(f.read_in_held(L"f.dat"), "a's");
     }},
    {"opens a file by its index",
     [](Folders& f) {
       const EntryInfo read = Folders::info_at(f.in_held(L"f.dat"));
       Result<OwnedHandle> file = open_by_index(f.held().get(), read.file_index, GENERIC_READ);
       ASSERT_TRUE(file.ok()) << file.error().text;
       EXPECT_EQ(read_all(file->get()), "A's");
     }},
    {"refuses a folder at the name, as CreateFileW does",
     [](Folders& f) {
       ASSERT_TRUE(CreateDirectoryW(f.in_held(L"sub").c_str(), nullptr));
       Result<OwnedHandle> file = open_entry(f.held(), L"sub", GENERIC_READ, Follow::links);
       EXPECT_FALSE(file.ok());
       if (!file.ok()) {
         EXPECT_EQ(file.error().code, ERROR_ACCESS_DENIED);
       }
       Result<std::optional<EntryInfo>> info = entry_info(f.held(), L"sub");
       if (f.swapped() && running_under_wine()) {
         // Wine opens a folder by the held folder's old path: refused there.
         ASSERT_FALSE(info.ok());
         EXPECT_EQ(info.error().code, ERROR_INVALID_HANDLE);
         EXPECT_TRUE(RemoveDirectoryW(f.in_held(L"sub").c_str()));
         return;
       }
       ASSERT_TRUE(info.ok()) << info.error().text;
       ASSERT_TRUE(info->has_value());
       EXPECT_TRUE((*info)->is_directory());
       EXPECT_TRUE(RemoveDirectoryW(f.in_held(L"sub").c_str()));
     }},
    // What hold_folder falls back to for a folder the user may not list.
    {"a folder handle with no access rights serves as the root",
     [](Folders& f) {
       OwnedHandle bare(CreateFileW(f.held_path().c_str(), 0, 7, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
       ASSERT_TRUE(bare.valid());
       Result<OwnedHandle> file = open_entry(bare, L"f.dat", GENERIC_READ, Follow::links);
       ASSERT_TRUE(file.ok()) << file.error().text;
       EXPECT_EQ(read_all(file->get()), "A's");
       Result<OwnedHandle> made =
           create_entry(bare, L".f.dat.tmp", GENERIC_WRITE | DELETE, FILE_ATTRIBUTE_NORMAL);
       ASSERT_TRUE(made.ok()) << made.error().text;
       ASSERT_TRUE(write_all(made->get(), "bare"));
       file->close();
       Result<void> renamed = rename_entry(made->get(), bare, L"f.dat", Replace::existing);
       ASSERT_TRUE(renamed.ok() || (f.swapped() && running_under_wine())) << renamed.error().text;
       made->close();
       EXPECT_EQ(f.read_in_held(L"f.dat"), renamed.ok() ? "bare" : "A's");
     }},
    {"refuses a name that is not one entry",
     [](Folders& f) {
       for (const wchar_t* name : {L"", L".", L"..", L"..\\A\\f.dat", L"x/f.dat"}) {
         Result<OwnedHandle> file = open_entry(f.held(), name, GENERIC_READ, Follow::links);
         ASSERT_FALSE(file.ok());
         EXPECT_EQ(file.error().code, ERROR_INVALID_NAME);
       }
     }},
    // The proof of issue-18's kind: the folder found for an open file, held, must hold it.
    {"finds the folder that holds an open file, and proves it",
     [](Folders& f) {
       Result<OwnedHandle> file = open_entry(f.held(), L"f.dat", GENERIC_READ, Follow::links);
       ASSERT_TRUE(file.ok()) << file.error().text;
       Result<LocatedFile> found = locate_open_file(file->get());
       ASSERT_TRUE(found.ok()) << found.error().text;
       if (!f.swapped()) {
         EXPECT_EQ(found->holds, NameHolds::the_file);
         EXPECT_EQ(found->name, L"f.dat");
       }
       // Wherever the system says the file is, a folder that does not hold it is never taken
       // for its own: either the folder found is the held one, or the proof fails.
       if (found->holds == NameHolds::the_file) {
         Result<EntryInfo> folder = entry_info(found->folder.get());
         ASSERT_TRUE(folder.ok());
         EXPECT_TRUE(folder->same_file(Folders::info_at(f.held_path())));
       }
     }},
};

TEST(HeldFolder, ReachesItsOwnEntriesWhereverItIsMoved) {
  for (const bool swap : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (swap ? ", after the folder was swapped" : ""));
      Folders f;
      ASSERT_TRUE(f.held().valid());
      if (swap) {
        ASSERT_TRUE(f.swap());
      }
      row.run(f);
      if (swap) {
        // The newcomer at the old path is left as it was made.
        EXPECT_EQ(f.names_in(L"A"), std::vector<std::wstring>{L"f.dat"});
        EXPECT_EQ(f.read(L"A\\f.dat"), "B's");
      }
    }
  }
}

// A folder holding sub\f.dat ("target") and link -> sub\f.dat: made here where the system
// makes symbolic links (Windows with the right or developer mode), else the one made from
// Linux for this run (tests/unit/make_link_folder.py; wine shows Linux's links, and its
// CreateSymbolicLinkW returns success and makes none).
class LinkFolder {
 public:
  LinkFolder() {
    if (CreateDirectoryW(scratch_.path(L"sub").c_str(), nullptr)) {
      scratch_.write(L"sub\\f.dat", "target");
      if (CreateSymbolicLinkW(scratch_.path(L"link").c_str(), L"sub\\f.dat",
                              SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
          scratch_.exists(L"link")) {
        path_ = scratch_.path(L"");
        path_.pop_back();
        made_here_ = true;
        return;
      }
      DeleteFileW(scratch_.path(L"sub\\f.dat").c_str());
      RemoveDirectoryW(scratch_.path(L"sub").c_str());
    }
    wchar_t given[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"PREFIXED_REPLACE_LINK_FOLDER", given, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    path_ = given;
    if (path_.starts_with(L"/")) path_ = L"Z:" + path_;  // a Linux path, seen through wine's Z:
    for (wchar_t& c : path_) c = c == L'/' ? L'\\' : c;
    if (GetFileAttributesW(path(L"link").c_str()) == INVALID_FILE_ATTRIBUTES) path_.clear();
  }
  ~LinkFolder() {
    if (!made_here_) return;
    DeleteFileW(path(L"link").c_str());
    DeleteFileW(path(L"sub\\f.dat").c_str());
    RemoveDirectoryW(path(L"sub").c_str());
  }
  LinkFolder(const LinkFolder&) = delete;
  LinkFolder& operator=(const LinkFolder&) = delete;

  bool ready() const { return !path_.empty(); }
  std::wstring path(const std::wstring& name) const { return path_ + L"\\" + name; }

 private:
  ScratchFolder scratch_;
  std::wstring path_;
  bool made_here_ = false;
};

// A symbolic link named on the command line: the file it leads to is rewritten in its own
// folder, which must be proved to hold the file read, also when that folder is swapped between
// the open and the proof (the race of a link's target folder exchanged for another).
TEST(HeldFolder, FindsTheFolderALinkLeadsToAndProvesIt) {
  LinkFolder links;
  if (!links.ready()) {
    GTEST_SKIP()
        << "no symbolic link here: this system makes none, and PREFIXED_REPLACE_LINK_FOLDER "
           "names no folder with one";
  }
  Result<PathInFolder> parts = split_full_path(links.path(L"link"));
  ASSERT_TRUE(parts.ok());
  Result<OwnedHandle> held = hold_folder(parts->folder);
  ASSERT_TRUE(held.ok()) << held.error().text;
  Result<OwnedHandle> file = open_entry(*held, parts->name, GENERIC_READ, Follow::links);
  ASSERT_TRUE(file.ok()) << file.error().text;
  EXPECT_EQ(read_all(file->get()), "target");
  Result<EntryInfo> read = entry_info(file->get());
  ASSERT_TRUE(read.ok());

  Result<std::optional<EntryInfo>> itself = entry_info(*held, L"link");
  ASSERT_TRUE(itself.ok()) << itself.error().text;
  ASSERT_TRUE(itself->has_value());
  if (running_under_wine()) {
    // Wine 8 shows a link to a file as the file: no reparse point, the same index, and
    // FILE_OPEN_REPARSE_POINT followed.
    EXPECT_FALSE((*itself)->is_link());
    EXPECT_TRUE((*itself)->same_file(*read));
  } else {
    EXPECT_TRUE((*itself)->is_link());
    EXPECT_EQ((*itself)->reparse_tag, IO_REPARSE_TAG_SYMLINK);
    EXPECT_FALSE((*itself)->same_file(*read));
  }

  {
    Result<LocatedFile> found = locate_open_file(file->get());
    ASSERT_TRUE(found.ok()) << found.error().text;
    EXPECT_EQ(found->holds, NameHolds::the_file);
    EXPECT_EQ(found->name, L"f.dat");
    Result<EntryInfo> folder = entry_info(found->folder.get());
    ASSERT_TRUE(folder.ok());
    EXPECT_TRUE(folder->same_file(Folders::info_at(links.path(L"sub"))));
  }

  // The target's folder moved away and another put at its path, after the open.
  const EntryInfo moved = Folders::info_at(links.path(L"sub"));
  if (!MoveFileExW(links.path(L"sub").c_str(), links.path(L"sub.away").c_str(), 0)) {
    // Where the system refuses to move a folder while a file in it is open, the race cannot
    // be run (nor happen).
    EXPECT_FALSE(running_under_wine()) << GetLastError();
    return;
  }
  ASSERT_TRUE(CreateDirectoryW(links.path(L"sub").c_str(), nullptr));
  const HANDLE theirs = CreateFileW(links.path(L"sub\\f.dat").c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(theirs, INVALID_HANDLE_VALUE);
  CloseHandle(theirs);
  {
    Result<LocatedFile> after = locate_open_file(file->get());
    if (running_under_wine()) {
      // Wine names the file by the path it had when opened: the newcomer's now. The proof
      // refuses it.
      ASSERT_TRUE(after.ok()) << after.error().text;
      EXPECT_EQ(after->holds, NameHolds::another_file);
    } else {
      // Windows names the file where it is now.
      ASSERT_TRUE(after.ok()) << after.error().text;
      EXPECT_EQ(after->holds, NameHolds::the_file);
      Result<EntryInfo> now = entry_info(after->folder.get());
      ASSERT_TRUE(now.ok());
      EXPECT_TRUE(now->same_file(moved));
    }
  }
  file->close();
  // As it was, for the next run.
  EXPECT_TRUE(DeleteFileW(links.path(L"sub\\f.dat").c_str()));
  EXPECT_TRUE(RemoveDirectoryW(links.path(L"sub").c_str()));
  EXPECT_TRUE(MoveFileExW(links.path(L"sub.away").c_str(), links.path(L"sub").c_str(), 0));
}

std::string read_path(const std::wstring& path) {
  OwnedHandle file(CreateFileW(path.c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr));
  return file.valid() ? read_all(file.get()) : "(none)";
}

// The sequence a replacement runs for a link named on the command line: the target is
// rewritten in its own folder, and the link stays and leads to the new content. (Renaming over
// the name given would replace the link with a regular file and leave the target as it was.)
TEST(HeldFolder, ALinkStaysALinkAndItsTargetIsRewritten) {
  LinkFolder links;
  if (!links.ready()) {
    GTEST_SKIP()
        << "no symbolic link here: this system makes none, and PREFIXED_REPLACE_LINK_FOLDER "
           "names no folder with one";
  }
  Result<PathInFolder> parts = split_full_path(links.path(L"link"));
  ASSERT_TRUE(parts.ok());
  Result<OwnedHandle> held = hold_folder(parts->folder);
  ASSERT_TRUE(held.ok()) << held.error().text;
  Result<LocatedFile> found = LocatedFile{};
  EntryInfo read;
  {
    Result<OwnedHandle> input = open_entry(*held, parts->name, GENERIC_READ, Follow::links);
    ASSERT_TRUE(input.ok()) << input.error().text;
    Result<EntryInfo> info = entry_info(input->get());
    ASSERT_TRUE(info.ok());
    read = *info;
    found = locate_open_file(input->get());
    ASSERT_TRUE(found.ok()) << found.error().text;
    ASSERT_EQ(found->holds, NameHolds::the_file);
  }  // closed: a name that a handle is open on is not replaced
  Result<OwnedHandle> temporary = create_entry(
      found->folder, L".f.dat.tmp", GENERIC_READ | GENERIC_WRITE | DELETE, FILE_ATTRIBUTE_HIDDEN);
  ASSERT_TRUE(temporary.ok()) << temporary.error().text;
  ASSERT_TRUE(write_all(temporary->get(), "new"));
  Result<NameHolds> holds = name_holds(found->folder, found->name, read);
  ASSERT_TRUE(holds.ok());
  ASSERT_EQ(*holds, NameHolds::the_file);
  Result<void> renamed =
      rename_entry(temporary->get(), found->folder, found->name, Replace::existing);
  ASSERT_TRUE(renamed.ok()) << renamed.error().text;
  temporary->close();

  EXPECT_EQ(read_path(links.path(L"sub\\f.dat")), "new");
  EXPECT_EQ(read_path(links.path(L"link")), "new");
  Result<std::optional<EntryInfo>> link = entry_info(*held, L"link");
  ASSERT_TRUE(link.ok());
  ASSERT_TRUE(link->has_value());
  // Under wine the link cannot be told from its target by its attributes (see above); the
  // target's new content, read through the link, shows it is still one.
  if (!running_under_wine()) {
    EXPECT_TRUE((*link)->is_link());
  }
  Result<EntryInfo> folder = entry_info(found->folder.get());
  ASSERT_TRUE(folder.ok());
  EXPECT_TRUE(folder->same_file(Folders::info_at(links.path(L"sub"))));

  // As it was, for the next run.
  const HANDLE restore = CreateFileW(links.path(L"sub\\f.dat").c_str(), GENERIC_WRITE, 0, nullptr,
                                     TRUNCATE_EXISTING, 0, nullptr);
  ASSERT_NE(restore, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(write_all(restore, "target"));
  CloseHandle(restore);
}

// Removed while held, a folder takes no new entry on Windows, and nothing reaches a folder made
// at its path since. Wine keeps a removed folder while a handle is open on it (as Windows
// without POSIX semantics keeps the name) and lets new entries in; the folder then stays, with
// them: nothing is written anywhere else.
TEST(HeldFolder, AFolderRemovedWhileHeldTakesNothingNew) {
  Folders f;
  ASSERT_TRUE(f.held().valid());
  ASSERT_TRUE(DeleteFileW(f.in_held(L"f.dat").c_str()));
  ASSERT_TRUE(RemoveDirectoryW(f.held_path().c_str()));
  const bool remade = CreateDirectoryW(f.held_path().c_str(), nullptr) != 0;
  Result<OwnedHandle> made =
      create_entry(f.held(), L"new.dat", GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL);
  if (running_under_wine()) {
    EXPECT_FALSE(remade);
    ASSERT_TRUE(made.ok()) << made.error().text;
    made->close();
    EXPECT_EQ(f.names_in(L"A"), std::vector<std::wstring>{L"new.dat"});
    EXPECT_TRUE(DeleteFileW(f.in_held(L"new.dat").c_str()));
    return;
  }
  EXPECT_FALSE(made.ok());
  Result<std::optional<EntryInfo>> info = entry_info(f.held(), L"new.dat");
  EXPECT_TRUE(!info.ok() || !info->has_value());
  if (remade) {
    EXPECT_EQ(f.names_in(L"A"), std::vector<std::wstring>{});
  }
}

TEST(HeldFolder, SplitsAFullPathIntoFolderAndName) {
  struct Split {
    const wchar_t* path;
    const wchar_t* folder;
    const wchar_t* name;
  };
  const Split splits[] = {
      {L"C:\\a\\b.bin", L"C:\\a", L"b.bin"},
      {L"C:\\b.bin", L"C:\\", L"b.bin"},
      {L"C:/a/b.bin", L"C:\\a", L"b.bin"},
      {L"C:\\a\\..\\b.bin", L"C:\\", L"b.bin"},
      {L"C:\\a\\b.bin. ", L"C:\\a", L"b.bin"},
      {L"C:\\a\\", L"C:\\a", L""},
      {L"\\\\srv\\share\\b.bin", L"\\\\srv\\share\\", L"b.bin"},
      {L"\\\\srv\\share\\a\\b.bin", L"\\\\srv\\share\\a", L"b.bin"},
      {L"\\\\?\\C:\\a\\b.bin", L"\\\\?\\C:\\a", L"b.bin"},
      {L"\\\\?\\C:\\b.bin", L"\\\\?\\C:\\", L"b.bin"},
      {L"\\\\?\\UNC\\srv\\share\\b.bin", L"\\\\?\\UNC\\srv\\share\\", L"b.bin"},
      {L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\b.bin",
       L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\", L"b.bin"},
  };
  for (const Split& split : splits) {
    const std::wstring path = split.path;
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    Result<PathInFolder> parts = split_full_path(path);
    ASSERT_TRUE(parts.ok()) << parts.error().text;
    EXPECT_FALSE(parts->device);
    EXPECT_EQ(parts->folder, split.folder);
    EXPECT_EQ(parts->name, split.name);
  }
  for (const wchar_t* device : {L"NUL", L"CON", L"\\\\.\\pipe\\p", L"\\\\.\\COM1"}) {
    const std::wstring path = device;
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    Result<PathInFolder> parts = split_full_path(path);
    ASSERT_TRUE(parts.ok()) << parts.error().text;
    EXPECT_TRUE(parts->device);
  }
}

TEST(HeldFolder, HoldsOnlyAFolder) {
  ScratchFolder scratch;
  scratch.write(L"f.dat", "x");
  Result<OwnedHandle> file = hold_folder(scratch.path(L"f.dat"));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().code, ERROR_DIRECTORY);
  Result<OwnedHandle> none = hold_folder(scratch.path(L"none"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code, ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace prefixed_replace
