#include "app/recent_files.h"

#include <QSettings>

namespace kadrillo::app {

namespace {

QString Key(int i) {
    return QStringLiteral("File%1").arg(i + 1);
}

}  // namespace

RecentFileList::RecentFileList() {
    QSettings settings;
    settings.beginGroup(kSection);
    for (int i = 0; i < kSize; ++i) {
        const QString path = settings.value(Key(i)).toString();
        if (!path.isEmpty() && !m_files.contains(path)) {
            m_files << path;
        }
    }
}

void RecentFileList::Add(const QString& path) {
    if (path.isEmpty()) {
        return;
    }
    m_files.removeAll(path);
    m_files.prepend(path);
    while (m_files.size() > kSize) {
        m_files.removeLast();
    }
    Write();
}

void RecentFileList::Remove(const QString& path) {
    if (m_files.removeAll(path) > 0) {
        Write();
    }
}

void RecentFileList::Write() const {
    QSettings settings;
    settings.beginGroup(kSection);
    for (int i = 0; i < kSize; ++i) {
        if (i < m_files.size()) {
            settings.setValue(Key(i), m_files[i]);
        } else {
            settings.remove(Key(i));
        }
    }
}

}  // namespace kadrillo::app
