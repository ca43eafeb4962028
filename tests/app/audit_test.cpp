// `kadrillo --audit VIDEO`: its plan of jumps and steps, its frame hash, the program on test media
// of several kinds, its refusals, and a graph made to deliver a wrong frame, which it must catch.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include "app/audit_run.h"
#include "app/batch_run.h"
#include "decode/graph_options.h"
#include "processing/command_rules.h"
#include "tests/support/forwarding_graph.h"
#include "tests/support/run_program.h"
#include "tests/support/test_media.h"

namespace kadrillo::app {
namespace {

namespace fs = std::filesystem;
using test::Media;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The counts of the final line "VIDEO: E of P positions exact", or {-1, -1} when the last line
// is not that line for `video`.
std::pair<long, long> FinalCounts(const std::string& out, const std::string& video) {
    const auto lines = Lines(out);
    std::smatch m;
    const std::regex final(R"(^(.*): (\d+) of (\d+) positions exact$)");
    if (lines.empty() || !std::regex_match(lines.back(), m, final) || m[1] != video) {
        return {-1, -1};
    }
    return {std::stol(m[2]), std::stol(m[3])};
}

// --- the plan --------------------------------------------------------------------------------

TEST(AuditPlan, JumpsThenStepsAsTheWindowCountsThem) {
    for (const std::int64_t frames : {1, 2, 48, 100000}) {
        SCOPED_TRACE(frames);
        const auto moves = PlanAuditMoves(frames, 50, 7);
        ASSERT_FALSE(moves.empty());
        int jumps = 0;
        std::int64_t before = -1;
        for (const AuditMove& m : moves) {
            ASSERT_GE(m.frame, 0);
            ASSERT_LT(m.frame, frames);
            if (m.command == 0) {
                EXPECT_EQ(m.jump, ++jumps);
            } else {
                // A step counts from the frame asked for last, and goes somewhere.
                EXPECT_EQ(m.jump, jumps);
                EXPECT_EQ(processing::StepTarget(m.command, before, frames), m.frame);
            }
            before = m.frame;
        }
        EXPECT_EQ(jumps, 50);
    }
    EXPECT_TRUE(PlanAuditMoves(0, 50, 7).empty());
}

TEST(AuditPlan, TheSeedRepeatsTheMovesAndAnotherSeedChangesThem) {
    const auto frames = [](const std::vector<AuditMove>& moves) {
        std::vector<std::int64_t> f;
        for (const auto& m : moves) {
            f.push_back(m.frame);
        }
        return f;
    };
    EXPECT_EQ(frames(PlanAuditMoves(1000, 100, 42)), frames(PlanAuditMoves(1000, 100, 42)));
    EXPECT_NE(frames(PlanAuditMoves(1000, 100, 42)), frames(PlanAuditMoves(1000, 100, 43)));
    // Steps both ways and ten-frame steps come up.
    std::map<int, int> commands;
    for (const auto& m : PlanAuditMoves(1000, 100, 42)) {
        ++commands[m.command];
    }
    for (int command : {processing::ID_FRAME_PREV, processing::ID_FRAME_NEXT,
                        processing::ID_FRAME_PREV_10, processing::ID_FRAME_NEXT_10}) {
        EXPECT_GT(commands[command], 0) << command;
    }
}

// --- the hash --------------------------------------------------------------------------------

TEST(AuditHash, EveryPixelByteCountsAndTheRowPaddingDoesNot) {
    // 5 pixels a row: 15 bytes, padded to 16.
    const int width = 5, height = 3, stride = 16;
    std::vector<std::uint8_t> frame(stride * height);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<std::uint8_t>(i * 7);
    }
    const std::uint64_t h = FrameHash(frame.data(), width, height);
    auto padded = frame;
    padded[15] ^= 0xff;
    padded[stride * 2 + 15] ^= 0xff;
    EXPECT_EQ(FrameHash(padded.data(), width, height), h);
    for (const int byte : {0, 7, 14, stride, stride * 2 + 8, stride * 2 + 14}) {
        auto changed = frame;
        changed[static_cast<std::size_t>(byte)] ^= 1;
        EXPECT_NE(FrameHash(changed.data(), width, height), h) << "byte " << byte;
    }
}

// --- the program -----------------------------------------------------------------------------

test::ProgramResult RunAudit(const std::string& video, const std::string& more) {
    return test::runProgram(std::string(KADRILLO_EXE) + " --audit " + test::shellQuote(video) +
                            " " + more);
}

// Every kind a user brings: constant rate with B-frames, MPEG-2 in program and transport streams,
// AVI, a variable rate and a phone's rotated file.
TEST(AuditProgram, EveryPositionIsExactOnEachKindOfMedia) {
    const int seeks = 40;
    for (const Media media :
         {Media::Mp4H264, Media::MpegPs, Media::MpgVob, Media::MpegTs, Media::AviMpeg4,
          Media::MkvH264OpenGop, Media::VariableRate, Media::Rotate90}) {
        SCOPED_TRACE(test::spec(media).name);
        if (!test::canMake(media)) {
            std::cout << "this ffmpeg cannot make " << test::spec(media).name << '\n';
            continue;
        }
        const std::string video = test::mediaPath(media);
        const auto r = RunAudit(video, "--quiet --seeks " + std::to_string(seeks) + " --seed 11");
        EXPECT_EQ(r.exitCode, kExitOk) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        const auto lines = Lines(r.out);
        ASSERT_EQ(lines.size(), 2u) << r.out;
        EXPECT_EQ(lines[0], video + ": seed 11 (--seed 11 repeats these jumps)");
        const auto [exact, positions] = FinalCounts(r.out, video);
        EXPECT_EQ(exact, positions) << r.out;
        // The pass's frames, then each jump and at least one step after it.
        EXPECT_GE(positions, test::spec(media).frames + 2 * seeks) << r.out;
    }
}

// Files that begin where decoding cannot (cut mid-GOP, an open GOP first, a first key frame
// lost), files that end before their index does (cut inside a packet) and files whose empty
// chunks or samples repeat the picture before them: every position is exact, also in the first GOP,
// which jumps reach by a decode from the start, in the last, and on every repeated picture.
TEST(AuditProgram, EveryPositionIsExactOnFilesThatStartOrEndWhereDecodingCannot) {
    const struct {
        const char* name;
        std::function<std::string()> make;
        bool asShown = false;      // one frame a slot (test::referenceDecodeAsShown)
        const char* encoder = "";  // needed, or ""
    } rows[] = {
        {"cut mid-GOP", test::transportStreamCutMidGop},
        {"an open GOP first", test::transportStreamStartingWithOpenGop},
        {"first key frame blank", test::aviFirstKeyFrameBlank},
        {"mp4 cut at 60 %", test::faststartMp4CutAt60},
        {"last packet cut short", test::mxfLastPacketCutShort},
        {"mjpeg with empty chunks", test::aviMjpegWithEmptyChunks, true},
        {"mpeg-4 with empty chunks", test::aviMpeg4WithEmptyChunks, true},
        {"h.264 with empty chunks", test::aviH264WithEmptyChunks, true},
        {"mpeg-4 with b-frames and empty chunks", test::aviMpeg4BFramesWithEmptyChunks, true},
        {"h.264 with b-frames and empty chunks", test::aviH264BFramesWithEmptyChunks, true},
        {"xvid with empty chunks", test::aviXvidPackedWithEmptyChunks, true, "libxvid"},
        {"mov with empty samples", test::movWithEmptySamples, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (*row.encoder && !test::hasEncoder(row.encoder)) {
            continue;  // this ffmpeg cannot make the file
        }
        const std::string video = row.make();
        const auto r = RunAudit(video, "--quiet --seeks 60 --seed 5");
        EXPECT_EQ(r.exitCode, kExitOk) << r.out << r.err;
        const auto [exact, positions] = FinalCounts(r.out, video);
        EXPECT_EQ(exact, positions) << r.out;
        // The pass delivers every frame ffmpeg decodes, and each jump adds at least two.
        const long frames = static_cast<long>(
            (row.asShown ? test::referenceDecodeAsShown(video) : test::referenceDecode(video))
                .frames.size());
        EXPECT_GE(positions, frames + 2 * 60) << r.out;
        EXPECT_EQ(Lines(r.out).size(), 2u) << r.out;
    }
}

// A real file's fault: frame 49 cannot be decoded, so the pass leaves a gap there, and a seek to
// it gets the frame after it. Each is a line of its own; no other frame is touched.
TEST(AuditProgram, AFrameTheDecoderCannotGiveIsNamedWhereverItIsAsked) {
    const std::string video = test::h264WithFrame49Blank();
    const auto r = RunAudit(video, "--quiet --seeks 100 --seed 1");
    EXPECT_EQ(r.exitCode, kExitNotExact) << r.out << r.err;
    auto lines = Lines(r.out);
    ASSERT_GE(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[1], "pass: frame 49 never delivered");
    const std::regex askedFor49(
        R"(jump \d+(, [a-z ]+)?: frame 49 asked, a frame the pass never delivered; got frame 50)");
    for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], askedFor49)) << lines[i];
    }
    const auto [exact, positions] = FinalCounts(r.out, video);
    EXPECT_EQ(positions - exact, static_cast<long>(lines.size()) - 2) << r.out;
}

