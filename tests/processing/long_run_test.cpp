// Long runs of the document over the real graph: memory and threads stay flat, the numbering and
// the file count are exact.

#include "real_doc_fixture.h"

namespace kadrillo::processing::test {
namespace {

// Long runs: memory and threads stay flat, the numbering is exact. Compares the resident size
// after a fifth of the run with the size at its end.
class LongRun : public RealDoc, public ::testing::WithParamInterface<int> {};

TEST_P(LongRun, StaysFlat) {
    const int mode = GetParam();
    const int frames = mode == OUTPUT_SEQUENCE ? 20000 : 100000;
    const fs::path video = dir / "long.avi";
    fs::copy_file(
        kadrillo::test::makeWithFfmpeg("long-" + std::to_string(frames) + ".avi",
                                       "-f lavfi -i testsrc2=size=32x24:rate=25 -frames:v " +
                                           std::to_string(frames) + " -c:v mpeg4 -g 250"),
        video);
    job().outFilename = (dir / "f").string();
    open(video.string());
    ASSERT_EQ(doc->FrameCount(), frames);
    const long threadsBefore = procStatus("Threads:");
    // The video's run numbers its sequence from 0.
    const int firstNumber = 0;
    if (mode == OUTPUT_SEQUENCE) {
        doc->Execute(ID_CONVERT_SEQUENCE);
    } else if (mode == OUTPUT_AVI) {
        doc->Execute(ID_CONVERT_AVI);
    }
    long rssEarly = -1;
    doc->Execute(ID_ANALYSIS_START);
    runToPause([&] {
        doc->SignalFrameEvent();  // a display tick
        if (rssEarly < 0 && doc->CurrentFrame() >= frames / 5) {
            rssEarly = procStatus("VmRSS:");
        }
    });
    const long rssLate = procStatus("VmRSS:");
    ASSERT_GT(rssEarly, 0);
    EXPECT_EQ(doc->CurrentFrame(), frames - 1);
    EXPECT_LT(rssLate - rssEarly, 8 * 1024) << "kB grown from a fifth of the run to its end";
    // Every waiter ends: the run's reported its end, and the build's (which may have started its
    // wait only after Start, on a busy machine) ends with the run too.
    EXPECT_TRUE(eventually([&] { return doc->WaiterCount() == 0; })) << doc->WaiterCount();
    // The encoders' threads are a fixed set, started by the first image file.
    const long encoders = mode == OUTPUT_SEQUENCE ? doc->EncoderWorkers() : 0;
    EXPECT_LE(procStatus("Threads:"), threadsBefore + 1 + encoders) << "threads accumulate";
    std::printf("[ figures  ] mode %d, %d frames: VmRSS %ld kB at a fifth, %ld kB at the end\n",
                mode, frames, rssEarly, rssLate);
    if (mode == OUTPUT_SEQUENCE) {
        doc->WaitForWrites();
        std::size_t files = 0;
        for (const auto& e : fs::directory_iterator(dir)) {
            files += e.path().extension() == ".bmp";
        }
        EXPECT_EQ(files, static_cast<std::size_t>(frames));
        char last[32];
        std::snprintf(last, sizeof last, "f_%06d.bmp", firstNumber + frames - 1);
        EXPECT_TRUE(fs::exists(dir / last));
    }
    if (mode == OUTPUT_AVI) {
        doc.reset();
        EXPECT_EQ(probeFrameCount(video.string() + ".avi"), frames);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, LongRun,
                         ::testing::Values(OUTPUT_NONE, OUTPUT_SEQUENCE, OUTPUT_AVI),
                         [](const auto& p) {
                             return std::string(p.param == OUTPUT_NONE       ? "none"
                                                : p.param == OUTPUT_SEQUENCE ? "sequence"
                                                                             : "avi");
                         });

}  // namespace
}  // namespace kadrillo::processing::test
