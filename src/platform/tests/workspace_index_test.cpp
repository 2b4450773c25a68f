// What the desktop-entry index keeps: a long fixed argument as a digest that still tells
// the process that runs it from one that runs another, and no more of a folder's claims
// than its share, with the other folders still indexed.
#include "platform/workspace/workspace_index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fakes/capturing_log_sink.h"
#include "platform/log.h"
#include "platform/workspace/workspace.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testsupport::writeText;
using namespace std::string_literals;
using workspace_detail::EntryIndex;
using workspace_detail::indexDesktopEntries;
using workspace_detail::keptArgument;
using workspace_detail::keptArgumentMatches;

class WorkspaceIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::makeTemporaryFolder("workspace-index"); }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A program stand-in: an executable file that is no ELF file and no script.
  fs::path program(const std::string& name) {
    writeText(dir_ / "bin" / name, "stand-in\n", true);
    return dir_ / "bin" / name;
  }
  void entry(const std::string& folder, const std::string& name, const std::string& exec) {
    writeText(dir_ / folder / (name + ".desktop"),
              "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n");
  }
  std::string folder(const std::string& name) const { return (dir_ / name).string(); }

  // A process of the current user in a /proc-like tree: its stat, status, command line
  // and executable.
  void process(pid_t pid, const fs::path& exe, const std::vector<std::string>& commandLine) {
    const fs::path proc = dir_ / "proc" / std::to_string(pid);
    std::ostringstream stat;
    stat << pid << " (game) S 1 1 1 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 777 1000 100 18446744073709551615 0 0 0";
    writeText(proc / "stat", stat.str());
    writeText(proc / "status", "Name:\tgame\nUid:\t" + std::to_string(::getuid()) + "\t0\t0\t0\n");
    writeText(proc / "comm", "game\n");
    writeText(proc / "environ", "HOME=/home/u\0"s);
    writeText(proc / "cgroup", "0::/user.slice/user-1000.slice/session-2.scope\n");
    std::string text;
    for (const auto& argument : commandLine) text += argument + '\0';
    writeText(proc / "cmdline", text);
    fs::create_symlink(exe, proc / "exe");
    fs::create_symlink("/", proc / "cwd");
  }

  fs::path dir_;
};

std::size_t claims(const EntryIndex& index) {
  std::size_t count = 0;
  for (const auto& [file, names] : index.byFile) count += names.size();
  return count;
}

TEST(WorkspaceIndexArguments, ALongArgumentIsKeptAsADigestThatTellsItApart) {
  const std::string whole(std::size_t{60} * 1024, 'x');
  std::string sameHeadAndLength = whole;
  sameHeadAndLength.back() = 'y';
  const std::string kept = keptArgument(whole);
  EXPECT_LT(kept.size(), 80u);
  struct Case {
    const char* what;
    std::string kept;
    std::string argument;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"a short argument, kept whole", keptArgument("--level=3"), "--level=3", true},
      {"another short one", keptArgument("--level=3"), "--level=4", false},
      {"at the limit, kept whole", keptArgument(std::string(workspace_detail::kWholeArgument, 'a')),
       std::string(workspace_detail::kWholeArgument, 'a'), true},
      {"the long one itself", kept, whole, true},
      {"its head and length, another end", kept, sameHeadAndLength, false},
      {"shorter", kept, whole.substr(1), false},
      {"the kept form given as an argument", kept, kept, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keptArgumentMatches(c.kept, c.argument), c.matches) << c.what;
  }
}

TEST_F(WorkspaceIndexTest, AnEntryWithALongArgumentNamesOnlyTheProcessThatRunsIt) {
  const fs::path game = program("game");
  const std::string longArgument = "data:" + std::string(std::size_t{60} * 1024, 'd');
  std::string other = longArgument;
  other.back() = 'e';
  entry("applications", "long", game.string() + " " + longArgument + " %u");

  const auto index = indexDesktopEntries({folder("applications")}, "/bin");
  ASSERT_EQ(claims(index), 1u);
  const auto& kept = index.byFile.begin()->second.front();
  ASSERT_EQ(kept.fixedArguments.size(), 1u);
  EXPECT_LT(kept.fixedArguments.front().size(), 80u);

  process(200, game, {game.string(), longArgument, "file"});
  process(201, game, {game.string(), other});
  WorkspaceOptions options;
  options.procRoot = (dir_ / "proc").string();
  options.applicationFolders = {folder("applications")};
  LinuxWorkspace workspace(std::move(options));
  auto namesOf = [&](pid_t pid) {
    for (const auto& app : workspace.runningApplications()) {
      if (app->processIdentifier() == pid) return app->names();
    }
    return std::vector<std::string>{};
  };
  const auto named = namesOf(200);
  const auto notNamed = namesOf(201);
  EXPECT_NE(std::find(named.begin(), named.end(), "long"), named.end());
  EXPECT_EQ(std::find(notNamed.begin(), notNamed.end(), "long"), notNamed.end());
}

// A folder's claims are kept up to its share, with the line that says so; the next
// folder keeps its own, and the total stops what is past it.
TEST_F(WorkspaceIndexTest, WhatAFolderClaimsIsKeptUpToItsShareAndTheTotal) {
  const fs::path game = program("game");
  for (int i = 0; i < 40; ++i) {
    entry("child", "e" + std::to_string(100 + i),
          game.string() + " " + std::string(200, static_cast<char>('a' + (i % 26))));
  }
  for (int i = 0; i < 5; ++i) entry("system", "s" + std::to_string(i), game.string() + " --s" + std::to_string(i));
  CapturedOutput printed;

  const auto whole = indexDesktopEntries({folder("child"), folder("system")}, "/bin");
  EXPECT_EQ(claims(whole), 45u);
  EXPECT_TRUE(printed.take().empty());

  // Each claim costs a few hundred bytes here: 4 KiB holds some of the child's 40.
  const auto shared = indexDesktopEntries({folder("child"), folder("system")}, "/bin", {.keptBytesPerFolder = 4096});
  const auto count = claims(shared);
  EXPECT_GT(count, 5u);
  EXPECT_LT(count, 20u);
  std::size_t system = 0;
  for (const auto& [file, names] : shared.byFile) {
    system += static_cast<std::size_t>(
        std::count_if(names.begin(), names.end(), [](const auto& name) { return name.id.starts_with("s"); }));
  }
  EXPECT_EQ(system, 5u);
  auto lines = printed.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Desktop entries: " + folder("child") + " holds more than is read; only its first " +
                          std::to_string(count - 5) + " entries name applications");

  const auto total =
      indexDesktopEntries({folder("child"), folder("system")}, "/bin", {.keptBytesPerFolder = 4096, .keptBytes = 4096});
  EXPECT_EQ(claims(total), count - 5);
  lines = printed.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Desktop entries: " + folder("system") +
                          " holds more than is read; only its first 0 entries "
                          "name applications");
}

}  // namespace
}  // namespace platform
