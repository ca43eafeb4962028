#include "python/reader_audit.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "processing/audit_plan.h"

namespace kadrillo::python {

namespace {

// What the pass saw: each frame's hash by its number, and the frames sorted by hash, so that a
// wrong frame can be named (16 bytes a frame: an hour at 60 fps takes 3.5 MB).
struct PassFrames {
    std::vector<std::uint64_t> hashes;                           // by frame number
    std::vector<bool> seen;                                      // by frame number
    std::vector<std::pair<std::uint64_t, std::int64_t>> byHash;  // (hash, frame), sorted

    // The frame of the pass with hash `hash` nearest to `asked`, or -1. `byHash` sorted.
    std::int64_t nearest(std::uint64_t hash, std::int64_t asked) const {
        std::int64_t best = -1;
        for (auto it =
                 std::lower_bound(byHash.begin(), byHash.end(),
                                  std::make_pair(hash, std::numeric_limits<std::int64_t>::min()));
             it != byHash.end() && it->first == hash; ++it) {
            if (best < 0 || std::llabs(it->second - asked) < std::llabs(best - asked)) {
                best = it->second;
            }
        }
        return best;
    }
};

struct Tally {
    ReaderAuditReport& report;
    void pass() {
        ++report.positions;
        ++report.exact;
    }
    void fail(std::int64_t frame, std::string line) {
        ++report.positions;
        report.notExact.emplace_back(frame, std::move(line));
    }
};

}  // namespace

ReaderAuditReport RunReaderAudit(const ReaderAuditOptions& options, decode::ReaderError& error) {
    ReaderAuditReport report;
    error = {};
    std::unique_ptr<decode::FrameReader> reader =
        decode::FrameReader::open(options.path, options.reader, error);
    if (!reader) {
        return report;
    }
    const auto interrupted = [&] {
        if (options.interrupted && options.interrupted()) {
            report.interrupted = true;
        }
        return report.interrupted;
    };
    Tally tally{report};
    const std::size_t bytes = reader->frameBytes();
    std::vector<std::uint8_t> buffer(bytes);
    const auto hash = [&] { return processing::FrameHashRows(buffer.data(), bytes, bytes, 1); };

    // The pass: every frame in order from the first.
    struct Delivered {
        std::int64_t frame;
        std::uint64_t hash;
    };
    std::vector<Delivered> delivered;
    decode::ReaderError streamError = reader->start(0);
    if (!streamError) {
        decode::FrameInfo info;
        while (reader->next(buffer.data(), &info, streamError)) {
            delivered.push_back({info.frame, hash()});
            if (interrupted()) {
                return report;
            }
        }
    }
    // A pass that found the stream's last frames missing left the reader counting the frames it
    // reaches: the positions past them are no frames of the video.
    const std::int64_t frameCount = reader->frameCount();

    PassFrames pass;
    pass.hashes.assign(static_cast<std::size_t>(std::max<std::int64_t>(frameCount, 0)), 0);
    pass.seen.assign(pass.hashes.size(), false);
    std::int64_t expected = 0;  // the frame the pass should give next
    for (const Delivered& d : delivered) {
        if (d.frame < 0 || d.frame >= frameCount) {
            tally.fail(d.frame, "pass: frame " + std::to_string(d.frame) +
                                    " delivered, beyond the video's " + std::to_string(frameCount) +
                                    " frames");
            continue;
        }
        const auto at = static_cast<std::size_t>(d.frame);
        if (pass.seen[at]) {
            tally.fail(d.frame, "pass: frame " + std::to_string(d.frame) + " delivered again");
            continue;
        }
        pass.seen[at] = true;
        pass.hashes[at] = d.hash;
        pass.byHash.emplace_back(d.hash, d.frame);
        // A frame after a gap is in order itself (the gap's frames are named below); a frame
        // that comes after a later one is not.
        if (d.frame >= expected) {
            tally.pass();
        } else {
            tally.fail(d.frame, "pass: frame " + std::to_string(d.frame) +
                                    " delivered after frame " + std::to_string(expected - 1));
        }
        expected = std::max(expected, d.frame + 1);
    }
    std::sort(pass.byHash.begin(), pass.byHash.end());
    if (streamError) {
        tally.fail(expected,
                   "pass: the video could not be read to its end: " + streamError.message);
    }
    if (delivered.empty() && frameCount <= 0) {
        // Nothing to compare with: an audit that checked nothing is not a clean one.
        tally.fail(0, "pass: no frame delivered");
    }
    for (std::size_t i = 0; i < pass.seen.size(); ++i) {
        if (!pass.seen[i]) {
            tally.fail(static_cast<std::int64_t>(i),
                       "pass: frame " + std::to_string(i) + " never delivered");
        }
    }

    // The jumps and steps, each a read of its own.
    for (const processing::AuditMove& move :
         processing::PlanAuditMoves(frameCount, options.seeks, options.seed)) {
        if (interrupted()) {
            return report;
        }
        const std::string what =
            "jump " + std::to_string(move.jump) +
            (move.command == 0 ? std::string()
                               : std::string(", ") + processing::AuditMoveName(move.command)) +
            ": frame " + std::to_string(move.frame) + " asked, ";
        decode::FrameInfo info;
        const decode::ReaderError failed = reader->read(move.frame, buffer.data(), &info);
        if (failed) {
            tally.fail(move.frame, what + "the read failed: " + failed.message);
            continue;
        }
        const std::uint64_t got = hash();
        const auto at = static_cast<std::size_t>(move.frame);
        if (pass.seen[at] && got == pass.hashes[at] && info.frame == move.frame) {
            tally.pass();
            continue;
        }
        // What came instead, named by the pass's frame of the same picture where there is one.
        const std::int64_t equal = pass.nearest(got, move.frame);
        const std::string gotFrame =
            equal >= 0 ? "got frame " + std::to_string(equal)
                       : std::string("got a picture that is no frame of the pass");
        if (!pass.seen[at]) {
            tally.fail(move.frame, what + "a frame the pass never delivered; " + gotFrame);
        } else if (got == pass.hashes[at]) {
            tally.fail(move.frame,
                       what + "its pixels delivered, numbered " + std::to_string(info.frame));
        } else {
            tally.fail(move.frame, what + gotFrame);
        }
    }
    return report;
}

}  // namespace kadrillo::python
