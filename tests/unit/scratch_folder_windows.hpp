/*
 * Gives a test case its own directory on disk, tied to the lifetime of one object. The constructor
 * picks a path and creates the directory, and the helpers resolve plain names against that stored
 * path. The destructor uses the same listing that tests can call to find the files to delete
 * before it removes the directory.
 */
#pragma once

// A fresh folder under the temporary folder for one test case, removed with what it holds.

#include <windows.h>

#include <string>
#include <vector>

namespace prefixed_replace::testing {

class ScratchFolder {
 public:
  ScratchFolder() {
    wchar_t base[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, base);
    static int made = 0;
    // GetTempPathW ends its result with a backslash, so the name follows directly. The process id
    // separates concurrent test runs and the counter separates folders within one: the second in
    // process 4120 ends in "4120-2".
    path_ = std::wstring(base) + L"prefixed-replace-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(++made);
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~ScratchFolder() {
    for (const std::wstring& name : listing()) {
      const std::wstring path = this->path(name);
      // DeleteFileW refuses a read-only file, so the attributes are reset first.
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(path.c_str());
    }
    RemoveDirectoryW(path_.c_str());
  }
  // A copy would delete the same folder a second time, while the other object still used it.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  std::wstring path(const std::wstring& name) const { return path_ + L"\\" + name; }

  void write(const std::wstring& name, const std::string& content) const {
    // CREATE_ALWAYS replaces the content of an existing file.
    const HANDLE file = CreateFileW(path(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
  }

  /// The content, or "(none)" when there is no such file.
  std::string read(const std::wstring& name) const {
    const HANDLE file = CreateFileW(path(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "(none)";
    std::string content;
    std::string chunk(1 << 16, '\0');
    DWORD got = 0;
    // At end of file ReadFile succeeds with zero bytes, so the count ends the loop.
    while (ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) &&
           got > 0) {
      content.append(chunk.data(), got);
    }
    CloseHandle(file);
    return content;
  }

  bool exists(const std::wstring& name) const {
    return GetFileAttributesW(path(name).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  /// The names in the folder, or in its subfolder `subfolder`.
  std::vector<std::wstring> listing(const std::wstring& subfolder = {}) const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found{};
    // With "sub" the pattern ends in "\sub\*"; with no subfolder it ends in "\*".
    const HANDLE search = FindFirstFileW(path(subfolder.empty() ? L"*" : subfolder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
  }

 private:
  std::wstring path_;
};

}  // namespace prefixed_replace::testing
