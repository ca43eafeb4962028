#include "processing/avi_conversion.h"

#include <cstdio>

#include "outputs/avi_writer.h"

namespace kadrillo::processing {

namespace {

// The first line of every message of a conversion that failed.
constexpr char kFileError[] = "error in AVI file";

}  // namespace

// One file. `writer` belongs to whichever thread holds the session busy (the streaming thread
// adding a frame) or, when nobody does, to the thread that ends it.
struct AviConversion::Session {
    std::unique_ptr<outputs::CAviWriter> writer;  // made by the first add()
    bool adding = false;                          // guarded by AviConversion::m_mutex
    bool ended = false;                           // guarded by AviConversion::m_mutex
    bool showCount = false;                       // guarded by AviConversion::m_mutex
};

AviConversion::~AviConversion() {
    end(false);
}

void AviConversion::accept(std::uint64_t graph) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_graph = graph;
}

void AviConversion::begin() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_active = true;
    if (!m_session) {
        m_written.store(0);
    }
}

bool AviConversion::active() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_active;
}

bool AviConversion::end(bool showCount) {
    std::shared_ptr<Session> session;
    bool finishHere = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_active = false;
        session = std::move(m_session);
        m_session.reset();
        if (!session) {
            return false;
        }
        session->ended = true;
        session->showCount = showCount;
        finishHere = !session->adding;  // else the adding thread finishes it
    }
    if (finishHere) {
        Finish(*session, m_pPrompter);
    }
    return true;
}

void AviConversion::Finish(Session& session, Prompter* prompter) {
    if (!session.writer) {
        return;
    }
    // The count only for a file that is whole and on the disk; a file that could not be
    // finished is gone, and the user is told why whether or not a count was asked for.
    const bool closed = session.writer->Close();
    if (!closed) {
        prompter->showMessage(std::string(kFileError) + "\n\n" + session.writer->lastError(),
                              MessageKind::Error);
    } else if (session.showCount) {
        char text[64];
        std::snprintf(text, sizeof text, "%d frames processed", session.writer->GetFrameCount());
        prompter->showMessage(text);
    }
    session.writer.reset();
}

AviConversion::Added AviConversion::add(std::uint64_t graph, const std::string& videoPath,
                                        double fps, const std::uint8_t* buffer, int width,
                                        int height) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_active || graph != m_graph) {
            return Added::Off;
        }
        if (!m_session) {
            m_session = std::make_shared<Session>();
            m_written.store(0);
        }
        session = m_session;
        session->adding = true;
    }
    std::string failure;  // what the user is told when the conversion fails here
    if (!session->writer) {
        try {
            session->writer = std::make_unique<outputs::CAviWriter>((videoPath + ".avi").c_str(),
                                                                    fps, -1, m_pChooser);
        } catch (const outputs::AviFileError& e) {
            failure = std::string(e.what()) + "\n\n" + e.detail();
        }
    }
    if (session->writer) {
        if (session->writer->AddFrame(buffer, width, height)) {
            m_written.store(session->writer->GetFrameCount());
        } else {
            // A frame that cannot go in (a full disk, an encoder that fails) ends the
            // conversion: a file missing frames is no conversion of the video, so none is left.
            failure = std::string(kFileError) + "\n\n" + session->writer->lastError();
            session->writer->Abandon();
            session->writer.reset();
        }
    }
    bool finish = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        session->adding = false;
        if (!failure.empty() && m_session == session) {
            m_active = false;
            m_session.reset();
        }
        finish = session->ended;
    }
    if (!failure.empty()) {
        // Told once the conversion is off, so that whoever shows it sees it off.
        m_pPrompter->showMessage(failure, MessageKind::Error);
        return Added::Failed;
    }
    if (finish) {
        Finish(*session, m_pPrompter);  // ended while this frame went in
    }
    return Added::Added;
}

}  // namespace kadrillo::processing
