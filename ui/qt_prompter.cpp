/*
 * Shows each message as a modal box, built and run inside a closure handed to m_calls.
 */
#include "ui/qt_prompter.h"

#include <QMessageBox>
#include <QString>

namespace kadrillo::ui {

QtPrompter::QtPrompter(UiThreadCall& calls, QWidget* parent) : m_calls(calls), m_parent(parent) {}

void QtPrompter::showMessage(const std::string& text, processing::MessageKind kind) {
    const QString message = QString::fromStdString(text);
    m_calls.Call([this, message, kind]() {
        // m_parent is read only here: a parent destroyed meanwhile reads as null, leaving the box
        // parentless.
        QMessageBox box(kind == processing::MessageKind::Error ? QMessageBox::Warning
                                                               : QMessageBox::Information,
                        QString::fromLatin1(kCaption), message, QMessageBox::Ok, m_parent.data());
        // Runs a nested event loop, so queued calls and timers still run while the box is open.
        box.exec();
    });
}

}  // namespace kadrillo::ui
