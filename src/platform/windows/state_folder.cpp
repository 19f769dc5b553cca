// The state folder on Windows: %LOCALAPPDATA%, else the local application data folder the
// system knows for the user. Each folder on the way is opened as itself (a reparse point, a
// link or junction, is refused, never followed) and held open without delete sharing until
// the journals folder is open, so that none of them can be renamed or replaced meanwhile; the
// journals folder stays held so for the life of the StateFolder. The last folder and the
// program's folders must be owned by the user running (or by the Administrators group, which
// owns what an elevated member creates). Windows has no per-user shared folder to fall back
// on: when neither place serves, the run is refused.

#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include <utility>

#include "platform/state_folder.hpp"
#include "platform/system_error.hpp"
#include "platform/windows/descriptor_io.hpp"
#include "text/utf16.hpp"

namespace prefixed_replace {
namespace {

constexpr const wchar_t* journal_pattern = L"*.journal";

std::wstring wide(const std::string& text) {
  const std::u16string converted = utf8_to_utf16(text);
  return {converted.begin(), converted.end()};
}

std::string narrow(const std::wstring& text) {
  return utf16_to_utf8({reinterpret_cast<const char16_t*>(text.data()), text.size()});
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid()) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// The user this process runs as.
struct RunningUser {
  std::unique_ptr<std::uint8_t[]> buffer;
  PSID sid() const { return reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid; }
};

Result<RunningUser> token_user() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return last_system_error("open the process token");
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  RunningUser user{std::make_unique<std::uint8_t[]>(size)};
  const BOOL got = GetTokenInformation(token, TokenUser, user.buffer.get(), size, &size);
  const DWORD failed = GetLastError();
  CloseHandle(token);
  if (!got) return system_error("read the process token", static_cast<int>(failed));
  return user;
}

// Whether `handle`'s owner is the user, or a group the user is an enabled member of (the
// Administrators, for what an elevated run created).
Result<bool> owned_by_user(HANDLE handle, PSID user) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                     nullptr, nullptr, nullptr, &descriptor);
  if (read != ERROR_SUCCESS) return system_error("read the owner", static_cast<int>(read));
  BOOL member = FALSE;
  const bool mine = owner != nullptr && (EqualSid(owner, user) ||
                                         (CheckTokenMembership(nullptr, owner, &member) && member));
  LocalFree(descriptor);
  return mine;
}

// Opens `path` as itself (a reparse point is opened, not followed), without delete sharing.
Handle open_as_itself(const std::wstring& path, DWORD access, DWORD flags) {
  return Handle(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

struct Walked {
  std::vector<Handle> held;  // every folder on the way, the last one last
  std::string refusal;
};

// Walks `path` from its root one folder at a time; what is missing is created. The last
// `owned` folders must be the user's.
Walked walk(const std::wstring& path, PSID user, std::size_t owned) {
  Walked walked;
  const std::string shown = narrow(path);
  // A drive path ("C:\..."); a UNC path or a relative one does not serve.
  if (path.size() < 3 || path[1] != L':' || (path[2] != L'\\' && path[2] != L'/')) {
    walked.refusal = shown + ": not a path on a drive";
    return walked;
  }
  std::wstring prefix = path.substr(0, 3);
  std::vector<std::wstring> names;
  for (std::size_t at = 3; at <= path.size();) {
    std::size_t end = path.find_first_of(L"\\/", at);
    if (end == std::wstring::npos) end = path.size();
    const std::wstring name = path.substr(at, end - at);
    if (name == L"." || name == L"..") {
      walked.refusal = shown + ": a path with . or ..";
      return walked;
    }
    if (!name.empty()) names.push_back(name);
    at = end + 1;
  }
  if (names.empty()) {
    walked.refusal = shown + ": the root of a drive";
    return walked;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    prefix += (i == 0 ? L"" : L"\\") + names[i];
    Handle folder = open_as_itself(prefix, FILE_READ_ATTRIBUTES | READ_CONTROL, FILE_FLAG_BACKUP_SEMANTICS);
    if (!folder.valid() && GetLastError() == ERROR_FILE_NOT_FOUND) {
      if (!CreateDirectoryW(prefix.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        walked.refusal = shown + ": " + last_system_error("create").text;
        return walked;
      }
      folder = open_as_itself(prefix, FILE_READ_ATTRIBUTES | READ_CONTROL, FILE_FLAG_BACKUP_SEMANTICS);
    }
    if (!folder.valid()) {
      walked.refusal = shown + ": " + last_system_error("open").text;
      return walked;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(folder.get(), &info)) {
      walked.refusal = shown + ": " + last_system_error("stat").text;
      return walked;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      walked.refusal = shown + ": a link or not a folder on the way";
      return walked;
    }
    walked.held.push_back(std::move(folder));
  }
  for (std::size_t i = walked.held.size() - std::min(owned, walked.held.size()); i < walked.held.size(); ++i) {
    Result<bool> mine = owned_by_user(walked.held[i].get(), user);
    if (!mine.ok()) {
      walked.refusal = shown + ": " + mine.error().text;
    } else if (!*mine) {
      walked.refusal = shown + ": a folder of another user's on the way";
    }
    if (!walked.refusal.empty()) break;
  }
  return walked;
}

}  // namespace

struct StateFolder::State {
  std::vector<Handle> held;  // the journals folder and every folder on the way to it
  std::wstring wide_path;
};

StateFolder::StateFolder(std::unique_ptr<State> state, Facts facts)
    : state_(std::move(state)), facts_(std::move(facts)) {}
StateFolder::StateFolder(StateFolder&&) noexcept = default;
StateFolder& StateFolder::operator=(StateFolder&&) noexcept = default;
StateFolder::~StateFolder() = default;

Result<StateFolderPlaces> state_folder_places() {
  StateFolderPlaces places;
  wchar_t value[32768];
  const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", value, 32768);
  if (length > 0 && length < 32768) places.state_home = narrow(std::wstring(value, length));
  PWSTR known = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DONT_VERIFY, nullptr, &known))) {
    places.account_home = narrow(known);
  }
  CoTaskMemFree(known);
  return places;
}

