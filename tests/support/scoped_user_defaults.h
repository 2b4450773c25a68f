#pragma once
// User defaults of one test's own: the standard domain in the home of a fresh temporary
// file manager (TempFiles) and an app-group suite (ScopedSharedSuite), both removed at
// the end of the test. Neither HOME nor the settings change: the test hands standard()
// and shared() to what it builds, as main hands the agent's own.
#include <memory>

#include "networks/shared_settings.h"
#include "platform/bundle.h"
#include "platform/user_defaults.h"
#include "support/scoped_shared_suite.h"
#include "support/temp_files.h"

namespace testsupport {

class ScopedUserDefaults {
 public:
  ScopedUserDefaults() = default;
  ScopedUserDefaults(const ScopedUserDefaults&) = delete;
  ScopedUserDefaults& operator=(const ScopedUserDefaults&) = delete;

  // The standard domain: the one named by the main bundle's identifier, in this home.
  platform::UserDefaults& standard() const { return *standard_; }
  platform::UserDefaults& suite() const { return suite_.suite(); }
  // The app-group suite to hand in (ScopedSharedSuite::shared).
  networks::SharedSuite shared() const { return suite_.shared(); }

 private:
  TempFiles home_;
  const std::shared_ptr<platform::UserDefaults> standard_ =
      platform::UserDefaults::standard(home_.files(), platform::Bundle::main());
  ScopedSharedSuite suite_;
};

}  // namespace testsupport
