// Reads every frame of the video its argument names through a FrameReader, three ways (next(),
// one list, read() frame by frame), each with a reader of its own, and prints one line a way
// that stopped early: "<way> <frames written> <kind> <message>". For tests that make reads of
// the file fail in a process of its own (a preloaded library).

#include <cstdint>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "decode/frame_reader.h"

namespace {

using kadrillo::decode::FrameReader;
using kadrillo::decode::ReaderError;

const char* kindName(ReaderError::Kind kind) {
    switch (kind) {
        case ReaderError::Kind::None:
            return "None";
        case ReaderError::Kind::Open:
            return "Open";
        case ReaderError::Kind::Read:
            return "Read";
        case ReaderError::Kind::Range:
            return "Range";
        case ReaderError::Kind::Argument:
            return "Argument";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: frame_reader_probe VIDEO\n");
        return 64;
    }
    for (const std::string way : {"next", "list", "read"}) {
        ReaderError error;
        const auto reader = FrameReader::open(argv[1], {}, error);
        if (!reader) {
            std::printf("%s 0 %s %s\n", way.c_str(), kindName(error.kind), error.message.c_str());
            continue;
        }
        std::vector<std::uint8_t> pixels(reader->frameBytes());
        std::int64_t written = 0;
        if (way == "next") {
            while (reader->next(pixels.data(), nullptr, error)) {
                ++written;
            }
        } else if (way == "list") {
            std::vector<std::int64_t> all(static_cast<std::size_t>(reader->frameCount()));
            std::iota(all.begin(), all.end(), 0);
            error = reader->readList(
                all, [&](std::size_t) { return pixels.data(); },
                [&](std::size_t, const kadrillo::decode::FrameInfo&) { ++written; });
        } else {
            for (std::int64_t k = 0; k < reader->frameCount() && !error; ++k) {
                error = reader->read(k, pixels.data(), nullptr);
                written += error ? 0 : 1;
            }
        }
        if (error) {
            std::printf("%s %lld %s %s\n", way.c_str(), static_cast<long long>(written),
                        kindName(error.kind), error.message.c_str());
        }
    }
    return 0;
}
