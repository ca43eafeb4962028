// An open's progress reports and its cancel flag (OpenControl): the reports rise to 100 on every
// kind of container, and a raised flag ends the packet scan of a large file within a packet.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "decode/media_graph.h"
#include "tests/support/test_media.h"

namespace kadrillo::test {
namespace {

using decode::OpenFailure;

class OpenProgress : public testing::TestWithParam<Media> {};

// Every kind of index the scan builds from: packets read (TS, PS, MKV), the container's index
// (AVI) and the sample table (MP4).
TEST_P(OpenProgress, RisesFromZeroToAHundredOnceTheGraphIsMade) {
    std::vector<int> reports;
    decode::OpenControl control;
    control.progress = [&](int percent) { reports.push_back(percent); };
    const auto opened = decode::openMediaGraph(mediaPath(GetParam()), control);
    ASSERT_TRUE(opened.graph) << opened.message;
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.front(), 0);
    EXPECT_EQ(reports.back(), 100);
    EXPECT_TRUE(std::adjacent_find(reports.begin(), reports.end(), std::greater_equal<int>()) ==
                reports.end())
        << "not rising";
}

INSTANTIATE_TEST_SUITE_P(Containers, OpenProgress,
                         testing::Values(Media::MpegTs, Media::MpgVob, Media::MkvH264OpenGop,
                                         Media::AviMpeg4, Media::Mp4H264),
                         [](const auto& p) {
                             std::string name = spec(p.param).name;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

TEST(OpenProgressOfALargeFile, ReportsAlongTheScan) {
    std::vector<int> reports;
    decode::OpenControl control;
    control.progress = [&](int percent) { reports.push_back(percent); };
    const auto opened = decode::openMediaGraph(largeTransportStream(), control);
    ASSERT_TRUE(opened.graph) << opened.message;
    // The scan reads the whole file: its reports come by the way, not all at the end.
    EXPECT_GE(reports.size(), 50u);
    EXPECT_EQ(reports.back(), 100);
}

// The flag raised at the scan's first report: the open ends at the next packet, Cancelled, with
// no report after that one.
TEST(OpenCancel, EndsTheScanOfALargeFileWithinAPacket) {
    std::atomic<bool> cancel{false};
    std::vector<int> reports;
    decode::OpenControl control;
    control.cancel = &cancel;
    control.progress = [&](int percent) {
        reports.push_back(percent);
        if (percent > 0) {
            cancel.store(true);
        }
    };
    const std::string path = largeTransportStream();
    const auto opened = decode::openMediaGraph(path, control);
    EXPECT_FALSE(opened.graph);
    EXPECT_EQ(opened.failure, OpenFailure::Cancelled) << opened.message;
    EXPECT_NE(opened.message.find("large-scan.ts"), std::string::npos) << opened.message;
    ASSERT_EQ(reports.size(), 2u) << "reports went on after the flag was raised";
    EXPECT_EQ(reports[0], 0);
    EXPECT_LT(reports[1], 100);
}

TEST(OpenCancel, AFlagRaisedBeforeTheOpenMakesNoGraph) {
    std::atomic<bool> cancel{true};
    decode::OpenControl control;
    control.cancel = &cancel;
    const auto opened = decode::openMediaGraph(mediaPath(Media::MpegTs), control);
    EXPECT_FALSE(opened.graph);
    EXPECT_EQ(opened.failure, OpenFailure::Cancelled);
}

}  // namespace
}  // namespace kadrillo::test
