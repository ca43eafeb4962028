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
        : owned_(std::move(inner)), inner_(owned_.get()) {}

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
    std::string sourceChange() const override { return inner_->sourceChange(); }

  protected:
    // Every subclass calls this first in its destructor: the inner graph is destroyed, and its
    // streaming thread joined, while this object is still whole. That thread may call this
    // graph (through the document's sink) until it is joined, and must neither meet a subclass's
    // members already gone nor this object's type changing under it as its destructors run.
    void releaseInner() { owned_.reset(); }

  private:
    std::unique_ptr<decode::MediaGraph> owned_;

  protected:
    // The inner graph; stays set while releaseInner() destroys it, for the calls that come
    // until its thread is joined.
    decode::MediaGraph* const inner_;
};

}  // namespace kadrillo::test
