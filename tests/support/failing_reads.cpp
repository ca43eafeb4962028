// A stand-in for a bad sector or a network file system that fails: preloaded into a program
// (LD_PRELOAD), it makes reads of chosen bytes of one file fail with EIO. The file is the one
// KADRILLO_FAIL_PATH names (the same device and inode, however it was opened), and a read fails
// when it touches a byte in [KADRILLO_FAIL_FROM, KADRILLO_FAIL_TO). Every other read goes on as
// the C library does it. pread() is what the program reads its videos with; read() is covered for
// the same file read on from its offset.

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

bool failsAt(int fd, off_t offset, size_t count) {
    const char* path = std::getenv("KADRILLO_FAIL_PATH");
    const char* from = std::getenv("KADRILLO_FAIL_FROM");
    const char* to = std::getenv("KADRILLO_FAIL_TO");
    struct stat wanted {};
    struct stat actual {};
    if (!path || !from || !to || count == 0 || stat(path, &wanted) != 0 ||
        fstat(fd, &actual) != 0 || wanted.st_dev != actual.st_dev ||
        wanted.st_ino != actual.st_ino) {
        return false;
    }
    return offset < std::atoll(to) && offset + static_cast<off_t>(count) > std::atoll(from);
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    if (failsAt(fd, offset, count)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
    if (failsAt(fd, offset, count)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, count, offset);
}

ssize_t read(int fd, void* buffer, size_t count) {
    static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    const off_t offset = lseek(fd, 0, SEEK_CUR);
    if (offset >= 0 && failsAt(fd, offset, count)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, count);
}

}  // extern "C"
