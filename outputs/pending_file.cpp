#include "outputs/pending_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace kadrillo::outputs {
namespace {

std::string randomSuffix() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937 generator{
        std::random_device{}() ^ (static_cast<unsigned>(getpid()) << 8) ^ counter.fetch_add(1)};
    std::uniform_int_distribution<int> pick(0, sizeof(kAlphabet) - 2);
    std::string suffix(6, 'x');
    for (char& c : suffix) {
        c = kAlphabet[pick(generator)];
    }
    return suffix;
}

}  // namespace

PendingFile::PendingFile(std::string finalName) : finalName_(std::move(finalName)) {
    for (int tries = 0; tries < 100; ++tries) {
        temporaryName_ = finalName_ + ".tmp-" + randomSuffix();
        fd_ = ::open(temporaryName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            created_ = true;
            return;
        }
        if (errno != EEXIST) {
            break;
        }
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

bool PendingFile::commit() {
    if (!created_) {
        return false;
    }
    if (!closeDescriptor()) {
        return false;
    }
    if (std::rename(temporaryName_.c_str(), finalName_.c_str()) != 0) {
        return fail("rename", errno);
    }
    committed_ = true;
    return true;
}

}  // namespace kadrillo::outputs
