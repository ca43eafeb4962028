/*
 * Keeps track of which background open still counts while older ones wind down. begin() calls off
 * its predecessor and starts a thread that stores the opener's result, then posts the open's id.
 * finish(), given that id, joins the thread and either hands the result over or passes the graph
 * to the reaper, depending on inFlight_ and the cancel flag.
 */
#include "processing/background_open.h"

#include <algorithm>
#include <utility>

namespace kadrillo::processing {

BackgroundOpens::BackgroundOpens(DocumentView* view, Reaper reap)
    : view_(view), reap_(std::move(reap)) {}

BackgroundOpens::~BackgroundOpens() {
    // All the flags are raised before the first join, so the threads wind down side by side, not
    // one after another.
    for (auto& open : opens_) {
        open->cancel.store(true);
    }
    for (auto& open : opens_) {
        open->thread.join();
    }
}

std::uint64_t BackgroundOpens::begin(const std::string& path, const GraphOpener& opener) {
    cancel();  // the newer open takes its place
    auto open = std::make_unique<PendingOpen>();
    open->id = nextId_++;
    open->path = path;
    PendingOpen* pending = open.get();  // erased only once its thread is joined
    pending->thread = std::thread([pending, view = view_, opener]() {
        decode::OpenControl control;
        control.cancel = &pending->cancel;
        control.progress = [view, id = pending->id](int percent) {
            view->postOpenProgress(id, percent);
        };
        // The result is stored before the end is posted, and finish() joins before reading it, so
        // no lock is needed.
        pending->result = opener(pending->path, control);
        view->postOpenFinished(pending->id);
    });
    inFlight_ = open->id;
    opens_.push_back(std::move(open));
    return inFlight_;
}

// inFlight_ keeps its id here, so that finish() reports Cancelled; begin() then overwrites it,
// which turns the older open's end into Replaced.
void BackgroundOpens::cancel() {
    for (auto& open : opens_) {
        if (open->id == inFlight_) {
            open->cancel.store(true);
        }
    }
}

BackgroundOpens::Ended BackgroundOpens::finish(std::uint64_t id) {
    Ended ended;
    const auto it = std::find_if(opens_.begin(), opens_.end(),
                                 [id](const auto& open) { return open->id == id; });
    if (it == opens_.end()) {
        return ended;
    }
    std::unique_ptr<PendingOpen> open = std::move(*it);
    opens_.erase(it);
    open->thread.join();
    if (id != inFlight_) {
        reap_(std::move(open->result.graph));
        return ended;
    }
    inFlight_ = 0;
    // Called off, even if the open was done before it saw the flag: the user asked for the
    // video as it was.
    if (open->cancel.load() || open->result.failure == decode::OpenFailure::Cancelled) {
        reap_(std::move(open->result.graph));
        ended.outcome = OpenOutcome::Cancelled;
        return ended;
    }
    ended.outcome = OpenOutcome::Opened;
    ended.path = std::move(open->path);
    ended.result = std::move(open->result);
    return ended;
}

}  // namespace kadrillo::processing
