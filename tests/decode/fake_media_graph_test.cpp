// The scripted fake: documents' tests rely on its buffer shape and on waitForCompletion waking.

#include <gtest/gtest.h>

#include <future>

#include "decode/fake_media_graph.h"

namespace kadrillo::decode {
namespace {

struct LastFrame : FrameSink {
    void onFrame(double t, std::int64_t n, const std::uint8_t* buffer, int length) override {
        time = t;
        number = n;
        bytes.assign(buffer, buffer + length);
    }
    double time = -1;
    std::int64_t number = -2;
    std::vector<std::uint8_t> bytes;
};

TEST(FakeMediaGraph, DeliversPaddedFilledBufferAndWakesWaiterOnFinish) {
    FakeMediaGraph graph(5, 3);  // 15 bytes a row, padded to 16
    LastFrame sink;
    graph.setFrameSink(&sink);
    graph.deliver(0.25);
    ASSERT_EQ(sink.bytes.size(), 48u);
    EXPECT_EQ(sink.time, 0.25);
    EXPECT_EQ(sink.bytes[16 + 12], FakeMediaGraph::kFillBlue);  // row 1, pixel 4
    EXPECT_EQ(sink.bytes[16 + 14], FakeMediaGraph::kFillRed);
    EXPECT_EQ(sink.bytes[16 + 15], 0);    // padding
    EXPECT_EQ(sink.number, kUnnumbered);  // no durations scripted

    // Numbered as a constant-rate stream of the scripted durations, or as the test says.
    graph.setDuration(TimeFormat::Frame, 250);
    graph.setDuration(TimeFormat::MediaTime, 100'000'000);
    graph.deliver(0.04);
    EXPECT_EQ(sink.number, 1);
    graph.deliver(0.04, 7);
    EXPECT_EQ(sink.number, 7);
    graph.setFrameFormatSupported(false);
    graph.deliver(0.04);
    EXPECT_EQ(sink.number, kUnnumbered);

    graph.run();
    auto waiter = std::async(std::launch::async, [&] { graph.waitForCompletion(); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    graph.finish();
    EXPECT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    graph.setPosition(7);
    using Call = FakeMediaGraph::Call;
    EXPECT_EQ(graph.calls(), (std::vector<Call>{{Call::Run, 0}, {Call::SetPosition, 7}}));
    EXPECT_EQ(graph.currentPosition(), 7);
}

}  // namespace
}  // namespace kadrillo::decode
