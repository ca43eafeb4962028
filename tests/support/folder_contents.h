#pragma once
// What a test finds on disk: a file's bytes, a folder's files with their bytes. No Qt.

#include <filesystem>
#include <map>
#include <string>

namespace kadrillo::test {

// The bytes of the file at `path` (empty when it cannot be read).
std::string fileBytes(const std::filesystem::path& path);

// Every regular file directly in `dir` (not the folders in it), by name, with its bytes.
std::map<std::string, std::string> folderContents(const std::filesystem::path& dir);

}  // namespace kadrillo::test
