#pragma once
// A media graph that hands every call to another one: the base of test graphs that change one
// thing about a real graph (hold a thread at a chosen call, alter what reaches the sink) and
// leave the rest as it is.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "decode/media_graph.h"

namespace kadrillo::test {

class ForwardingGraph : public decode::MediaGraph {
  public:
    explicit ForwardingGraph(std::unique_ptr<decode::MediaGraph> inner)
        : inner_(std::move(inner)) {}

    int width() const override { return inner_->width(); }
    int height() const override { return inner_->height(); }
    decode::StreamFacts streamFacts() const override { return inner_->streamFacts(); }
    void setFrameSink(decode::FrameSink* sink) override { inner_->setFrameSink(sink); }
    bool isFrameFormatSupported() const override { return inner_->isFrameFormatSupported(); }
    void setTimeFormat(decode::TimeFormat format) override { inner_->setTimeFormat(format); }
    decode::TimeFormat timeFormat() const override { return inner_->timeFormat(); }
    std::int64_t duration() const override { return inner_->duration(); }
    std::int64_t currentPosition() const override { return inner_->currentPosition(); }
    void setPosition(std::int64_t position) override { inner_->setPosition(position); }
    bool frameSuperseded() const override { return inner_->frameSuperseded(); }
    const decode::DeepPicture* deepPicture() const override { return inner_->deepPicture(); }
    decode::PictureFacts pictureFacts() const override { return inner_->pictureFacts(); }
    const decode::FrameIndex* frameIndex() const override { return inner_->frameIndex(); }
    void run() override { inner_->run(); }
    void pause() override { inner_->pause(); }
    void stop() override { inner_->stop(); }
    void waitForCompletion() override { inner_->waitForCompletion(); }
    std::string streamError() const override { return inner_->streamError(); }

  protected:
    // A subclass whose members the inner graph's streaming thread reaches (a sink of its own)
    // resets this first in its destructor, so that the thread is joined before they go.
    std::unique_ptr<decode::MediaGraph> inner_;
};

}  // namespace kadrillo::test
