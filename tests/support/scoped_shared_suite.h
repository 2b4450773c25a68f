#pragma once
// An app-group suite of one test's own: a property-list file in a fresh temporary folder,
// removed with the folder at the end of the test. shared() is what the test hands to the
// code under test in place of the agent's suite. Neither HOME nor the settings change.
#include <filesystem>
#include <memory>
#include <system_error>

#include "networks/shared_settings.h"
#include "platform/user_defaults.h"
#include "support/temp_folder.h"

namespace testsupport {

class ScopedSharedSuite {
 public:
  ScopedSharedSuite()
      : folder_(makeTemporaryFolder("mopet-suite")),
        suite_(platform::UserDefaults::atPath((folder_ / "suite.plist").string())) {}
  ~ScopedSharedSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  ScopedSharedSuite(const ScopedSharedSuite&) = delete;
  ScopedSharedSuite& operator=(const ScopedSharedSuite&) = delete;

  platform::UserDefaults& suite() const { return *suite_; }
  // The suite to hand in: every open() returns this test's suite.
  networks::SharedSuite shared() const {
    return networks::SharedSuite([suite = suite_] { return suite; });
  }

 private:
  std::filesystem::path folder_;
  std::shared_ptr<platform::UserDefaults> suite_;
};

}  // namespace testsupport
