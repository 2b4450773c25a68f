// Where this process's own control group lies, for tests that make a real group below it.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Which hierarchy to take where both are mounted (the hybrid layout): the one the code
// under test reads first.
enum class PreferHierarchy { unified, namedSystemd };

// The mount point of the desktop's hierarchy (cgroup v2, or the hybrid layout's
// name=systemd one) and this process's group in it; empty when there is none.
inline std::pair<std::filesystem::path, std::string> systemdHierarchy(PreferHierarchy prefer) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::filesystem::path unified;
  std::filesystem::path named;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    const auto dash = std::find(words.begin(), words.end(), "-");
    if (words.size() < 5 || dash == words.end() || dash + 1 == words.end()) continue;
    if (*(dash + 1) == "cgroup2" && unified.empty()) unified = words[4];
    if (*(dash + 1) == "cgroup" && line.find("name=systemd") != std::string::npos) named = words[4];
  }
  if (prefer == PreferHierarchy::unified && !unified.empty()) named.clear();
  if (prefer == PreferHierarchy::namedSystemd && !named.empty()) unified.clear();
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    const auto at = line.find(":name=systemd:");
    if (!named.empty() && at != std::string::npos) return {named, line.substr(at + 14)};
    if (!unified.empty() && line.starts_with("0::")) return {unified, line.substr(3)};
  }
  return {};
}

}  // namespace test_support
