// Probes of what the machine has, and a command's output, for tests that start real
// system peers (a session bus, python-dbusmock, an X server).
#pragma once

#include <stdio.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

namespace test_support {

// The probes run before a test starts threads of its own.
// NOLINTBEGIN(concurrency-mt-unsafe)
inline bool onPath(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A Python that has python-dbusmock: the system's first (a user's own Python may
// come first on PATH), else the one on PATH.
inline std::optional<std::string> dbusmockPython() {
  for (const char* candidate : {"/usr/bin/python3", "python3"}) {
    const std::string probe = std::string(candidate) + " -c 'import dbusmock' >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) return candidate;
  }
  return std::nullopt;
}
// NOLINTEND(concurrency-mt-unsafe)

// What a shell command prints on its standard output, with its standard error too
// when asked.
inline std::string commandOutput(const std::string& command, bool withErrors) {
  std::string out;
  FILE* pipe = ::popen((command + (withErrors ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) out += buffer.data();
  ::pclose(pipe);
  return out;
}

}  // namespace test_support
