#pragma once
// The file a graph reads, as the demuxer's input: plain reads, except that while the frame index
// is built from the container's own index, reads that fall inside the video stream's sample data
// are answered with zeros instead of going to the disk. The demuxer then walks its index exactly
// as when it reads every packet (timestamps, edit lists, key flags) but reads only its headers:
// an hour of MP4 opens in the time of its index, not of its 2 GB.
//
// Threads: used by the thread that uses the demuxer (the opener, then the streaming thread).
// Ownership: owns the file descriptor and the AVIOContext with its buffer; the format context
// reading from it must be closed first.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "decode/ffmpeg_ptr.h"

namespace kadrillo::decode {

class FileInput {
  public:
    // Opens `path` for reading, without waiting: a FIFO, a device or a socket is refused at
    // once (reading one could wait for a writer forever, or never end), as is a folder. On
    // failure returns null and sets `error` (an AVERROR code); for a file that is not a regular
    // file, also `refusal` ("a FIFO, not a regular file"). The kind is taken from the descriptor
    // that was opened, so it is the file that would be read.
    static std::unique_ptr<FileInput> open(const std::string& path, int& error,
                                           std::string& refusal);
    ~FileInput();
    FileInput(const FileInput&) = delete;
    FileInput& operator=(const FileInput&) = delete;

    AVIOContext* context() const { return io_; }

    // From now on reads inside these byte ranges [first, second) give zeros without reading the
    // file (parts past the end of the file are read, so they end as the file does). Empty: every
    // read goes to the file again.
    void skipRanges(std::vector<std::pair<std::int64_t, std::int64_t>> ranges);
    // Bytes answered with zeros so far.
    std::int64_t skippedBytes() const { return skipped_; }
    // Reads `size` bytes at byte `pos` of the file itself (skipped ranges or not) into `out`,
    // followed by AV_INPUT_BUFFER_PADDING_SIZE zero bytes, as FFmpeg's parsers expect; leaves the
    // demuxer's read position alone. False when the file has fewer bytes there.
    bool readAt(std::int64_t pos, int size, std::vector<std::uint8_t>& out) const;
    // The first read of the file that failed since clearReadError() (a bad sector, a network
    // file system gone): the system's error number, 0 for none, and the byte the read was to
    // start at. A demuxer may take a failed read for the end of the file; this tells them apart.
    int readError() const { return readError_; }
    std::int64_t readErrorAt() const { return readErrorAt_; }
    void clearReadError() { readError_ = 0; }
    // Tells the system that these bytes will be read soon, so that it reads them from the disk
    // meanwhile (a hint; it never fails).
    void willNeed(std::int64_t pos, std::int64_t size) const;

  private:
    FileInput() = default;
    static int read(void* opaque, std::uint8_t* buffer, int size);
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence);
    std::int64_t fileSize() const;

    int fd_ = -1;
    std::int64_t position_ = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges_;  // sorted, disjoint
    std::int64_t skipped_ = 0;
    int readError_ = 0;
    std::int64_t readErrorAt_ = -1;
    AVIOContext* io_ = nullptr;
};

}  // namespace kadrillo::decode
