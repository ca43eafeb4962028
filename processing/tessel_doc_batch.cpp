// The batch job's part of the per-frame dispatch: which frames a job writes, the frames of its
// range or its targets that the decoder passes over, and the end of its run. Streaming thread,
// except SetBatchTargets, BatchTargetsLeft and RefusePickedJobWithoutTargets (user-interface
// thread).

#include <algorithm>
#include <limits>

#include "decode/media_graph.h"
#include "outputs/encoder_pool.h"
#include "processing/tessel_doc.h"
#include "settings/extract_settings.h"

namespace kadrillo::processing {

bool CTesselDoc::EndIfSourceChanged() {
    const std::string change = SourceChange();
    if (change.empty()) {
        return false;
    }
    m_pPrompter->showMessage(change, MessageKind::Error);
    exitProcess(4);  // as a file that could not be written ends it
    return true;
}

void CTesselDoc::DispatchBatch(GraphRun& run, BatchCursor* cursor, double sampleTime,
                               const std::uint8_t* buffer, int length) {
    const ExtractSettings& job = *g_pExtractSettings;
    const std::int32_t i = static_cast<std::int32_t>(m_llCurrentFrame.load());
    if (cursor) {
        // Chosen frames: the cursor says which, whether the graph gives only them or every frame.
        const BatchCursor::Arrival a = cursor->arrive(i);
        if (a.missed > 0 && !run.batchKeyFlagsOnly) {
            m_pPrompter->showMessage(MissedTargetsText(a, job.frameList || job.timeList));
        }
        if (a.write && (!run.batchKeyFlagsOnly || run.graph->pictureFacts().key)) {
            QueueBatchFile(run, sampleTime, buffer, length);
        }
        if (run.batchEndsAtTargets && cursor->endsNow()) {
            m_encoders->finish();
            if (EndIfSourceChanged()) {
                return;
            }
            if (!job.picksFrames()) {
                // A step job whose range ends inside the video ends as it always has.
                m_pPrompter->showMessage(
                    "Finished processing frames specified in the Extract txt file. Shutting down!");
            }
            exitProcess(0);
        }
        return;
    }
    if (job.picksFrames()) {
        return;  // its frames are known once the run hands them over (SetBatchTargets)
    }
    if (i < job.firstFrame) {
        return;
    }
    const std::int32_t last = job.lastFrame.value_or(std::numeric_limits<std::int32_t>::max());
    // A step of 0 would divide by zero; it is taken as 1 (every frame).
    const std::int64_t step = job.numSkip == 0 ? 1 : job.numSkip;
    ReportBatchGap(run, i, last, step);
    if (i > last) {
        // The run is finished when every file it queued is written (and verified), of a video
        // that stayed the same file.
        m_encoders->finish();
        if (EndIfSourceChanged()) {
            return;
        }
        m_pPrompter->showMessage(
            "Finished processing frames specified in the Extract txt file. Shutting down!");
        exitProcess(0);
        return;
    }
    if ((static_cast<std::int64_t>(i) - job.firstFrame) % step != 0) {
        return;
    }
    QueueBatchFile(run, sampleTime, buffer, length);
}

void CTesselDoc::ReportBatchGap(GraphRun& run, std::int64_t frame, std::int64_t last,
                                std::int64_t step) {
    const std::int64_t first = g_pExtractSettings->firstFrame;
    if (run.batchNext < 0) {
        run.batchNext = first;
    }
    if (frame < run.batchNext) {
        return;
    }
    // Frames of the range the decoder passed without giving them (damaged beyond decoding).
    const std::int64_t missedLast = std::min(frame - 1, last);
    if (missedLast >= run.batchNext) {
        const std::int64_t missed = (missedLast - run.batchNext) / step + 1;
        const std::int64_t lastMissed = run.batchNext + (missed - 1) * step;
        m_pPrompter->showMessage(
            missed == 1
                ? "frame " + std::to_string(run.batchNext) + " cannot be decoded"
                : "frames " + std::to_string(run.batchNext) + " to " + std::to_string(lastMissed) +
                      " cannot be decoded (" + std::to_string(missed) + " frames of the range)");
    }
    // The first frame on the step after this one.
    run.batchNext = first + ((frame - first) / step + 1) * step;
}

bool CTesselDoc::SetBatchTargets(std::shared_ptr<const std::vector<std::int64_t>> targets,
                                 bool endsAtLast, bool keyFlagsOnly) {
    if (!m_graph || !targets) {
        return false;
    }
    // The graph may not be able to keep to them (false): it then delivers every frame, and the
    // cursor picks the targets among them.
    m_graph->graph->setRunTargets(targets);
    auto cursor = std::make_shared<BatchCursor>(std::move(targets));
    std::lock_guard<std::mutex> lock(m_outputSwitchMutex);
    m_graph->batchCursor = std::move(cursor);
    m_graph->batchEndsAtTargets = endsAtLast;
    m_graph->batchKeyFlagsOnly = keyFlagsOnly;
    return true;
}

bool CTesselDoc::RefusePickedJobWithoutTargets() {
    const ExtractSettings* job = g_pExtractSettings;
    if (!job || !job->isBatch() || !job->picksFrames()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_outputSwitchMutex);
        if (m_graph && m_graph->batchCursor) {
            return false;
        }
    }
    m_pPrompter->showMessage(
        "This job picks its frames (FRAME_LIST, TIME_LIST or KEY_FRAMES), which only a run "
        "without the window writes: kadrillo --batch JOB.txt",
        MessageKind::Error);
    return true;
}

std::vector<std::int64_t> CTesselDoc::BatchTargetsLeft() const {
    return m_graph && m_graph->batchCursor ? m_graph->batchCursor->remaining()
                                           : std::vector<std::int64_t>();
}

}  // namespace kadrillo::processing
