#include "processing/tessel_doc.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <utility>

#include "decode/frame_index.h"
#include "outputs/encoder_pool.h"
#include "outputs/image_sequence.h"
#include "outputs/snapshot.h"
#include "settings/extract_settings.h"

namespace kadrillo::processing {

namespace {

constexpr float kDefaultFrameRate = 29.97f;

// What the encoders' written handler is told a file is (ImageFile::kind).
constexpr int kBatchFile = 1;
constexpr int kSequenceFile = 2;

std::uint32_t TickCount() {
    using namespace std::chrono;
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::string FormatInt(const char* format, std::int64_t value) {
    char text[64];
    std::snprintf(text, sizeof text, format, static_cast<std::int32_t>(value));
    return text;
}

}  // namespace

decode::DeepPixels DeepPixelsFor(const ExtractSettings* job) {
    if (!job || !job->isBatch() || job->outDepth == 8 || !HoldsDeepPixels(job->outFormat)) {
        return decode::DeepPixels::Never;
    }
    return job->outDepth == 16 ? decode::DeepPixels::Always : decode::DeepPixels::WhenDeep;
}

bool PumpDue(std::uint32_t now, std::uint32_t last, bool never) {
    return never || static_cast<std::uint32_t>(now - last) >= CTesselDoc::kPumpInterval;
}

void CGrabberCallback::onFrame(double sampleTime, std::int64_t frameNumber,
                               const std::uint8_t* buffer, int length) {
    m_pDoc->OnFrameBuffer(*m_pRun, sampleTime, frameNumber, buffer, length);
}

GraphRun::~GraphRun() {
    // First: its streaming thread ends before the callback goes. The graph is deleted while
    // `graph` still points to it (reset() would clear the pointer before the deletion joins the
    // thread), as the frame in the sink may still reach its graph through this run meanwhile.
    graph.get_deleter()(graph.get());
    static_cast<void>(graph.release());
}

CTesselDoc::CTesselDoc(DocumentView* view, Prompter* prompter, GraphOpener opener,
                       outputs::CompressorChooser* chooser)
    : m_pView(view),
      m_pPrompter(prompter),
      m_opener(std::move(opener)),
      m_pChooser(chooser),
      m_display(view),
      m_avi(prompter, chooser),
      m_opens(view, [this](std::unique_ptr<decode::MediaGraph> graph) { Reap(std::move(graph)); }) {
    exitProcess = [](int code) {
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(code);
    };
    MakeEncoders(0);
}

CTesselDoc::~CTesselDoc() {
    ReleaseGraph();
    JoinFinishedWaiters(true);
    std::vector<std::thread> reapers;
    {
        std::lock_guard<std::mutex> lock(m_threadsMutex);
        reapers.swap(m_reapers);
    }
    for (auto& t : reapers) {
        t.join();
    }
    // No streaming thread is left: what is queued is written before the document goes.
    m_encoders.reset();
}

void CTesselDoc::MakeEncoders(unsigned workers,
                              std::function<void(const outputs::ImageFile&)> beforeEncode,
                              std::size_t memoryBytes) {
    outputs::EncoderPoolOptions options;
    options.workers = workers;
    options.memoryBytes = memoryBytes;
    options.beforeEncode = std::move(beforeEncode);
    m_encoders.reset();
    m_encoders = std::make_unique<outputs::EncoderPool>(options);
    m_encoders->setFailedHandler(
        [this](const outputs::WriteResult& r) { ReportWriteFailure(r.message); });
    m_encoders->setWrittenHandler([this](const outputs::ImageFile& f) {
        if (f.kind == kSequenceFile) {
            std::lock_guard<std::mutex> lock(m_sequenceCountMutex);
            if (f.series == m_sequenceSeries.load()) {
                m_sequenceFramesWritten.fetch_add(1);
            }
            return;
        }
        // Counted once per index: a frame given again (a run paused and started again in the
        // window goes back to its first frame) passes through the job's rules again.
        if (f.frameIndex > m_highestBatchFrame) {
            m_highestBatchFrame = f.frameIndex;
            m_lastBatchFrame.store(f.frameIndex);
            m_batchFramesWritten.fetch_add(1);
            if (onBatchFileWritten) {
                onBatchFileWritten(f);
            }
        }
    });
}

void CTesselDoc::SetEncoderWorkers(unsigned workers,
                                   std::function<void(const outputs::ImageFile&)> beforeEncode) {
    MakeEncoders(workers, std::move(beforeEncode));
}

void CTesselDoc::SetEncoders(unsigned workers, std::size_t memoryBytes) {
    MakeEncoders(workers, {}, memoryBytes);
}

unsigned CTesselDoc::EncoderWorkers() const {
    return m_encoders->workers();
}

void CTesselDoc::WaitForWrites() {
    m_encoders->finish();
}

void CTesselDoc::AbandonWrites() {
    m_encoders->abandon();
}

void CTesselDoc::SetPathName(const std::string& path) {
    m_strPathName = path;
    m_strTitle = std::filesystem::path(path).filename().string();
}

// --- graph build -------------------------------------------------------------------------------

void CTesselDoc::ReleaseGraph() {
    if (!m_graph) {
        return;
    }
    {
        // From here on the retired run's dispatch decides to write nothing (see OnFrameBuffer).
        std::lock_guard<std::mutex> lock(m_outputSwitchMutex);
        m_currentGraphId.store(0);
    }
    // An AVI file of this video is finished with it; a conversion that is on goes on with the
    // next video, in a file of its own.
    m_avi.accept(0);
    m_avi.end(false);
    if (m_nOutputMode.load() == OUTPUT_AVI) {
        m_avi.begin();
    }
    m_pacer.stop();  // a frame held for its time goes on, so that the thread can end
    std::shared_ptr<GraphRun> old = std::move(m_graph);
    m_graph.reset();
    // Stopping does not wait; the release (which joins the streaming thread, possibly held in a
    // message box that this thread must show) happens on a thread of its own.
    old->graph->stop();
    std::lock_guard<std::mutex> lock(m_threadsMutex);
    m_reapers.emplace_back([run = std::move(old)]() mutable { run.reset(); });
}

void CTesselDoc::Reap(std::unique_ptr<decode::MediaGraph> graph) {
    if (!graph) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_threadsMutex);
    m_reapers.emplace_back([g = std::move(graph)]() mutable { g.reset(); });
}

void CTesselDoc::BuildGraph(bool toRun) {
    m_nState.store(STATE_BUILDING);
    ReleaseGraph();
    decode::OpenControl control;
    control.deepPixels = DeepPixelsFor(g_pExtractSettings);
    InstallGraph(m_opener(m_strPathName, control), toRun);
}

void CTesselDoc::InstallGraph(decode::OpenResult opened, bool toRun) {
    if (!opened.graph) {
        const char* text = opened.failure == decode::OpenFailure::NoVideo
                               ? "No video stream found!"
                               : "Unsupported media type!";
        std::string message = text;
        if (!opened.message.empty()) {
            message += "\n\n" + opened.message;
        }
        m_pPrompter->showMessage(message, MessageKind::Error);
        return;
    }

    auto run = std::make_shared<GraphRun>();
    run->openCue.store(!toRun);
    run->id = m_nextGraphId++;
    run->pathName = m_strPathName;
    run->title = m_strTitle;
    run->callback = std::make_unique<CGrabberCallback>(this, run.get());
    run->graph = std::move(opened.graph);
    decode::MediaGraph& graph = *run->graph;
    graph.setFrameSink(run->callback.get());

    m_llCurrentFrame.store(0);
    run->facts = graph.streamFacts();
    m_streamFacts = run->facts;  // before the view asks for it with the image format
    run->bmi = outputs::MakeBitmapInfoHeader(graph.width(), graph.height());
    run->bmf = outputs::BITMAPFILEHEADER{};
    run->bmf.bfSize = run->bmi.biSizeImage + outputs::kBitmapHeadersSize;
    m_bmiHeader = run->bmi;
    m_bmfHeader = run->bmf;
    m_pView->setImageFormat(m_bmiHeader);

    // Stream measures.
    graph.setTimeFormat(decode::TimeFormat::MediaTime);
    run->duration = graph.duration();
    if (graph.isFrameFormatSupported()) {
        graph.setTimeFormat(decode::TimeFormat::Frame);
        run->frameCount = graph.duration();
        if (run->duration > 0) {
            run->frameRate = static_cast<double>(run->frameCount) * 10000000.0 /
                             static_cast<double>(run->duration);
        } else {
            // No duration to divide by: the job's (or the default) rate keeps the sign right.
            float rate = g_pExtractSettings ? g_pExtractSettings->frameRate : kDefaultFrameRate;
            run->frameRate = rate > 0 && std::isfinite(rate) ? rate : kDefaultFrameRate;
        }
    } else {
        if (!g_pExtractSettings) {
            m_pPrompter->showMessage("Stream does not support 'per frame time'");
        }
        graph.setTimeFormat(decode::TimeFormat::MediaTime);
        float rate = g_pExtractSettings ? g_pExtractSettings->frameRate : kDefaultFrameRate;
        if (!(rate > 0) || !std::isfinite(rate)) {
            rate = kDefaultFrameRate;  // a count from a rate of zero or less means nothing
        }
        run->frameRate = -static_cast<double>(rate);
        run->frameCount = static_cast<std::int64_t>(static_cast<double>(run->duration) *
                                                    run->frameRate * -0.0000001);
    }
    m_llDuration = run->duration;
    m_llFrameCount = run->frameCount;
    m_dFrameRate = run->frameRate;

    m_pView->resetDisplay();
    // The slider's positions are the frames, 0 to the last.
    m_pView->setSliderRange(static_cast<std::int32_t>(m_llFrameCount - 1));
    m_pView->startDisplayTimer(m_nOutputMode.load() != OUTPUT_NONE ? 500 : 33);

    // Files go where the job says, else next to this video, named after it. The job record is
    // left as the user wrote it, so a video opened later gets names of its own.
    const ExtractSettings& job = EnsureExtractSettings();
    run->sequenceStem = job.outFilename.empty() ? m_strPathName : job.outFilename;
    run->sequenceNumbers = m_sequenceNumbers;
    run->pictures = std::make_unique<PictureLog>(run->frameCount);
    m_reportedWriteFailure.store(false);

    m_graph = run;
    {
        // The run's count of sequence files starts at 0 (the file names' running number goes on):
        // a file of the run before, written late, counts for that run's series, not for this one.
        std::lock_guard<std::mutex> lock(m_outputSwitchMutex);
        std::lock_guard<std::mutex> count(m_sequenceCountMutex);
        m_currentGraphId.store(run->id);
        m_sequencePass.restart(m_sequenceSeries.fetch_add(1) + 1);
        m_sequenceFramesWritten.store(0);
    }
    m_display.reset(run->id);
    m_avi.accept(run->id);
    m_llAskedFrame.reset();
    // Cue the graph on its first frame: a seek while paused delivers exactly the frame sought.
    // (Running and pausing at once would let an unknown number of frames through the job's
    // rules before the user's Start, as many as the streaming thread decodes in between.)
    std::uint64_t runNumber = ++m_runNumber;
    graph.pause();
    graph.setPosition(0);
    m_nState.store(STATE_PAUSING);
    StartWaiter(run, runNumber);
}

// --- positions ---------------------------------------------------------------------------------

std::int64_t CTesselDoc::FrameIndexOf(double sampleTime, std::int64_t frameCount,
                                      std::int64_t duration, double frameRate) {
    double index;
    if (frameCount > 0 && duration > 0) {
        index = static_cast<double>(frameCount) * sampleTime * 10000000.0 /
                    static_cast<double>(duration) +
                0.5;
    } else {
        index = sampleTime * std::fabs(frameRate) + 0.5;
    }
    if (!(index > -9.0e18 && index < 9.0e18)) {
        return 0;
    }
    return static_cast<std::int64_t>(index);
}

std::int64_t CTesselDoc::MediaTimeOfFrame(std::int64_t frame, std::int64_t frameCount,
                                          std::int64_t duration) {
    if (frameCount <= 0) {
        return 0;
    }
    double t = static_cast<double>(duration) * static_cast<double>(frame) /
                   static_cast<double>(frameCount) +
               0.5;
    std::int64_t position = t > 9.0e18 ? duration : t < -9.0e18 ? 0 : static_cast<std::int64_t>(t);
    if (position < 0) {
        position = 0;
    }
    if (position > duration) {
        position = duration;
    }
    return position;
}

void CTesselDoc::SeekToFrame(std::int64_t frame) {
    if (!m_graph) {
        return;
    }
    m_display.signal();  // the frame sought is shown, however soon after the last one
    m_llAskedFrame = frame;
    m_graph->openCue.store(false);  // the frame sought is the user's, not the open's
    if (m_dFrameRate > 0) {
        m_graph->graph->setPosition(frame);
    } else {
        m_graph->graph->setPosition(MediaTimeOfFrame(frame, m_llFrameCount, m_llDuration));
    }
    m_pacer.restart();  // after the seek: see PlaybackPacer::wait
}

void CTesselDoc::OnFrameStep(int command) {
    const auto to = command == ID_FRAME_NEXT_KEY || command == ID_FRAME_PREV_KEY
                        ? KeyFrameTarget(command, AskedFrame(), KeyFrames(), m_llFrameCount)
                        : StepTarget(command, AskedFrame(), m_llFrameCount);
    if (to) {
        SeekToFrame(*to);
    }
}

bool CTesselDoc::GoToFrame(std::int64_t frame) {
    // The frame count of a video whose open failed is the one before it's: no graph, no Go to.
    if (!Update(ID_FRAME_GOTO).enabled || !m_graph || m_llFrameCount <= 0) {
        return false;
    }
    const std::int64_t to = frame < 0 ? 0 : frame >= m_llFrameCount ? m_llFrameCount - 1 : frame;
    if (to != AskedFrame()) {
        SeekToFrame(to);
    }
    return true;
}

// --- frame facts, key frames -------------------------------------------------------------------

std::optional<decode::PictureFacts> CTesselDoc::PictureFactsOf(std::int64_t frame) const {
    if (!m_graph || !m_graph->pictures) {
        return std::nullopt;
    }
    return m_graph->pictures->at(frame);
}

std::span<const std::int64_t> CTesselDoc::KeyFrames() const {
    const decode::FrameIndex* index = m_graph ? m_graph->graph->frameIndex() : nullptr;
    if (index == nullptr) {
        return {};
    }
    return index->keyFrames();
}

std::span<const std::int64_t> CTesselDoc::FrameTimes() const {
    const decode::FrameIndex* index = m_graph ? m_graph->graph->frameIndex() : nullptr;
    if (index == nullptr) {
        return {};
    }
    // The frames reached, where a run found the last ones missing (see OnAnalysisFinished).
    const std::span<const std::int64_t> times = index->times();
    return times.first(std::min(
        times.size(), static_cast<std::size_t>(std::max<std::int64_t>(m_llFrameCount, 0))));
}

// --- commands ----------------------------------------------------------------------------------

void CTesselDoc::PrepareVideo() {
    if (m_strPathName.empty()) {
        return;
    }
    m_pView->clearPicture();
    m_pView->repaintAll();
    m_pView->resetDisplay();
    BuildGraph();
    if (m_nState.load() == STATE_PAUSING) {
        m_nState.store(STATE_PAUSED);
    }
}

void CTesselDoc::BeginOpen(const std::string& path) {
    const decode::DeepPixels deep = DeepPixelsFor(g_pExtractSettings);
    if (deep == decode::DeepPixels::Never) {
        m_opens.begin(path, m_opener);
        return;
    }
    m_opens.begin(path, [opener = m_opener, deep](const std::string& video,
                                                  const decode::OpenControl& control) {
        decode::OpenControl asked = control;
        asked.deepPixels = deep;
        return opener(video, asked);
    });
}

void CTesselDoc::CancelOpen() {
    m_opens.cancel();
}

OpenOutcome CTesselDoc::OnOpenFinished(std::uint64_t id) {
    BackgroundOpens::Ended ended = m_opens.finish(id);
    if (ended.outcome != OpenOutcome::Opened) {
        return ended.outcome;
    }
    // As PrepareVideo, with the open already done.
    SetPathName(ended.path);
    m_pView->clearPicture();
    m_pView->repaintAll();
    m_pView->resetDisplay();
    m_nState.store(STATE_BUILDING);
    ReleaseGraph();
    const bool opened = ended.result.graph != nullptr;
    InstallGraph(std::move(ended.result));
    if (m_nState.load() == STATE_PAUSING) {
        m_nState.store(STATE_PAUSED);
    }
    return opened ? OpenOutcome::Opened : OpenOutcome::Failed;
}

void CTesselDoc::OnAnalysisStart() {
    if (m_nState.load() != STATE_RUNNING && RefusePickedJobWithoutTargets()) {
        return;
    }
    if (m_nState.load() == STATE_PAUSED) {
        OnAnalysisPause();
        return;
    }
    BuildGraph(true);
    if (m_nState.load() == STATE_PAUSING) {
        // The build's waiter reports the cue, not this run: this run gets a waiter of its own,
        // started after run() so that it cannot find the graph still paused.
        std::uint64_t runNumber = ++m_runNumber;
        m_nState.store(STATE_RUNNING);
        m_display.running();
        m_llAskedFrame.reset();
        StartPacing(*m_graph);
        m_graph->graph->run();
        StartWaiter(m_graph, runNumber);
    }
}

void CTesselDoc::OnAnalysisPause() {
    if (m_graph) {
        PauseOrResume(*m_graph);
    }
}

void CTesselDoc::PauseOrResume(GraphRun& run) {
    // Before the seek below: the frame it delivers is the run's, and a batch job writes it (the
    // open's cue, which showed the same frame, wrote nothing).
    run.openCue.store(false);
    const ExtractSettings* job = g_pExtractSettings;
    if (job && job->isBatch()) {
        // A run of chosen frames starts at the first of them (the user-interface thread set the
        // cursor, so it reads it without the lock).
        std::int64_t frame = run.batchCursor && !run.batchCursor->targets().empty()
                                 ? run.batchCursor->targets().front()
                                 : job->firstFrame;
        if (run.frameRate > 0) {
            run.graph->setPosition(frame);
        } else {
            run.graph->setPosition(MediaTimeOfFrame(frame, run.frameCount, run.duration));
        }
    }
    if (m_nState.load() == STATE_RUNNING) {
        // The state first: on the streaming thread (a snapshot) the waiter may report the pause
        // before this function returns, and its report must find STATE_PAUSING.
        m_nState.store(STATE_PAUSING);
        run.graph->pause();
        m_pacer.stop();  // a frame held for its time goes on: the pause comes at once
    } else {
        if (RefusePickedJobWithoutTargets()) {
            return;
        }
        std::uint64_t runNumber = ++m_runNumber;
        m_nState.store(STATE_RUNNING);
        m_display.running();
        m_llAskedFrame.reset();
        StartPacing(run);
        run.graph->run();
        StartWaiter(run.shared_from_this(), runNumber);
    }
}

void CTesselDoc::OnAnalysisStop() {
    // Stop ends a conversion: its file is finished now, not when another video is opened.
    if (m_avi.end(true)) {
        LeaveAviMode();
    }
    if (!m_graph) {
        m_nState.store(STATE_STOPPED);
        return;
    }
    m_pacer.stop();
    if (m_nState.load() == STATE_RUNNING) {
        m_graph->graph->stop();
        m_graph->graph->pause();
    } else {
        m_graph->graph->stop();
    }
    m_nState.store(STATE_STOPPED);
    m_display.settle();  // the picture is the frame the video stopped on
}

// --- playback at the video's rate ----------------------------------------------------------------

void CTesselDoc::SetPlaybackSpeed(double speed) {
    m_playbackSpeed = speed > 0 ? speed : 0;
    if (m_graph && m_nState.load() == STATE_RUNNING) {
        StartPacing(*m_graph);
    }
}

void CTesselDoc::StartPacing(const GraphRun& run) {
    const ExtractSettings* job = g_pExtractSettings;
    if (m_playbackSpeed > 0 && !(job && job->isBatch())) {
        m_pacer.start(run.id, m_playbackSpeed);
    } else {
        m_pacer.stop();
    }
}

bool CTesselDoc::PaceFrame(GraphRun& run, std::int64_t index, double sampleTime) {
    // A conversion writes every frame as fast as it can, whatever the playback speed.
    const int mode = m_nOutputMode.load();
    if (mode == OUTPUT_SEQUENCE || mode == OUTPUT_AVI) {
        return false;
    }
    // Frames numbered in the decoder's order have no times to keep: their place at the rate
    // stands in for them.
    const double time = run.facts.decodeOrder && run.frameRate != 0
                            ? static_cast<double>(index) / std::fabs(run.frameRate)
                            : sampleTime;
    return m_pacer.wait(run.id, index, time, [&run] { return run.graph->frameSuperseded(); });
}

std::string CTesselDoc::StreamError() const {
    return m_graph ? m_graph->graph->streamError() : std::string();
}

std::string CTesselDoc::SourceChange() const {
    return m_graph ? m_graph->graph->sourceChange() : std::string();
}

void CTesselDoc::FollowReachedCount() {
    if (m_graph && m_graph->graph->timeFormat() == decode::TimeFormat::Frame) {
        const std::int64_t reached = m_graph->graph->duration();
        if (reached > 0 && reached < m_llFrameCount) {
            m_llFrameCount = reached;
            m_pView->setSliderRange(static_cast<std::int32_t>(m_llFrameCount - 1));
        }
    }
}

void CTesselDoc::OnAnalysisFinished(std::uint64_t run) {
    JoinFinishedWaiters(false);
    if (run != m_runNumber.load()) {
        return;  // a report from an earlier run: the graph has been run again since
    }
    // The graph has stopped running: the view shows the frame it stands on, and steps count
    // from there.
    m_pacer.stop();
    FollowReachedCount();
    switch (m_nState.load()) {
        case STATE_PAUSING:
            m_nState.store(STATE_PAUSED);
            m_display.settle();
            m_llAskedFrame.reset();
            break;
        case STATE_RUNNING:
            m_nState.store(STATE_PAUSED);
            if (m_graph) {
                m_graph->graph->pause();
            }
            m_display.settle();
            m_llAskedFrame.reset();
            // A failed read or decode is not the end of the video: said, and the picture stays
            // on the last frame that came. Nor is the end of a file that changed while it was
            // read: its frames are not all the video's.
            if (std::string error = StreamError();
                !error.empty() || !(error = SourceChange()).empty()) {
                m_pPrompter->showMessage(error, MessageKind::Error);
            }
            // The stream has ended: so has a conversion whose last frame index was never reached
            // (a count that was only estimated).
            if (m_avi.end(true)) {
                LeaveAviMode();
            }
            if (m_nOutputMode.load() == OUTPUT_SEQUENCE) {
                // Said once the sequence's files are all written: at once when they are, else
                // by the encoder that writes the last (this thread does not wait for them). The
                // count of images written, not the last frame's index (one less after a whole
                // run from frame 0).
                m_encoders->whenIdle([this] {
                    m_pPrompter->showMessage(FormatInt("Process finished. %d frames total.",
                                                       m_sequenceFramesWritten.load()));
                });
            }
            break;
        default:
            break;
    }
}

void CTesselDoc::OnConvertFrame() {
    int expected = OUTPUT_NONE;
    if (!m_nOutputMode.compare_exchange_strong(expected, OUTPUT_SNAPSHOT)) {
        return;
    }
    // Running: the next frame delivered is saved and the run goes on. Paused: the frame shown
    // (the one last asked for) is delivered again and saved, and the graph stays on it.
    if (m_nState.load() == STATE_PAUSED) {
        SeekToFrame(AskedFrame());
    }
}

void CTesselDoc::OnConvertSequence() {
    if (m_avi.end(true)) {
        LeaveAviMode();  // the AVI file is finished now, as the sequence takes over
    }
    if (m_nOutputMode.load() == OUTPUT_SEQUENCE) {
        m_nOutputMode.store(OUTPUT_NONE);
        return;
    }
    {
        // A new series: files of the sequence switched off just now may still be being written,
        // and count for that one, not this.
        std::lock_guard<std::mutex> lock(m_outputSwitchMutex);
        std::lock_guard<std::mutex> count(m_sequenceCountMutex);
        m_sequencePass.restart(m_sequenceSeries.fetch_add(1) + 1);
        m_sequenceFramesWritten.store(0);
    }
    SwitchOutputOn(OUTPUT_SEQUENCE);
}

void CTesselDoc::OnConvertAvi() {
    if (m_nOutputMode.load() == OUTPUT_AVI) {
        // Off: the file is finished at once and holds every frame it was given.
        m_nOutputMode.store(OUTPUT_NONE);
        m_avi.end(true);
        return;
    }
    m_avi.begin();  // a new file, and the compressor is asked again, on the next frame
    SwitchOutputOn(OUTPUT_AVI);
}

void CTesselDoc::SwitchOutputOn(int mode) {
    // A frame may be in the dispatch right now (the one the video opened on, or a step's). Under
    // the lock, the dispatch sees either the old mode, or the new mode together with the seek that
    // makes its frame superseded: so the conversion begins with frame 0 and takes it once.
    std::lock_guard<std::mutex> lock(m_outputSwitchMutex);
    m_nOutputMode.store(mode);
    SeekToFrame(0);
}

void CTesselDoc::LeaveAviMode() {
    int expected = OUTPUT_AVI;
    m_nOutputMode.compare_exchange_strong(expected, OUTPUT_NONE);
}

bool CTesselDoc::Execute(int command) {
    if (!Update(command).enabled) {
        return false;
    }
    switch (command) {
        case ID_ANALYSIS_START:
            OnAnalysisStart();
            break;
        case ID_ANALYSIS_PAUSE:
            OnAnalysisPause();
            break;
        case ID_ANALYSIS_STOP:
            OnAnalysisStop();
            break;
        case ID_CONVERT_FRAME:
            OnConvertFrame();
            break;
        case ID_CONVERT_SEQUENCE:
            OnConvertSequence();
            break;
        case ID_CONVERT_AVI:
            OnConvertAvi();
            break;
        case ID_FRAME_NEXT:
        case ID_FRAME_PREV:
        case ID_FRAME_NEXT_10:
        case ID_FRAME_PREV_10:
        case ID_FRAME_FIRST:
        case ID_FRAME_LAST:
        case ID_FRAME_NEXT_KEY:
        case ID_FRAME_PREV_KEY:
            OnFrameStep(command);
            break;
        case ID_ANALYSIS_PLAY:
            return Execute(PlayCommand(m_nState.load()));
        case ID_OPEN_CANCEL:
            CancelOpen();
            break;
        default:
            return false;
    }
    return true;
}

// --- completion waiter -------------------------------------------------------------------------

void CTesselDoc::StartWaiter(const std::shared_ptr<GraphRun>& run, std::uint64_t runNumber) {
    JoinFinishedWaiters(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    DocumentView* view = m_pView;
    // GraphWaitThread: keeps its graph alive while it waits, then reports its own run. It counts as
    // finished before it posts, so that a report, once handled, finds its waiter ready to be joined
    // (all that is left of it is the post, which does not wait). It lets go of its run before it
    // counts as finished: when the run has been retired meanwhile, the waiter may be its last
    // owner, and the release joins the run's streaming thread, which may be held in a message box
    // or a write for a while; the user-interface thread, which joins finished waiters, must not
    // wait for that.
    std::thread t([run = run, runNumber, view, done]() mutable {
        run->graph->waitForCompletion();
        run.reset();
        done->store(true);
        view->postAnalysisFinished(runNumber);
    });
    std::lock_guard<std::mutex> lock(m_threadsMutex);
    m_waiters.push_back({std::move(t), std::move(done)});
}

void CTesselDoc::JoinFinishedWaiters(bool all) {
    std::vector<Waiter> finished;
    {
        std::lock_guard<std::mutex> lock(m_threadsMutex);
        for (auto it = m_waiters.begin(); it != m_waiters.end();) {
            if (all || it->done->load()) {
                finished.push_back(std::move(*it));
                it = m_waiters.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& w : finished) {
        w.thread.join();
    }
}

std::size_t CTesselDoc::WaiterCount() {
    JoinFinishedWaiters(false);
    std::lock_guard<std::mutex> lock(m_threadsMutex);
    return m_waiters.size();
}

// --- per-frame dispatch (streaming thread) -----------------------------------------------------

void CTesselDoc::OnFrameBuffer(GraphRun& run, double sampleTime, std::int64_t frameNumber,
                               const std::uint8_t* buffer, int length) {
    if (m_currentGraphId.load() != run.id) {
        return;  // the graph has been replaced; its last frames are dropped
    }

    // 1. The frame's index: where the graph counts frames, its own number (exact whatever the
    // spacing of the sample times); otherwise from the sample time.
    std::int64_t index =
        run.frameRate > 0 && frameNumber != decode::kUnnumbered
            ? frameNumber
            : FrameIndexOf(sampleTime, run.frameCount, run.duration, run.frameRate);
    const ExtractSettings* job = g_pExtractSettings;
    if (job && job->noScrub != 0) {
        std::int64_t position = run.graph->currentPosition();
        if (run.frameRate > 0) {
            index = position;  // the graph counts in frames already
        } else if (run.duration > 0) {
            double i = static_cast<double>(position) / static_cast<double>(run.duration) *
                           static_cast<double>(run.frameCount) +
                       0.5;
            index = static_cast<std::int64_t>(i);
        }
    }
    // Played at the video's rate: held here until it is due (never skipped).
    const bool paced = PaceFrame(run, index, sampleTime);
    m_llCurrentFrame.store(index);
    // Before the view is told of the frame, so that it finds the frame's picture facts.
    if (run.pictures) {
        run.pictures->record(index, run.graph->pictureFacts());
    }

    // 2. Display hand-off: at most one frame per display tick (paced: as the view shows them),
    // always the last one, and the frame the graph stands on when it stops running.
    m_display.offer(run.id, index, sampleTime, buffer, length, index == run.frameCount - 1, paced);

    // A dry run only looks: the frame the video stands on once opened would otherwise pass
    // through the job's rules, be queued, and be written when the document closes.
    if (m_bWritesOff.load()) {
        return;
    }

    // A frame that a seek has superseded while it was on its way is shown but not written: the
    // frame sought comes next, and a conversion switched on with that seek begins there. Without
    // this, a frame in the dispatch when the user switches a conversion on is written, and then
    // written again as the frame that the switch seeks to.
    // A run that has been retired since the check above writes nothing either: its streaming
    // thread may still be here after the next video's run has begun, and a file it wrote then
    // would land among that run's files. The retirement clears the current id under the same
    // lock, so a frame that passes here was decided while its run was the current one.
    int mode;
    std::uint32_t series;
    std::shared_ptr<BatchCursor> cursor;
    {
        std::lock_guard<std::mutex> lock(m_outputSwitchMutex);
        if (m_currentGraphId.load() != run.id || run.graph->frameSuperseded()) {
            return;
        }
        mode = m_nOutputMode.load();
        series = m_sequenceSeries.load();
        cursor = run.batchCursor;
    }

    // 3. A batch job decides alone what is written; the open's cue is not among its frames.
    if (job && job->isBatch()) {
        if (!run.openCue.load()) {
            DispatchBatch(run, cursor.get(), sampleTime, buffer, length);
        }
        return;
    }

    // 4. and 5. Output mode, then the AVI file's end.
    DispatchOutput(run, mode, series, sampleTime, buffer, length);
}

void CTesselDoc::QueueImage(const outputs::BITMAPINFOHEADER& info, const std::uint8_t* buffer,
                            int length, outputs::ImageFile file) {
    outputs::WriteResult r = m_encoders->submit(std::move(file), info, buffer,
                                                static_cast<std::size_t>(length < 0 ? 0 : length));
    if (!r.ok()) {
        ReportWriteFailure(r.message);
    }
}

void CTesselDoc::QueueBatchFile(GraphRun& run, double sampleTime, const std::uint8_t* buffer,
                                int length) {
    const ExtractSettings& job = *g_pExtractSettings;
    const std::int32_t i = static_cast<std::int32_t>(m_llCurrentFrame.load());
    outputs::ImageFile file;
    file.fileName = outputs::SequenceFileName(run.sequenceStem, i, job.outFormat);
    file.format = job.outFormat;
    file.verify = job.doubleCheckSaved != 0;
    file.kind = kBatchFile;
    file.frameIndex = i;
    file.sampleTime = sampleTime;
    // The facts of the frame in this call (the graph keeps them for the frame it delivers), and
    // of its stream, for the frame's manifest row; deep frames carry them alike.
    const decode::PictureFacts facts = run.graph->pictureFacts();
    if (facts.pts != decode::PictureFacts::kNoPts) {
        file.pts = facts.pts;
    }
    file.timeBaseNum = run.facts.timeBaseNum;
    file.timeBaseDen = run.facts.timeBaseDen;
    file.key = facts.key;
    file.pictureType = facts.type;
    // The graph gives deep pixels only where the job's images keep 16 bits (DeepPixelsFor).
    if (const decode::DeepPicture* deep = run.graph->deepPicture()) {
        const outputs::BITMAPINFOHEADER info =
            outputs::MakeDeepFrameHeader(run.bmi.biWidth, run.bmi.biHeight);
        QueueImage(info, deep->buffer, deep->length, std::move(file));
        return;
    }
    QueueImage(run.bmi, buffer, length, std::move(file));
}

void CTesselDoc::DispatchOutput(GraphRun& run, int mode, std::uint32_t series, double sampleTime,
                                const std::uint8_t* buffer, int length) {
    switch (mode) {
        case OUTPUT_SNAPSHOT:
            WriteSnapshot(run, buffer, length);
            break;
        case OUTPUT_SEQUENCE: {
            const ExtractSettings& job = EnsureExtractSettings();
            const std::int64_t index = m_llCurrentFrame.load();
            outputs::ImageFile file;
            file.fileName = outputs::SequenceFileName(
                run.sequenceStem, run.sequenceNumbers->next(job.noScrub != 0, index),
                job.outFormat);
            file.format = job.outFormat;
            file.frameIndex = index;
            file.sampleTime = sampleTime;
            file.kind = kSequenceFile;
            file.series = series;
            m_sequencePass.taken(series, index);
            QueueImage(run.bmi, buffer, length, std::move(file));
            break;
        }
        case OUTPUT_AVI:
            DispatchAvi(run, buffer);
            break;
        default:
            break;
    }
}

void CTesselDoc::DispatchAvi(GraphRun& run, const std::uint8_t* buffer) {
    const double fps = run.frameRate > 0 ? run.frameRate : -run.frameRate;
    switch (m_avi.add(run.id, run.pathName, fps, buffer, run.bmi.biWidth, run.bmi.biHeight)) {
        case AviConversion::Added::Failed:
            LeaveAviMode();  // reported; the conversion is off
            return;
        case AviConversion::Added::Off:
            return;  // switched off as this frame came
        case AviConversion::Added::Added:
            break;
    }
    PumpPendingMessages();
    if (m_llCurrentFrame.load() >= run.frameCount - 1) {
        m_avi.end(true);  // the video's last frame ends the conversion
        LeaveAviMode();
    }
}

void CTesselDoc::PumpPendingMessages() {
    const std::uint32_t now = TickCount();
    if (!PumpDue(now, m_lastPumpTick.load(), !m_pumpedOnce.load())) {
        return;
    }
    m_lastPumpTick.store(now);  // before the work, as the throttle counts from the last pass
    m_pumpedOnce.store(true);
    m_pPrompter->pumpPending();
}

void CTesselDoc::WriteSnapshot(GraphRun& run, const std::uint8_t* buffer, int length) {
    m_nOutputMode.store(OUTPUT_NONE);
    const std::int64_t index = m_llCurrentFrame.load();
    const std::string fileName = outputs::SnapshotFileName(run.pathName, index);
    outputs::WriteResult r = outputs::WriteSnapshot(
        fileName, run.bmi, buffer, static_cast<std::size_t>(length < 0 ? 0 : length));
    // The run state is left as it was: a running graph goes on, a paused one stays on the frame.
    if (r.ok()) {
        m_pPrompter->showMessage(outputs::SnapshotMessage(run.title, index));
    } else {
        m_pPrompter->showMessage(r.message, MessageKind::Error);
    }
}

void CTesselDoc::ReportWriteFailure(const std::string& message) {
    if (m_reportedWriteFailure.exchange(true)) {
        return;
    }
    m_pPrompter->showMessage(message, MessageKind::Error);
}

}  // namespace kadrillo::processing
