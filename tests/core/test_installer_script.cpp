// The Windows installer's script (installer/kestrune.iss) cannot be compiled here. These checks
// read it and hold its names and settings against the ones the program itself uses: the version
// in version.txt, the installer's name the update service looks for, the switches its hand-off
// passes, and the autostart the uninstaller has to remove.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "core/autostart.h"
#include "core/updater/updater.h"
#include "core/version.h"
#include "platform/command_line.h"
#include "platform/text.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One entry of a section such as [Run]: `Name: value; Name: "quoted ""value"""`.
using Entry = std::map<std::string, std::string>;

// The parts of an Inno Setup script these checks need, with ISPP's `{#Name}` replaced by the
// string literals the script defines.
struct InnoScript {
    std::map<std::string, std::string> defines;                // #define Name "literal"
    std::map<std::string, std::string> expressions;            // #define Name expression
    std::map<std::string, std::vector<std::string>> sections;  // lines of each [Section]

    explicit InnoScript(const std::string& text) {
        std::istringstream in(text);
        std::string line;
        std::string section;
        while (std::getline(in, line)) {
            line = trim(line);
            if (line.empty() || line.front() == ';') {
                continue;
            }
            if (line.starts_with("#define ")) {
                std::string rest = trim(line.substr(8));
                const std::size_t blank = rest.find(' ');
                const std::string name = rest.substr(0, blank);
                const std::string value = blank == std::string::npos ? std::string() : trim(rest.substr(blank));
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"' &&
                    value.find('"', 1) == value.size() - 1) {
                    defines[name] = value.substr(1, value.size() - 2);
                } else {
                    expressions[name] = value;
                }
            } else if (line.front() == '[' && line.back() == ']') {
                section = line.substr(1, line.size() - 2);
            } else if (line.front() != '#') {
                sections[section].push_back(line);
            }
        }
    }

    std::string expand(std::string text) const {
        for (const auto& [name, value] : defines) {
            const std::string use = "{#" + name + "}";
            for (std::size_t at; (at = text.find(use)) != std::string::npos;) {
                text.replace(at, use.size(), value);
            }
        }
        return text;
    }

    // A [Setup] directive, as written (before expansion); nothing when it is not set.
    std::optional<std::string> setup(const std::string& key) const {
        auto lines = sections.find("Setup");
        if (lines == sections.end()) {
            return std::nullopt;
        }
        for (const std::string& line : lines->second) {
            const std::size_t equals = line.find('=');
            if (equals != std::string::npos && fold_case(trim(line.substr(0, equals))) == fold_case(key)) {
                return trim(line.substr(equals + 1));
            }
        }
        return std::nullopt;
    }

    std::vector<Entry> entries(const std::string& section) const {
        std::vector<Entry> result;
        auto lines = sections.find(section);
        if (lines == sections.end()) {
            return result;
        }
        for (const std::string& line : lines->second) {
            Entry entry;
            std::size_t i = 0;
            while (i < line.size()) {
                const std::size_t colon = line.find(':', i);
                if (colon == std::string::npos) {
                    break;
                }
                const std::string key = trim(line.substr(i, colon - i));
                i = colon + 1;
                while (i < line.size() && line[i] == ' ') {
                    ++i;
                }
                std::string value;
                if (i < line.size() && line[i] == '"') {
                    for (++i; i < line.size(); ++i) {
                        if (line[i] == '"') {
                            if (i + 1 < line.size() && line[i + 1] == '"') {
                                value += '"';
                                ++i;
                            } else {
                                ++i;
                                break;
                            }
                        } else {
                            value += line[i];
                        }
                    }
                    i = std::min(line.find(';', i), line.size());
                } else {
                    const std::size_t end = std::min(line.find(';', i), line.size());
                    value = trim(line.substr(i, end - i));
                    i = end;
                }
                entry[key] = expand(value);
                ++i;  // past the ';'
            }
            result.push_back(entry);
        }
        return result;
    }
};

// A parameter of an entry; empty when the entry has none.
std::string value(const Entry& entry, const std::string& name) {
    auto it = entry.find(name);
    return it == entry.end() ? std::string() : it->second;
}

class InstallerScript : public ::testing::Test {
protected:
    const std::string tree = KESTRUNE_SOURCE_TREE;
    const std::string text = read_text(tree + "/installer/kestrune.iss");
    const InnoScript script{text};
    const std::string version = read_version({tree + "/version.txt"});
};

TEST_F(InstallerScript, TakesItsVersionFromVersionTxt) {
    ASSERT_FALSE(text.empty());
    // ISPP reads the first line of version.txt, found relative to the script's own folder.
    EXPECT_EQ(script.expressions.at("VersionFile"), R"(FileOpen(AddBackslash(SourcePath) + "..\version.txt"))");
    EXPECT_EQ(script.expressions.at("AppVersion"), "Trim(FileRead(VersionFile))");
    // Never written down a second time.
    EXPECT_EQ(text.find(version), std::string::npos) << version;
    EXPECT_EQ(script.setup("AppVersion"), "{#AppVersion}");
}

