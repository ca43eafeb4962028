#pragma once
// The recent-file list: the four videos opened last, most recent first, kept in Qt's settings
// (section "Recent File List", values File1..File4) of the organisation and application names
// that QApplication was given.
//
// Threads: user-interface thread.

#include <QString>
#include <QStringList>

namespace kadrillo::app {

class RecentFileList {
  public:
    static constexpr int kSize = 4;
    static constexpr const char* kSection = "Recent File List";

    // Reads the list from the settings.
    RecentFileList();

    // Puts `path` at the top (moving it there if it is listed already), drops what falls off
    // the end, and writes the list back.
    void Add(const QString& path);
    // Takes `path` off the list (a file that could not be opened) and writes the list back.
    void Remove(const QString& path);

    const QStringList& Files() const { return m_files; }

  private:
    void Write() const;
    QStringList m_files;
};

}  // namespace kadrillo::app
