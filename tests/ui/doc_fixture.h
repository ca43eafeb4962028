#pragma once
// A real document over the scripted fake graph, for tests of the window's parts. The fake graph
// delivers frames only when a test calls deliver(); tests do that on a thread of their own,
// which plays the streaming thread.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decode/fake_media_graph.h"
#include "processing/tessel_doc.h"

namespace kadrillo::test {

// Records every message instead of showing it.
class RecordingPrompter : public processing::Prompter {
  public:
    void showMessage(const std::string& text, processing::MessageKind kind) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(text);
        m_kinds.push_back(kind);
    }
    std::vector<std::string> messages() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    std::vector<processing::MessageKind> kinds() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_kinds;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_messages;
    std::vector<processing::MessageKind> m_kinds;
};

// Opens fake graphs: `frames` frames of 40 ms, `width` x `height`. Remembers the last graph it
// made (owned by the document); a path containing "broken" fails to open.
struct FakeOpener {
    int width = 64;
    int height = 48;
    std::int64_t frames = 1000;
    // Of every graph opened from now on (read at each open).
    std::shared_ptr<decode::StreamFacts> facts = std::make_shared<decode::StreamFacts>();
    std::shared_ptr<decode::FakeMediaGraph*> last = std::make_shared<decode::FakeMediaGraph*>();

    processing::GraphOpener opener() {
        return [w = width, h = height, n = frames, f = facts, last = last](
                   const std::string& path, const decode::OpenControl&) {
            decode::OpenResult result;
            if (path.find("broken") != std::string::npos) {
                result.failure = decode::OpenFailure::NoSource;
                result.message = path + ": Invalid data found when processing input";
                return result;
            }
            auto graph = std::make_unique<decode::FakeMediaGraph>(w, h);
            graph->setDuration(decode::TimeFormat::Frame, n);
            graph->setDuration(decode::TimeFormat::MediaTime, n * 400000);
            graph->setStreamFacts(*f);
            *last = graph.get();
            result.graph = std::move(graph);
            return result;
        };
    }
    decode::FakeMediaGraph& graph() const { return **last; }
};

// Sample time of frame `k` of a FakeOpener graph.
inline double SampleTimeOf(int k) {
    return k * 0.04;
}

// Delivers the frames on a thread of their own, as the streaming thread would, and waits.
inline void DeliverOnStreamingThread(decode::FakeMediaGraph& graph, std::vector<int> frames) {
    std::thread t([&graph, frames]() {
        for (int k : frames) {
            graph.deliver(SampleTimeOf(k));
        }
    });
    t.join();
}

}  // namespace kadrillo::test
