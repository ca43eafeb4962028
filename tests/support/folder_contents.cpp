/*
 * Reads whole files into strings in binary mode, and gathers a folder's files into a map sorted by
 * name, so that two states of a folder can be compared directly.
 */
#include "tests/support/folder_contents.h"

#include <fstream>
#include <iterator>

namespace kadrillo::test {

std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::map<std::string, std::string> folderContents(const std::filesystem::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.is_regular_file()) {
            files[e.path().filename().string()] = fileBytes(e.path());
        }
    }
    return files;
}

}  // namespace kadrillo::test
