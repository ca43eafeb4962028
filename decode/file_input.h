#pragma once
// The file a graph reads, as the demuxer's input: plain reads, except that while the frame index
// is built from the container's own index, reads that fall inside the video stream's sample data
// are answered with zeros instead of going to the disk. The demuxer then walks its index exactly
// as when it reads every packet (timestamps, edit lists, key flags) but reads only its headers:
// an hour of MP4 opens in the time of its index, not of its 2 GB.
//
// What the demuxer is shown of the file is also bounded by what the file can hold:
// - An MP4/MOV sample table may claim more samples than the file has bytes (a 2 KB file whose
//   table names 85 million samples): the demuxer would build an index of every one before a
//   packet is read. So the open walks each track's chunk offsets, samples per chunk and sample
//   sizes itself, and the demuxer reads a sample count that ends before the first sample whose
//   data starts past the end of the file (sampleTableCut() tells which tracks lost samples).
//   The chunk table and the samples-per-chunk table it reads end with that sample too: the
//   demuxer gives up a walk that meets more samples than the count before it applies the edit
//   list, which would move every presentation time of a video with B-frames. (Where the last
//   chunk kept shares its samples-per-chunk entry with the chunks before it, it is kept whole.)
// - A stretch of zeros with no packet in it (a sparse tail, `truncate -s +20G`) is read for
//   kZeroStretch bytes past the last packet at most (not at all where the system tells it is a
//   hole that runs to the end of the file): from then on the file ends where the zeros began
//   (zeroTailFrom()). Demuxers of containers without an index (MKV, MPEG PS) and AVI's
//   index search would otherwise read every byte of it.
//
// The open records the file's identity (device, inode, size, modification time); change() tells
// whether the file at the path is still that file, and a read that meets a file shorter than it
// was is a read failure, not the end of the file.
//
// Threads: used by the thread that uses the demuxer (the opener, then the streaming thread);
// change() and zeroTailFrom() from any thread.
// Ownership: owns the file descriptor and the AVIOContext with its buffer; the format context
// reading from it must be closed first.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "decode/ffmpeg_ptr.h"
#include "decode/media_graph.h"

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
    // demuxer's read position alone. False when the file has fewer bytes there (and, when it has
    // become shorter since the open, shrunk() tells it).
    bool readAt(std::int64_t pos, int size, std::vector<std::uint8_t>& out);
    // The first read of the file that failed since clearReadError() (a bad sector, a network
    // file system gone): the system's error number, 0 for none, and the byte the read was to
    // start at. A demuxer may take a failed read for the end of the file; this tells them apart.
    int readError() const { return readError_; }
    std::int64_t readErrorAt() const { return readErrorAt_; }
    void clearReadError() { readError_ = 0; }
    // How the file at the path differs from the one opened: empty while it is the same (the same
    // device and inode at the path, the same size and modification time), else a few words
    // ("its size went from 1000 to 500 bytes", "it was modified", "another file is at its
    // path", "it is gone from its path"). Any thread: it only asks the system.
    std::string change() const;
    // A read met the file shorter than it was when opened (readError() is then ESTALE).
    bool shrunk() const { return shrunk_; }
    // Whether the open cut the sample table of the MP4/MOV track `track` (in the order of the
    // file's tracks, which is the demuxer's order of streams) because samples lie past the end
    // of the file, or its last sample runs past it.
    bool sampleTableCut(int track) const {
        return track >= 0 && static_cast<std::size_t>(track) < cutTracks_.size() &&
               cutTracks_[static_cast<std::size_t>(track)];
    }
    // The end of the packets read so far (byte position after the last one), for the zero rule.
    void packetsReachTo(std::int64_t end) {
        if (end > packetEnd_) {
            packetEnd_ = end;
        }
    }
    // Where the file is taken to end because only zeros came from there on for kZeroStretch bytes
    // with no packet among them; -1 while that has not happened. Any thread.
    std::int64_t zeroTailFrom() const { return zeroTailFrom_.load(); }
    // Zeros read past the last packet before the file is taken to end where they began.
    static constexpr std::int64_t kZeroStretch = kZeroStretchBytes;

    // Tells the system that these bytes will be read soon, so that it reads them from the disk
    // meanwhile (a hint; it never fails).
    void willNeed(std::int64_t pos, std::int64_t size) const;

  private:
    FileInput() = default;
    static int read(void* opaque, std::uint8_t* buffer, int size);
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence);
    std::int64_t fileSize() const;
    // Cuts sample counts of MP4/MOV tracks to the samples that start inside the file (see above).
    void guardSampleTables();
    // After a read of `got` bytes at `at` into `buffer`: the sample-count patches laid over it
    // and the zero rule; false when the zero rule ends the file here.
    bool afterRead(std::int64_t at, std::uint8_t* buffer, std::int64_t got);
    // The start of a hole at least kZeroStretch long that runs to the end of the file, if any.
    void findTailHole();
    // Whether a read at `at` meets that hole with only zeros since the last packet (the zero rule
    // then holds without reading the hole); sets zeroTailFrom_.
    bool zerosToTheEnd(std::int64_t at);
    // A read at `at` found no more bytes: notes a file that has become shorter.
    void noteEnd(std::int64_t at);

    int fd_ = -1;
    std::string path_;
    // Recorded at the open; never changed after.
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::int64_t size_ = 0;
    timespec modified_{};
    bool shrunk_ = false;
    // Big-endian sample counts the demuxer reads instead of the file's: position, bytes.
    std::vector<std::pair<std::int64_t, std::array<std::uint8_t, 4>>> patches_;
    std::vector<bool> cutTracks_;
    std::int64_t tailHole_ = -1;    // see findTailHole()
    std::int64_t packetEnd_ = 0;    // see packetsReachTo()
    std::int64_t lastNonZero_ = 0;  // the byte after the last non-zero byte read
    std::atomic<std::int64_t> zeroTailFrom_{-1};
    std::int64_t position_ = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges_;  // sorted, disjoint
    std::int64_t skipped_ = 0;
    int readError_ = 0;
    std::int64_t readErrorAt_ = -1;
    AVIOContext* io_ = nullptr;
};

}  // namespace kadrillo::decode