Result<StateFolder> StateFolder::open(const StateFolderPlaces& places) {
  Result<RunningUser> user = token_user();
  if (!user.ok()) return user.error();
  auto state = std::make_unique<State>();
  Facts facts;
  const std::pair<StateFolderSource, const std::string*> candidates[] = {
      {StateFolderSource::state_home, &places.state_home},
      {StateFolderSource::account_home, &places.account_home}};
  for (const auto& [source, path] : candidates) {
    if (path->empty()) continue;
    // The place itself, and the program's two folders in it.
    Walked walked = walk(wide(*path + "\\prefixed-replace\\journals"), user->sid(), 3);
    if (walked.refusal.empty()) {
      state->held = std::move(walked.held);
      facts.source = source;
      facts.path = *path + "\\prefixed-replace\\journals";
      state->wide_path = wide(facts.path);
      return StateFolder(std::move(state), std::move(facts));
    }
    facts.refused.push_back(std::move(walked.refusal));
  }
  std::string why = "no state folder serves for the undo journals";
  for (const std::string& line : facts.refused) why += "; " + line;
  return SystemError{"open the state folder", 0, why};
}

Result<std::vector<std::string>> StateFolder::journal_names() const {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW((state_->wide_path + L"\\" + journal_pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return names;
    return last_system_error("list the state folder");
  }
  do {
    names.push_back(narrow(found.cFileName));
  } while (FindNextFileW(search, &found));
  const DWORD failed = GetLastError();
  FindClose(search);
  if (failed != ERROR_NO_MORE_FILES) return system_error("list the state folder", static_cast<int>(failed));
  return names;
}

// NTFS journals its own metadata, so a name created or removed is kept once the file system
// commits it; a folder cannot be flushed by a process without administrator rights.
Result<void> StateFolder::flush() const { return {}; }

// ---- journal files -------------------------------------------------------------------------

struct JournalFile::State {
  Handle file;
  std::uint64_t end = 0;
};

JournalFile::JournalFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
JournalFile::JournalFile(JournalFile&&) noexcept = default;
JournalFile& JournalFile::operator=(JournalFile&&) noexcept = default;
JournalFile::~JournalFile() = default;

Result<JournalFile> JournalFile::create(const StateFolder& folder, const std::string& name) {
  Result<RunningUser> user = token_user();
  if (!user.ok()) return user.error();
  // The user alone, and nothing inherited from the folder (a protected DACL): mode 0600.
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = SET_ACCESS;
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(user->sid());
  PACL acl = nullptr;
  const DWORD made = SetEntriesInAclW(1, &access, nullptr, &acl);
  if (made != ERROR_SUCCESS) return system_error("create journal", static_cast<int>(made));
  SECURITY_DESCRIPTOR descriptor{};
  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE);
  SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  // No sharing: the handle is the lock; every other open fails until it is closed.
  Handle file(CreateFileW((folder.state_->wide_path + L"\\" + wide(name)).c_str(),
                          GENERIC_READ | GENERIC_WRITE | DELETE, 0, &attributes, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  const DWORD failed = GetLastError();
  LocalFree(acl);
  if (!file.valid()) return system_error("create journal", static_cast<int>(failed));
  auto state = std::make_unique<State>();
  state->file = std::move(file);
  return JournalFile(std::move(state));
}

Result<void> JournalFile::reserve(std::uint64_t bytes) {
  // The allocation size, not the end of the file: the size stays where the records end.
  FILE_ALLOCATION_INFO room{};
  room.AllocationSize.QuadPart = static_cast<LONGLONG>(bytes);
  if (SetFileInformationByHandle(state_->file.get(), FileAllocationInfo, &room, sizeof room)) return {};
  const DWORD failed = GetLastError();
  if (failed != ERROR_CALL_NOT_IMPLEMENTED && failed != ERROR_NOT_SUPPORTED && failed != ERROR_INVALID_PARAMETER &&
      failed != ERROR_INVALID_FUNCTION) {
    return system_error("reserve space for journal", static_cast<int>(failed));
  }
  // Where the allocation size cannot be set (wine), the end of the file is moved instead: the
  // room is the file's, read as zeros past the records, which a reader takes for the end of
  // the journal (undo_journal.hpp); the records are still appended from where they end.
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(bytes);
  if (!SetFileInformationByHandle(state_->file.get(), FileEndOfFileInfo, &end, sizeof end)) {
    return last_system_error("reserve space for journal");
  }
  return {};
}

Result<void> JournalFile::append(ByteView bytes) {
  Result<void> written = write_all_at(state_->file.get(), bytes, state_->end, "write journal");
  if (!written.ok()) return written;
  state_->end += bytes.size();
  return {};
}

Result<void> JournalFile::flush() {
  if (!FlushFileBuffers(state_->file.get())) return last_system_error("flush journal");
  return {};
}

Result<std::uint64_t> JournalFile::size() {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(state_->file.get(), &size)) return last_system_error("stat journal");
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<std::size_t> JournalFile::read_at(std::uint64_t offset, std::span<std::uint8_t> space) {
  return prefixed_replace::read_at(state_->file.get(), space, offset, "read journal");
}

Result<void> JournalFile::remove(const StateFolder& folder, const std::string&) {
  // Through the handle, which shares nothing: the name is this file's for as long as it is
  // open, and it goes when the handle is closed.
  FILE_DISPOSITION_INFO gone{};
  gone.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(state_->file.get(), FileDispositionInfo, &gone, sizeof gone)) {
    return last_system_error("remove journal");
  }
  return folder.flush();
}

Result<OpenedJournal> open_trusted_journal(const StateFolder& folder, const std::string& name) {
  OpenedJournal opened;
  const std::wstring path = folder.state_->wide_path + L"\\" + wide(name);
  Handle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    const DWORD failed = GetLastError();
    if (failed == ERROR_SHARING_VIOLATION) {
      opened.trust = JournalTrust::held_by_another_run;
      return opened;
    }
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (failed == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES) {
      opened.why = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? "not a regular file" : "not open to the user";
      return opened;
    }
    return system_error("open journal", static_cast<int>(failed));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return last_system_error("stat journal");
  Result<RunningUser> user = token_user();
  if (!user.ok()) return user.error();
  Result<bool> mine = owned_by_user(file.get(), user->sid());
  if (!mine.ok()) return mine.error();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    opened.why = "a link";
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    opened.why = "not a regular file";
  } else if (info.nNumberOfLinks != 1) {
    opened.why = "a file with " + std::to_string(info.nNumberOfLinks) + " links";
  } else if (!*mine) {
    opened.why = "owned by another user";
  }
  if (!opened.why.empty()) return opened;
  auto state = std::make_unique<JournalFile::State>();
  state->end = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  state->file = std::move(file);
  opened.trust = JournalTrust::trusted;
  opened.file.emplace(JournalFile(std::move(state)));
  return opened;
}

Result<JournalNonce> random_journal_nonce() {
  JournalNonce nonce{};
  const NTSTATUS status = BCryptGenRandom(nullptr, nonce.data(), static_cast<ULONG>(nonce.size()),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != 0) return SystemError{"read random bytes", static_cast<int>(status), "BCryptGenRandom failed"};
  return nonce;
}

}  // namespace prefixed_replace
