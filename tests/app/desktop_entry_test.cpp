// The desktop entry offers Kadrillo under "Open with" for exactly the video types that the open
// dialog's filter names, as the shared MIME database (shared-mime-info) maps their extensions.

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "app/main_frame.h"

namespace kadrillo::app {
namespace {

// Checks the match in both directions. Each extension found in the first filter group must have at
// least one of its database types in the desktop entry, and each type in the entry must belong to
// one of those extensions. The first pass fills usedTypes, which the second reads, so their order
// matters. Without the database the test is skipped.
TEST(DesktopEntry, MimeTypesAreThoseOfTheOpenDialogsVideoFilter) {
    const std::string globs = "/usr/share/mime/globs";
    if (!std::filesystem::exists(globs)) {
        GTEST_SKIP() << "no shared MIME database (" << globs << ")";
    }
    // extension -> the types the database gives it
    std::map<std::string, std::set<std::string>> typesOf;
    {
        std::ifstream in(globs);
        for (std::string line; std::getline(in, line);) {
            // "video/mp4:*.mp4" has its colon at 9, so the type is the first 9 characters and the
            // extension starts at 12.
            const auto colon = line.find(":*.");
            if (!line.starts_with("#") && colon != std::string::npos) {
                typesOf[line.substr(colon + 3)].insert(line.substr(0, colon));
            }
        }
    }
    std::set<std::string> entryTypes;
    {
        std::ifstream in(std::string(KADRILLO_SOURCE_DIR) +
                         "/packaging/org.kadrillo.Kadrillo.desktop");
        ASSERT_TRUE(in);
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("MimeType=")) {
                std::string list = line.substr(9);
                // A type counts only once its ';' is found: "a;b;" gives a and b.
                for (std::size_t at = 0, end; (end = list.find(';', at)) != std::string::npos;
                     at = end + 1) {
                    entryTypes.insert(list.substr(at, end - at));
                }
            }
        }
    }
    ASSERT_FALSE(entryTypes.empty()) << "the desktop entry has no MimeType";

    const QString videoFilter = CMainFrame::OpenFilter().split(QStringLiteral(";;")).front();
    std::set<std::string> usedTypes;
    const QRegularExpression pattern(QStringLiteral(R"(\*\.(\w+))"));
    int extensions = 0;
    for (auto it = pattern.globalMatch(videoFilter); it.hasNext();) {
        const std::string ext = it.next().captured(1).toStdString();
        ++extensions;
        bool offered = false;
        // An extension the database lacks gets an empty set here, so offered stays false. The loop
        // doesn't stop at the first match, because each matching type must be marked as used.
        for (const auto& type : typesOf[ext]) {
            if (entryTypes.count(type)) {
                offered = true;
                usedTypes.insert(type);
            }
        }
        EXPECT_TRUE(offered) << "*." << ext
                             << " is in the open filter, but none of its types is in "
                             << "the desktop entry's MimeType";
    }
    // Had the pattern matched nothing, the loop above would have passed without checking anything.
    EXPECT_GE(extensions, 5);
    for (const auto& type : entryTypes) {
        EXPECT_TRUE(usedTypes.count(type))
            << type << " is in the desktop entry, but no extension of the open filter has it";
    }
}

}  // namespace
}  // namespace kadrillo::app
