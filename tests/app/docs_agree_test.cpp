// The exit codes and the job file's keys are told in three places: `kadrillo --help` (from the
// program's own table), README.md and the manual page (packaging/kadrillo.1). These tests read all
// three and fail when one of them lists a code or a key that another does not. The window's keys
// and mouse actions are told by the window's key table and README.md.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/startup.h"
#include "processing/command_rules.h"
#include "settings/extract_settings.h"
#include "settings/job_split.h"
#include "tests/support/run_program.h"

namespace kadrillo::app {
namespace {

std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string SourceFile(const std::string& relative) {
    return std::string(KADRILLO_SOURCE_DIR) + "/" + relative;
}

// The first cells of the markdown table whose header line is `header`.
std::vector<std::string> TableFirstCells(const std::vector<std::string>& lines,
                                         const std::string& header) {
    std::vector<std::string> cells;
    bool inTable = false;
    for (const auto& line : lines) {
        if (line == header) {
            inTable = true;
            continue;
        }
        if (!inTable) {
            continue;
        }
        if (!line.starts_with("|")) {
            break;
        }
        const auto end = line.find('|', 1);
        const std::string cell = line.substr(1, end - 1);
        if (cell.find_first_not_of("-| ") != std::string::npos) {
            cells.push_back(cell);
        }
    }
    EXPECT_FALSE(cells.empty()) << "no table under " << header;
    return cells;
}

// The lines of a manual page section (from `.SH NAME` or `.SS NAME` to the next heading).
std::vector<std::string> ManSection(const std::vector<std::string>& lines,
                                    const std::string& heading) {
    std::vector<std::string> section;
    bool in = false;
    for (const auto& line : lines) {
        if (line == heading) {
            in = true;
            continue;
        }
        if (in && (line.starts_with(".SH") || line.starts_with(".SS"))) {
            break;
        }
        if (in) {
            section.push_back(line);
        }
    }
    EXPECT_FALSE(section.empty()) << "no section " << heading;
    return section;
}

// The words matching `pattern` (its first group) in each of `lines`.
std::set<std::string> Matches(const std::vector<std::string>& lines, const std::string& pattern) {
    std::set<std::string> found;
    const std::regex re(pattern);
    for (const auto& line : lines) {
        for (std::sregex_iterator it(line.begin(), line.end(), re), end; it != end; ++it) {
            found.insert((*it)[1]);
        }
    }
    return found;
}

std::string Join(const std::set<std::string>& words) {
    std::string text;
    for (const auto& w : words) {
        text += (text.empty() ? "" : " ") + w;
    }
    return text;
}

std::set<std::string> ReadmeExitCodes() {
    return Matches(TableFirstCells(Lines(SourceFile("README.md")), "| exit code | meaning |"),
                   R"(^\s*(\d+)\s*$)");
}

std::set<std::string> ManExitCodes() {
    // Each code is the tag of a paragraph: ".TP" then ".B CODE".
    return Matches(ManSection(Lines(SourceFile("packaging/kadrillo.1")), ".SH EXIT STATUS"),
                   R"(^\.B (\d+)$)");
}

std::string HelpText() {
    const auto result = test::runProgram(std::string(KADRILLO_EXE) + " --help");
    EXPECT_EQ(result.exitCode, 0);
    return result.out;
}

std::set<std::string> HelpExitCodes() {
    const std::string help = HelpText();
    const auto at = help.find("Exit codes:\n");
    EXPECT_NE(at, std::string::npos) << help;
    std::vector<std::string> lines;
    std::istringstream in(help.substr(at == std::string::npos ? 0 : at));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return Matches(lines, R"(^  (\d+) +\S)");
}

TEST(DocsAgree, ExitCodesOfHelpReadmeAndManualPage) {
    std::set<std::string> program;
    for (const auto& [code, meaning] : kExitCodes) {
        program.insert(std::to_string(code));
    }
    const auto help = HelpExitCodes();
    EXPECT_EQ(Join(help), Join(program)) << "kadrillo --help";
    EXPECT_EQ(Join(ReadmeExitCodes()), Join(help)) << "README.md against kadrillo --help";
    EXPECT_EQ(Join(ManExitCodes()), Join(help)) << "packaging/kadrillo.1 against kadrillo --help";
}

// Every option that --help shows has its paragraph in the manual page's OPTIONS.
TEST(DocsAgree, OptionsOfHelpAndManualPage) {
    std::istringstream help(HelpText());
    std::vector<std::string> helpLines;
    for (std::string line; std::getline(help, line) && line != "Exit codes:";) {
        helpLines.push_back(line);
    }
    const auto helpOptions = Matches(helpLines, R"((--[a-z-]+))");
    EXPECT_TRUE(helpOptions.count("--batch")) << Join(helpOptions);
    // Paragraph tags: ".B \-\-dry\-run", ".BI \-\-manifest ...", ".BR \-\-help ...".
    auto manLines = ManSection(Lines(SourceFile("packaging/kadrillo.1")), ".SH OPTIONS");
    std::vector<std::string> tags;
    for (std::size_t i = 0; i + 1 < manLines.size(); ++i) {
        if (manLines[i] == ".TP") {
            tags.push_back(std::regex_replace(manLines[i + 1], std::regex(R"(\\-)"), "-"));
        }
    }
    const auto manOptions = Matches(tags, R"(^\.B[IR]? (--[a-z-]+))");
    EXPECT_EQ(Join(manOptions), Join(helpOptions))
        << "packaging/kadrillo.1 against kadrillo --help";
}

std::set<std::string> ReadmeKeys() {
    return Matches(TableFirstCells(Lines(SourceFile("README.md")), "| key | value | default |"),
                   "`([A-Z_]+)`");
}

std::set<std::string> ManKeys() {
    // Each key is the tag of a paragraph: ".TP" then ".BI KEY value".
    return Matches(ManSection(Lines(SourceFile("packaging/kadrillo.1")), ".SS Keys"),
                   R"(^\.BI ([A-Z_]+) )");
}

TEST(DocsAgree, JobKeysOfReadmeAndManualPage) {
    const auto readme = ReadmeKeys();
    // The table was found and read (an empty one would agree with anything).
    EXPECT_TRUE(readme.count("FILE_IN") && readme.count("MODE")) << Join(readme);
    EXPECT_EQ(Join(ManKeys()), Join(readme)) << "packaging/kadrillo.1 against README.md";
}

// Every documented key is one the job reader acts on: a job with only that key, set to a value
// other than its default (7, or 8 for a key that takes only some values, such as OUT_DEPTH),
// reads into another record than the empty job.
TEST(DocsAgree, EveryDocumentedKeyIsRead) {
    const std::string empty = JobFileText(ExtractSettings{});
    for (const auto& key : ReadmeKeys()) {
        bool read = false;
        for (const char* value : {" 7\n", " 8\n"}) {
            ExtractSettings job;
            std::istringstream in(key + value);
            std::ostringstream messages;
            job.ReadExtractSettingsFrom(in, messages);
            read = read || JobFileText(job) != empty;
        }
        EXPECT_TRUE(read) << key << " is documented but not read";
    }
}

// README's window key table ("| key | does |") lists every key of the window's key table, and no
// other; its mouse table lists every mouse action. Pairs such as "Right / Left" count as two keys;
// the table writes Escape as Esc.
TEST(DocsAgree, WindowKeysOfReadmeAndTheKeyTable) {
    std::set<std::string> readme;
    for (const std::string& cell :
         TableFirstCells(Lines(SourceFile("README.md")), "| key | does |")) {
        std::istringstream keys(std::regex_replace(cell, std::regex(" / "), "\n"));
        for (std::string key; std::getline(keys, key);) {
            key = std::regex_replace(key, std::regex("^ +| +$"), "");
            readme.insert(key == "Esc" ? "Escape" : key);
        }
    }
    std::set<std::string> table;
    for (const processing::KeyBinding& k : processing::KeyBindings()) {
        table.insert(k.keys);
    }
    EXPECT_EQ(Join(readme), Join(table)) << "README.md's key table against KeyBindings()";

    std::set<std::string> mouse;
    for (const std::string& cell :
         TableFirstCells(Lines(SourceFile("README.md")), "| mouse | does |")) {
        mouse.insert(std::regex_replace(cell, std::regex("^ +| +$"), ""));
    }
    std::set<std::string> actions;
    for (const processing::MouseAction& m : processing::MouseActions()) {
        actions.insert(m.action);
    }
    EXPECT_EQ(Join(mouse), Join(actions)) << "README.md's mouse table against MouseActions()";
}

}  // namespace
}  // namespace kadrillo::app
