#pragma once
// User defaults of one test's own: the standard domain in the home of a fresh temporary
// file manager (TempFiles) and an app-group suite (ScopedSharedSuite), both removed at
// the end of the test. Neither HOME nor the settings change: the test hands standard()
// and shared() to what it builds, as main hands the agent's own.
#include <memory>
#include <stdexcept>

#include "networks/shared_settings.h"
#include "platform/bundle.h"
#include "platform/user_defaults.h"
#include "support/scoped_shared_suite.h"
#include "support/temp_files.h"

namespace testsupport {

class ScopedUserDefaults {
 public:
  ScopedUserDefaults() : standard_(platform::UserDefaults::suite(home_.files(), bundleIdentifier())) {
    if (!standard_) throw std::logic_error("test set-up: the bundle identifier names no user-defaults domain");
  }
  ScopedUserDefaults(const ScopedUserDefaults&) = delete;
  ScopedUserDefaults& operator=(const ScopedUserDefaults&) = delete;

  // The standard domain: the one named by the main bundle's identifier, in this home.
  platform::UserDefaults& standard() const { return *standard_; }
  platform::UserDefaults& suite() const { return suite_.suite(); }
  // The app-group suite to hand in (ScopedSharedSuite::shared).
  networks::SharedSuite shared() const { return suite_.shared(); }
  // The file manager of the home the standard domain is in.
  platform::FileManager& files() { return home_.files(); }

  static const std::string& bundleIdentifier() { return platform::Bundle::main().bundleIdentifier(); }

 private:
  TempFiles home_;
  std::shared_ptr<platform::UserDefaults> standard_;
  ScopedSharedSuite suite_;
};

}  // namespace testsupport
