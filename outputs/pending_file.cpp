#include "outputs/pending_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string_view>

namespace kadrillo::outputs {
namespace {

constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kRandomCharacters = 6;
static_assert(kTemporaryMark.size() + kRandomCharacters == kTemporarySuffixLength);

std::string randomSuffix() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937 generator{
        std::random_device{}() ^ (static_cast<unsigned>(getpid()) << 8) ^ counter.fetch_add(1)};
    std::uniform_int_distribution<int> pick(0, sizeof(kAlphabet) - 2);
    std::string suffix(kRandomCharacters, 'x');
    for (char& c : suffix) {
        c = kAlphabet[pick(generator)];
    }
    return suffix;
}

// Flushes `fd`'s data to the disk. A file system that cannot flush (EINVAL: it keeps nothing to
// flush, like some virtual ones) has nothing more to give.
bool flushed(int fd) {
    while (::fdatasync(fd) != 0) {
        if (errno == EINTR) {
            continue;
        }
        return errno == EINVAL;
    }
    return true;
}

// The folder that holds `file`, for opening it.
std::string folderOf(const std::string& file) {
    const std::filesystem::path parent = std::filesystem::path(file).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

int CreateTemporaryBeside(const std::string& finalName, std::string& temporaryName) {
    for (int tries = 0; tries < 100; ++tries) {
        temporaryName = finalName + std::string(kTemporaryMark) + randomSuffix();
        const int fd = ::open(temporaryName.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;  // errno: EEXIST
}

PendingFile::PendingFile(std::string finalName) : finalName_(std::move(finalName)) {
    fd_ = CreateTemporaryBeside(finalName_, temporaryName_);
    if (fd_ >= 0) {
        created_ = true;
        return;
    }
    fail("create", errno);
}

PendingFile::~PendingFile() {
    discard();
}

void PendingFile::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (created_ && !committed_) {
        ::unlink(temporaryName_.c_str());
        created_ = false;
    }
}

bool PendingFile::fail(const char* what, int err) {
    error_ = std::string(what) + ": " + std::strerror(err);
    return false;
}

bool PendingFile::write(std::span<const std::byte> bytes) {
    if (fd_ < 0) {
        return fail("write", EBADF);
    }
    hash_.add(bytes);
    bytes_ += bytes.size();
    const std::byte* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd_, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail("write", errno);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

bool PendingFile::closeDescriptor() {
    if (fd_ < 0) {
        return true;
    }
    const int result = ::close(fd_);
    fd_ = -1;
    // close() reports deferred write errors (e.g. a full disk on network file systems).
    return result == 0 || fail("close", errno);
}

bool PendingFile::commit(FolderFlush folder, DataFlush data) {
    if (!created_) {
        return false;
    }
    if (data == DataFlush::ByCaller) {
        if (!closeDescriptor()) {
            return false;
        }
        return rename(folder);
    }
    // The data first: a rename that reached the disk before its data would leave an empty or
    // short file under the final name after a power cut.
    if (fd_ < 0) {
        // Handed over to another writer: flushed through a descriptor of our own, which flushes
        // the file's data whoever wrote it.
        fd_ = ::open(temporaryName_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            return fail("reopen", errno);
        }
    }
    if (!flushed(fd_)) {
        return fail("flush", errno);
    }
    if (!closeDescriptor()) {
        return false;
    }
    return rename(folder);
}

bool PendingFile::rename(FolderFlush folder) {
    if (std::rename(temporaryName_.c_str(), finalName_.c_str()) != 0) {
        return fail("rename", errno);
    }
    committed_ = true;
    if (folder == FolderFlush::ByCaller) {
        return true;
    }
    // Then the folder, which holds the new name.
    if (auto problem = FlushFolderOf(finalName_)) {
        error_ = *problem;
        return false;
    }
    return true;
}

std::optional<std::string> FlushFileSystemOf(const std::string& fileName) {
    const int folder = ::open(folderOf(fileName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return std::string("open the folder: ") + std::strerror(errno);
    }
    const bool ok = ::syncfs(folder) == 0;
    const int err = errno;
    ::close(folder);
    if (!ok) {
        return std::string("flush the file system: ") + std::strerror(err);
    }
    return std::nullopt;
}

std::optional<std::string> FlushFolderOf(const std::string& fileName) {
    const int folder = ::open(folderOf(fileName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return std::string("open the folder: ") + std::strerror(errno);
    }
    const bool ok = flushed(folder);
    const int err = errno;
    ::close(folder);
    if (!ok) {
        return std::string("flush the folder: ") + std::strerror(err);
    }
    return std::nullopt;
}

}  // namespace kadrillo::outputs
