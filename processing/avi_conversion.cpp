#include "processing/avi_conversion.h"

#include <cstdio>

#include "outputs/avi_writer.h"

namespace kadrillo::processing {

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
    if (session.showCount) {
        char text[64];
        std::snprintf(text, sizeof text, "%d frames processed", session.writer->GetFrameCount());
        prompter->showMessage(text);
    }
    session.writer->Close();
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
    Added result = Added::Added;
    if (!session->writer) {
        try {
            session->writer = std::make_unique<outputs::CAviWriter>((videoPath + ".avi").c_str(),
                                                                    fps, -1, m_pChooser);
        } catch (const outputs::AviFileError& e) {
            m_pPrompter->showMessage(std::string(e.what()) + "\n\n" + e.detail(),
                                     MessageKind::Error);
            result = Added::Failed;
        }
    }
    if (session->writer) {
        session->writer->AddFrame(buffer, width, height);
        m_written.store(session->writer->GetFrameCount());
    }
    bool finish = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        session->adding = false;
        if (result == Added::Failed && m_session == session) {
            m_active = false;
            m_session.reset();
        }
        finish = session->ended;
    }
    if (finish) {
        Finish(*session, m_pPrompter);  // ended while this frame went in
    }
    return result;
}

}  // namespace kadrillo::processing
