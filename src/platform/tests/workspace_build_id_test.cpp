// The build-id cache: a file is read again when its bytes change, even where its
// modification time is set back afterwards (its change time moves all the same).
#include "platform/workspace/workspace_build_id.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/temp_folder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<char> bytesOf(const std::string& hex) {
  std::vector<char> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

TEST(WorkspaceBuildId, ChangedBytesWithTheModificationTimeSetBackAreReadAgain) {
  const fs::path dir = testsupport::makeTemporaryFolder("build-id");
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{dir};
  const fs::path program = dir / "game";
  fs::copy_file(fs::canonical("/bin/sleep"), program);
  const auto before = workspace_detail::elfBuildId(program.string());
  if (!before) GTEST_SKIP() << "/bin/sleep carries no build-id note here";
  struct stat first {};
  ASSERT_EQ(::stat(program.c_str(), &first), 0);

  // The note's bytes changed in place: same inode, same size.
  std::vector<char> text;
  {
    std::ifstream in(program, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto id = bytesOf(*before);
  const auto at = std::search(text.begin(), text.end(), id.begin(), id.end());
  ASSERT_NE(at, text.end());
  *at = static_cast<char>(*at ^ 0x5a);
  // The change time has the kernel's coarse clock: write until it differs from the
  // one the first read saw, so the test does not depend on how fine that clock is.
  struct stat changed {};
  for (int attempt = 0; attempt < 200; ++attempt) {
    {
      std::fstream out(program, std::ios::binary | std::ios::in | std::ios::out);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const timespec times[2] = {first.st_atim, first.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, program.c_str(), times, 0), 0);
    ASSERT_EQ(::stat(program.c_str(), &changed), 0);
    if (!sameTime(changed.st_ctim, first.st_ctim)) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(sameTime(changed.st_ctim, first.st_ctim));
  ASSERT_TRUE(sameTime(changed.st_mtim, first.st_mtim));
  ASSERT_EQ(changed.st_ino, first.st_ino);
  ASSERT_EQ(changed.st_size, first.st_size);

  const auto after = workspace_detail::elfBuildId(program.string());
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(*after, *before);
  // Unchanged since: the cached value, the same as a fresh read would give.
  EXPECT_EQ(workspace_detail::elfBuildId(program.string()), after);
}

}  // namespace
}  // namespace platform