TEST_F(InstallerScript, MakesTheInstallerTheUpdateServiceLooksFor) {
    std::string output = *script.setup("OutputBaseFilename");
    const std::string use = "{#AppVersion}";
    ASSERT_NE(output.find(use), std::string::npos);
    output.replace(output.find(use), use.size(), version);
    const std::string installer = output + ".exe";  // Inno Setup adds the extension
    EXPECT_EQ(installer, installer_file_name(version));

    // A release carrying it and its checksum file is one the service installs from ...
    GiteaUpdateService service("0.0.1", std::string("https://gitea.example.org"));
    const Json release{
        {"tag_name", "v" + version},
        {"assets",
         Json::array({
             Json{{"name", installer}, {"browser_download_url", "https://gitea.example.org/a/" + installer}},
             Json{{"name", installer + ".sha256"}, {"browser_download_url", "https://gitea.example.org/a/c.sha256"}},
         })}};
    EXPECT_EQ(service._parse_release(release, version).installer_name, installer);

    // ... and one the clean-up at the next start removes from the update folder.
    test::TempDir dir;
    dir.write("updates/" + installer, "x");
    GiteaUpdateService local("0.0.1", std::string("https://gitea.example.org"), "o", "r", dir / "updates");
    EXPECT_EQ(local.cleanup_installers(), (InstallerCleanup{1, 0}));
}

TEST_F(InstallerScript, HonoursTheHandOffSwitchesAndRestartsWithUpdated) {
    // Switches Inno Setup 6 installers understand; the hand-off may pass no other.
    const std::vector<std::string> inno = {
        "/SP-",
        "/SILENT",
        "/VERYSILENT",
        "/SUPPRESSMSGBOXES",
        "/LOG",
        "/LOG=",
        "/NOCANCEL",
        "/NORESTART",
        "/RESTARTEXITCODE=",
        "/CLOSEAPPLICATIONS",
        "/DIR=",
        "/LANG=",
        "/NOCLOSEAPPLICATIONS",
        "/FORCECLOSEAPPLICATIONS",
        "/TASKS=",
        "/COMPONENTS=",
        "/NOICONS",
        "/GROUP=",
        "/RESTARTAPPLICATIONS",
        "/NORESTARTAPPLICATIONS",
    };
    const std::vector<std::string> passed = installer_arguments("C:\\Programme\\Kestrune", "C:\\u\\setup.log");
    for (const std::string& argument : passed) {
        const std::size_t equals = argument.find('=');
        const std::string name = equals == std::string::npos ? argument : argument.substr(0, equals + 1);
        EXPECT_NE(std::find(inno.begin(), inno.end(), name), inno.end()) << argument;
    }
    // The switches only work together with the script's settings.
    ASSERT_NE(std::find(passed.begin(), passed.end(), "/CLOSEAPPLICATIONS"), passed.end());
    EXPECT_TRUE(script.setup("CloseApplications") == "yes" || script.setup("CloseApplications") == "force");
    // Setup restarting the program itself would start it without "--updated", next to ours.
    EXPECT_EQ(script.setup("RestartApplications"), "no");
    // /DIR= names the running program's folder: the program is installed right in {app}, with the
    // uninstaller (unins000.exe, the installed copy's mark) beside it.
    EXPECT_EQ(script.setup("UninstallFilesDir").value_or("{app}"), "{app}");
    EXPECT_NE(script.setup("Uninstallable").value_or("yes"), "no");

    bool restarts = false;
    for (const Entry& run : script.entries("Run")) {
        if (value(run, "Parameters") == "--updated") {
            restarts = value(run, "Filename") == "{app}\\kestrune.exe" && value(run, "Check") == "WizardSilent" &&
                       value(run, "Flags").find("nowait") != std::string::npos &&
                       value(run, "Flags").find("skipifsilent") == std::string::npos;
        }
    }
    EXPECT_TRUE(restarts) << "no [Run] entry starts {app}\\kestrune.exe --updated after a silent installation";
}

TEST_F(InstallerScript, UninstallerRemovesTheAutostart) {
    EXPECT_EQ(script.defines.at("AutostartName"), TASK_NAME);
    EXPECT_EQ(script.defines.at("RunKeyPath"), RUN_KEY_PATH);

    // The scheduled task, removed with the command line the program's own switch-off uses.
    bool task_removed = false;
    for (const Entry& run : script.entries("UninstallRun")) {
        if (value(run, "Filename") == "{sys}\\schtasks.exe") {
            task_removed = value(run, "Parameters") == join_command_line(schtasks_delete_arguments());
        }
    }
    EXPECT_TRUE(task_removed);
    // The Run value of the fallback, in the uninstaller's code.
    EXPECT_NE(text.find("RegDeleteValue(HKEY_CURRENT_USER, '{#RunKeyPath}', '{#AutostartName}')"), std::string::npos);
}

}  // namespace
}  // namespace kestrune
