#pragma once
// Shared by the window's test programs: one QApplication for the whole test process, created
// before the first test and destroyed after the last, with Qt's settings in a temporary folder.
// Also small helpers that answer message boxes and spin the event loop.

#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

class QImage;

namespace kadrillo::test {

// The temporary folder that holds this process's Qt settings (and nothing of the user's).
QString settingsFolder();

// Processes events until `done` is true or `timeout` passes; returns `done()`.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// While alive, accepts every modal message box that appears (pressing its default button) and
// records its text and caption. Polled by a timer on the user-interface thread.
class BoxAnswerer {
  public:
    BoxAnswerer();
    ~BoxAnswerer();
    BoxAnswerer(const BoxAnswerer&) = delete;
    BoxAnswerer& operator=(const BoxAnswerer&) = delete;

    QStringList texts() const;
    QStringList captions() const;
    int count() const;

  private:
    struct Impl;
    Impl* m_impl;
};

// An image's pixels as top-down unpadded BGR, the layout of the command line's reference decode.
std::vector<std::uint8_t> bgrBytes(const QImage& image);

}  // namespace kadrillo::test
