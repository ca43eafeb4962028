/*
 * Registers a GoogleTest environment during static initialization, so the application exists
 * before a test creates widgets or timers. waitUntil drives that application's event loop, which
 * also fires BoxAnswerer's timer; a modal box's own nested loop fires it too. The answerer's
 * records are unlocked, so read them on the thread that runs the timer.
 */
#include "tests/ui/qt_test_env.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QImage>
#include <QMessageBox>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <memory>

namespace kadrillo::test {

namespace {

QTemporaryDir* g_settingsDir = nullptr;

class QtEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // Static because QApplication keeps references to argc and argv for as long as it lives.
        static int argc = 1;
        static char name[] = "kadrillo_window_test";
        static char* argv[] = {name, nullptr};
        m_app = std::make_unique<QApplication>(argc, argv);
        QApplication::setOrganizationName("Local AppWizard-Generated Applications");
        QApplication::setApplicationName("Kadrillo");
        g_settingsDir = new QTemporaryDir;
        ASSERT_TRUE(g_settingsDir->isValid());
        // Affects only QSettings objects constructed afterwards, so this has to precede the first
        // one.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, g_settingsDir->path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, g_settingsDir->path());
    }
    void TearDown() override {
        // The application goes first, while the settings folder still exists.
        m_app.reset();
        delete g_settingsDir;
        g_settingsDir = nullptr;
    }

  private:
    std::unique_ptr<QApplication> m_app;
};

// GoogleTest takes ownership of the environment and deletes it.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

QString settingsFolder() {
    return g_settingsDir ? g_settingsDir->path() : QString();
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout.count()) {
            // One last check, since the condition may have come true after the loop tested it.
            return done();
        }
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        // Yields the processor to the other threads when no events are pending.
        QThread::msleep(1);
    }
    return true;
}

struct BoxAnswerer::Impl {
    QTimer timer;
    QStringList texts;
    QStringList captions;
};

BoxAnswerer::BoxAnswerer() : m_impl(new Impl) {
    // The raw pointer stays valid because the timer is part of Impl: deleting Impl ends the
    // callbacks too.
    QObject::connect(&m_impl->timer, &QTimer::timeout, [impl = m_impl]() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            return;
        }
        impl->texts << box->text();
        impl->captions << box->windowTitle();
        box->accept();
    });
    m_impl->timer.start(5);
}

BoxAnswerer::~BoxAnswerer() {
    delete m_impl;
}

QStringList BoxAnswerer::texts() const {
    return m_impl->texts;
}
QStringList BoxAnswerer::captions() const {
    return m_impl->captions;
}
int BoxAnswerer::count() const {
    return static_cast<int>(m_impl->texts.size());
}

std::vector<std::uint8_t> bgrBytes(const QImage& image) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(rgb.width()) * rgb.height() * 3);
    for (int y = 0; y < rgb.height(); ++y) {
        // Fetched per row because scan lines may be padded: a 3-pixel row holds 9 bytes but
        // usually occupies 12.
        const uchar* row = rgb.constScanLine(y);
        for (int x = 0; x < rgb.width(); ++x) {
            bytes.push_back(row[3 * x + 2]);
            bytes.push_back(row[3 * x + 1]);
            bytes.push_back(row[3 * x]);
        }
    }
    return bytes;
}

}  // namespace kadrillo::test
