#pragma once
// A file written under a temporary name in its final folder and renamed over the final name only
// when complete: whoever looks at the final name sees the whole file or no new file at all.
//
// Durable: commit() puts the file's data on the disk before the rename and the folder's entry on
// the disk after it, so a file that commit() reported is still whole after a power cut, and a
// crash or power cut before that leaves no partial file under the final name.
//
// One thread at a time per object. commit() waits for the disk (two flushes). A writer of many
// files in one folder may leave the folder's flush to itself (FolderFlush::ByCaller) and flush it
// once for a batch of renames (FlushFolderOf), reporting none of them before.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "outputs/content_hash.h"

namespace kadrillo::outputs {

// How many characters a temporary file's name adds to its final name: ".tmp-" and six random
// letters or digits. A writer that must know beforehand whether its names fit the file system
// counts with it.
inline constexpr std::size_t kTemporarySuffixLength = 11;

// Creates "<finalName>.tmp-XXXXXX" (six random letters or digits) for writing, exclusively and
// without following a link (O_EXCL|O_NOFOLLOW), mode 0666 less the umask, trying other names while
// one is taken; its name in `temporaryName`. The descriptor, or -1 with errno set. Any thread.
int CreateTemporaryBeside(const std::string& finalName, std::string& temporaryName);

// Who flushes the folder after commit()'s rename.
enum class FolderFlush {
    Now,       // commit() does
    ByCaller,  // the caller does (FlushFolderOf) before it reports the file
};

// Who flushes the file's data before commit()'s rename.
enum class DataFlush {
    Now,       // commit() does, through the file's descriptor
    ByCaller,  // the caller has (FlushFileSystemOf, after the file was closed)
};

// Flushes the whole file system that holds `fileName` (syncfs): every file written there and
// closed before the call is then on the disk, however many, for the cost of about one flush. The
// system's reason when that fails, else nothing. Any thread.
std::optional<std::string> FlushFileSystemOf(const std::string& fileName);

// Flushes the folder that holds `fileName`, so that every rename into it done before the call is
// on the disk. The system's reason when that fails, else nothing. Any thread.
std::optional<std::string> FlushFolderOf(const std::string& fileName);

class PendingFile {
  public:
    // Creates the temporary file (CreateTemporaryBeside). When that fails, isOpen() is false and
    // error() holds the system's reason.
    explicit PendingFile(std::string finalName);
    // Removes the temporary file unless commit() succeeded.
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    const std::string& finalName() const { return finalName_; }
    const std::string& temporaryName() const { return temporaryName_; }
    const std::string& error() const { return error_; }

    // Appends all bytes (retrying short writes); false with error() set otherwise.
    bool write(std::span<const std::byte> bytes);
    // How many bytes write() has written, and their hash (ContentHash), computed as they went by.
    std::uint64_t bytesWritten() const { return bytes_; }
    std::uint64_t contentHash() const { return hash_.value(); }
    // Closes the descriptor and leaves the (reserved) temporary file for another writer that
    // opens it by name, e.g. libavformat.
    bool closeDescriptor();
    // Flushes the temporary file's data to the disk (through its descriptor, or by name once
    // closeDescriptor() handed it over), closes it, renames it over the final name (replacing an
    // existing file) and flushes the folder, so that the new name is on the disk too. False with
    // error() set when any step fails; a failure before the rename leaves the final name as it
    // was, one after it (the folder's flush) leaves the whole file under the final name. With
    // FolderFlush::ByCaller the folder is not flushed here; with DataFlush::ByCaller neither is
    // the data, which the caller flushed after closeDescriptor().
    bool commit(FolderFlush folder = FolderFlush::Now, DataFlush data = DataFlush::Now);
    // Closes and removes the temporary file now (as the destructor would), e.g. before the
    // process ends without running destructors.
    void discard();

  private:
    bool fail(const char* what, int err);
    // Renames the closed, flushed temporary file over the final name; the folder as `folder` says.
    bool rename(FolderFlush folder);

    std::string finalName_;
    std::string temporaryName_;
    std::string error_;
    int fd_ = -1;
    std::uint64_t bytes_ = 0;
    ContentHash hash_;
    bool created_ = false;
    bool committed_ = false;
};

}  // namespace kadrillo::outputs