// A file whose last picture the decoder gives up, in AVI where frames are named by the packet fed:
// the slider's last position has no frame. The pass finds it out at the end and the count falls to
// the frames it reaches, so no jump is sent past them to wait for a frame that never comes: every
// position is exact and none is left unanswered.
TEST(AuditProgram, ALastPictureTheDecoderGivesUpIsNotWaitedFor) {
    if (!test::hasEncoder("libx264")) {
        GTEST_SKIP() << "this ffmpeg cannot encode libx264";
    }
    const std::string video =
        test::withLastPacketBlank(Media::H264Avi, "last_packet_blank_h264_bframes.avi");
    const long frames = static_cast<long>(test::referenceDecode(video).frames.size());
    const auto r = RunAudit(video, "--quiet --seeks 60 --seed 3");
    EXPECT_EQ(r.exitCode, kExitOk) << r.out << r.err;
    EXPECT_EQ(r.out.find("nothing delivered"), std::string::npos) << r.out;
    EXPECT_EQ(Lines(r.out).size(), 2u) << r.out;
    const auto [exact, positions] = FinalCounts(r.out, video);
    EXPECT_EQ(exact, positions) << r.out;
    EXPECT_GE(positions, frames + 2 * 60) << r.out;
}

TEST(AuditProgram, ProgressGoesToStandardErrorAndAPickedSeedIsPrinted) {
    const std::string video = test::mediaPath(Media::AviMpeg4);
    const auto r = RunAudit(video, "--seeks 3");
    EXPECT_EQ(r.exitCode, kExitOk) << r.out << r.err;
    // Not a terminal: a line for each phase, as a batch run shows it.
    EXPECT_NE(r.err.find("] frame "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("] jump 1 of 1..3"), std::string::npos) << r.err;
    std::smatch m;
    const auto lines = Lines(r.out);
    ASSERT_FALSE(lines.empty());
    ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"(.*: seed (\d+) \(--seed (\d+) .*)")))
        << lines[0];
    EXPECT_EQ(m[1], m[2]);
    // The seed printed repeats the run.
    EXPECT_EQ(RunAudit(video, "--quiet --seeks 3 --seed " + m[1].str()).out, r.out);
}

