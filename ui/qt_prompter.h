#pragma once
// The document's message boxes on Qt: captioned "Kadrillo", errors with a warning icon.
//
// Threads: showMessage() from any thread. On the user-interface thread the box is shown at once;
// on another thread (the streaming thread) it is shown on the user-interface thread while the
// caller waits for the user's OK, so the decoder is held until the message is confirmed.

#include <QPointer>
#include <QWidget>
#include <string>

#include "processing/document_view.h"
#include "ui/ui_thread_call.h"

namespace kadrillo::ui {

class QtPrompter : public processing::Prompter {
  public:
    // `calls` carries the boxes to the user-interface thread; it must outlive the prompter.
    // `parent` (may be null) becomes the boxes' parent window.
    QtPrompter(UiThreadCall& calls, QWidget* parent = nullptr);

    void showMessage(const std::string& text,
                     processing::MessageKind kind = processing::MessageKind::Info) override;

    static constexpr const char* kCaption = "Kadrillo";

  private:
    UiThreadCall& m_calls;
    QPointer<QWidget> m_parent;  // user-interface thread
};

}  // namespace kadrillo::ui
