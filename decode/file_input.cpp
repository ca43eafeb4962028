#include "decode/file_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kadrillo::decode {

namespace {
constexpr int kBufferSize = 32768;  // as FFmpeg's own file reading uses
}

std::unique_ptr<FileInput> FileInput::open(const std::string& path, int& error,
                                           std::string& refusal) {
    std::unique_ptr<FileInput> in(new FileInput);
    in->fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (in->fd_ < 0) {
        error = AVERROR(errno);
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            refusal = "a socket, not a regular file";  // sockets cannot be opened at all
        }
        return nullptr;
    }
    struct stat st {};
    if (fstat(in->fd_, &st) != 0) {
        error = AVERROR(errno);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        error = AVERROR(EISDIR);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        error = AVERROR(EINVAL);
        refusal = S_ISFIFO(st.st_mode)   ? "a FIFO, not a regular file"
                  : S_ISSOCK(st.st_mode) ? "a socket, not a regular file"
                                         : "a device, not a regular file";
        return nullptr;
    }
    // Reads of a regular file never wait for a writer; blocking reads again all the same.
    const int flags = fcntl(in->fd_, F_GETFL);
    if (flags >= 0) {
        fcntl(in->fd_, F_SETFL, flags & ~O_NONBLOCK);
    }
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBufferSize));
    if (!buffer) {
        error = AVERROR(ENOMEM);
        return nullptr;
    }
    in->io_ = avio_alloc_context(buffer, kBufferSize, 0, in.get(), &FileInput::read, nullptr,
                                 &FileInput::seek);
    if (!in->io_) {
        av_free(buffer);
        error = AVERROR(ENOMEM);
        return nullptr;
    }
    return in;
}

FileInput::~FileInput() {
    if (io_) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::int64_t FileInput::fileSize() const {
    struct stat st {};
    return fstat(fd_, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

void FileInput::skipRanges(std::vector<std::pair<std::int64_t, std::int64_t>> ranges) {
    const std::int64_t size = fileSize();
    std::sort(ranges.begin(), ranges.end());
    ranges_.clear();
    for (auto [first, second] : ranges) {
        second = std::min(second, size);
        if (first < 0 || first >= second) {
            continue;
        }
        if (!ranges_.empty() && first <= ranges_.back().second) {
            ranges_.back().second = std::max(ranges_.back().second, second);
        } else {
            ranges_.emplace_back(first, second);
        }
    }
}

bool FileInput::readAt(std::int64_t pos, int size, std::vector<std::uint8_t>& out) const {
    if (pos < 0 || size < 0) {
        return false;
    }
    out.assign(static_cast<std::size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(size)) {
        const ssize_t got = pread(fd_, out.data() + done, static_cast<std::size_t>(size) - done,
                                  pos + static_cast<std::int64_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

void FileInput::willNeed(std::int64_t pos, std::int64_t size) const {
    if (pos >= 0 && size > 0) {
        posix_fadvise(fd_, pos, size, POSIX_FADV_WILLNEED);
    }
}

int FileInput::read(void* opaque, std::uint8_t* buffer, int size) {
    auto* self = static_cast<FileInput*>(opaque);
    const std::int64_t at = self->position_;
    std::int64_t limit = size;
    const auto& ranges = self->ranges_;
    // The first range that starts after `at`; the one before it may hold `at`.
    const auto next =
        std::upper_bound(ranges.begin(), ranges.end(), at,
                         [](std::int64_t value, const auto& range) { return value < range.first; });
    if (next != ranges.begin() && at < std::prev(next)->second) {
        const auto n = static_cast<int>(std::min<std::int64_t>(size, std::prev(next)->second - at));
        std::memset(buffer, 0, static_cast<std::size_t>(n));
        self->position_ += n;
        self->skipped_ += n;
        return n;
    }
    if (next != ranges.end()) {
        limit = std::min<std::int64_t>(limit, next->first - at);
    }
    ssize_t got;
    do {
        got = pread(self->fd_, buffer, static_cast<std::size_t>(limit), at);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        const int error = errno;
        if (self->readError_ == 0) {
            self->readError_ = error;
            self->readErrorAt_ = at;
        }
        return AVERROR(error);
    }
    if (got == 0) {
        return AVERROR_EOF;
    }
    self->position_ += got;
    return static_cast<int>(got);
}

std::int64_t FileInput::seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<FileInput*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            return self->fileSize();
        case SEEK_SET:
            break;
        case SEEK_CUR:
            offset += self->position_;
            break;
        case SEEK_END: {
            const std::int64_t size = self->fileSize();
            if (size < 0) {
                return AVERROR(errno);
            }
            offset += size;
            break;
        }
        default:
            return AVERROR(EINVAL);
    }
    if (offset < 0) {
        return AVERROR(EINVAL);
    }
    self->position_ = offset;
    return offset;
}

}  // namespace kadrillo::decode