TEST(AuditProgram, AVideoThatCannotBeOpenedExitsThreeWithOneLineNamingIt) {
    const fs::path dir =
        fs::temp_directory_path() / ("kadrillo_audit_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    struct Row {
        const char* name;
        std::string video;
    };
    const Row rows[] = {
        {"missing", (dir / "no such clip.mp4").string()},
        {"a folder", dir.string()},
        {"empty", test::mediaPath(Media::Empty)},
        {"audio only", test::mediaPath(Media::AudioOnly)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto r = RunAudit(row.video, "");
        EXPECT_EQ(r.exitCode, kExitVideoUnusable) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        const auto lines = Lines(r.err);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_NE(lines[0].find(row.video), std::string::npos) << lines[0];
    }
    fs::remove_all(dir);
}

// The audit's cost is one pass and its seeks: with no seeks, the decoder gives each frame once
// (and the first frame once more, decoded by the open to cue the graph).
TEST(AuditCost, APassAloneDecodesEachFrameOnce) {
    for (const Media media : {Media::Mp4H264, Media::MpegTs}) {
        SCOPED_TRACE(test::spec(media).name);
        auto counters = std::make_shared<decode::GraphCounters>();
        AuditOptions options;
        options.video = test::mediaPath(media);
        options.seeks = 0;
        options.quiet = true;
        options.opener = [&counters](const std::string& path) {
            decode::GraphOptions graphOptions;
            graphOptions.counters = counters;
            return decode::openMediaGraph(path, graphOptions);
        };
        std::ostringstream out, err;
        EXPECT_EQ(runAudit(options, out, err), kExitOk) << out.str() << err.str();
        const long frames = test::spec(media).frames;
        EXPECT_EQ(FinalCounts(out.str(), options.video), std::make_pair(frames, frames));
        EXPECT_GE(counters->decoded.load(), frames);
        EXPECT_LE(counters->decoded.load(), frames + 1);
    }
}

// --- a wrong frame -----------------------------------------------------------------------------

// The faults a graph can be made to have; each is put in once.
enum class Fault {
    NeighbourPixels,  // the first frame delivered a second time (the audit's first jump) carries
                      // the pixels of the frame before it (after it, for frame 0): a cache that
                      // kept the wrong neighbour
    WrongNumber,      // that frame carries its own pixels under the number after it (before it,
                      // for the last frame): a seek that numbers its frames off by one
    DroppedInPass,    // frame 10 is never delivered by the pass
};

// What FaultyGraph did, written on its streaming thread and read by the test afterwards.
struct FaultReport {
    std::atomic<std::int64_t> asked{-1};  // the frame whose delivery was made wrong
    std::atomic<std::int64_t> other{-1};  // the frame whose pixels or number it carried instead
};

// The real graph, with one fault put in.
class FaultyGraph : public kadrillo::test::ForwardingGraph, private decode::FrameSink {
  public:
    // `report` must outlive the graph.
    FaultyGraph(std::unique_ptr<decode::MediaGraph> inner, Fault fault, FaultReport& report)
        : ForwardingGraph(std::move(inner)), fault_(fault), report_(report) {}
    ~FaultyGraph() override { releaseInner(); }  // its thread is joined before ours go

    void setFrameSink(decode::FrameSink* sink) override {
        sink_ = sink;
        inner_->setFrameSink(this);
    }

  private:
    // Streaming thread.
    void onFrame(double sampleTime, std::int64_t frameNumber, const std::uint8_t* buffer,
                 int length) override {
        const bool first = seen_.try_emplace(frameNumber, buffer, buffer + length).second;
        const bool done = report_.asked.load() >= 0;
        if (fault_ == Fault::DroppedInPass && first && frameNumber == 10 && !done) {
            report_.asked.store(frameNumber);
            return;
        }
        if (fault_ != Fault::DroppedInPass && !first && !done) {
            const std::int64_t last = inner_->duration() - 1;  // in frames, the audit's format
            const std::int64_t before = frameNumber > 0 ? frameNumber - 1 : frameNumber + 1;
            const std::int64_t after = frameNumber < last ? frameNumber + 1 : frameNumber - 1;
            report_.asked.store(frameNumber);
            if (fault_ == Fault::NeighbourPixels) {
                report_.other.store(before);
                const std::vector<std::uint8_t>& pixels = seen_.at(before);
                sink_->onFrame(sampleTime, frameNumber, pixels.data(),
                               static_cast<int>(pixels.size()));
            } else {
                report_.other.store(after);
                sink_->onFrame(sampleTime, after, buffer, length);
            }
            return;
        }
        sink_->onFrame(sampleTime, frameNumber, buffer, length);
    }

    const Fault fault_;
    FaultReport& report_;
    decode::FrameSink* sink_ = nullptr;  // set before the first run
    // Streaming thread only: the pixels of each frame number as first delivered.
    std::map<std::int64_t, std::vector<std::uint8_t>> seen_;
};

// Each fault is caught through the audit's own comparison: one line names it, the count falls
// short by one, and the audit exits 1.
TEST(AuditFaults, EachIsNamedAndTheAuditExitsOne) {
    struct Row {
        const char* name;
        Fault fault;
        int seeks;
        // The line expected from the frame asked and the other frame of the fault.
        std::function<std::string(std::int64_t asked, std::int64_t other)> line;
    } rows[] = {
        {"neighbour's pixels", Fault::NeighbourPixels, 20,
         [](std::int64_t asked, std::int64_t other) {
             return "jump 1: frame " + std::to_string(asked) + " asked, got frame " +
                    std::to_string(other);
         }},
        {"wrong number", Fault::WrongNumber, 20,
         [](std::int64_t asked, std::int64_t other) {
             return "jump 1: frame " + std::to_string(asked) +
                    " asked, its pixels delivered, numbered " + std::to_string(other);
         }},
        {"dropped in the pass", Fault::DroppedInPass, 0,
         [](std::int64_t asked, std::int64_t) {
             return "pass: frame " + std::to_string(asked) + " never delivered";
         }},
    };
    const std::string video = test::mediaPath(Media::Mp4H264);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FaultReport report;
        AuditOptions options;
        options.video = video;
        options.seeks = row.seeks;
        options.seed = 3;
        options.quiet = true;
        options.opener = [&](const std::string& path) {
            decode::OpenResult opened = decode::openMediaGraph(path);
            if (opened.graph) {
                opened.graph =
                    std::make_unique<FaultyGraph>(std::move(opened.graph), row.fault, report);
            }
            return opened;
        };
        std::ostringstream out, err;
        const int code = runAudit(options, out, err);
        ASSERT_GE(report.asked.load(), 0) << "the fault was never put in\n" << out.str();
        EXPECT_EQ(code, kExitNotExact) << out.str() << err.str();
        const auto lines = Lines(out.str());
        ASSERT_EQ(lines.size(), 3u) << out.str();
        EXPECT_EQ(lines[1], row.line(report.asked.load(), report.other.load()));
        const auto [exact, positions] = FinalCounts(out.str(), video);
        EXPECT_EQ(exact, positions - 1) << out.str();
        EXPECT_GE(positions, test::spec(Media::Mp4H264).frames + 2 * row.seeks);
    }
}

}  // namespace
}  // namespace kadrillo::app
