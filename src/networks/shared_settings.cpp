#include "networks/shared_settings.h"

#include "platform/user_defaults.h"

namespace networks {

std::optional<std::string> storedChildToken(const platform::UserDefaults& suite) {
  return suite.string(std::string(kSharedChildToken));
}

SharedSuite SharedSuite::appGroup(const platform::FileManager& files) {
  return SharedSuite([&files] { return platform::UserDefaults::suite(files, std::string(kAppGroup)); });
}

std::optional<std::string> SharedSuite::childToken() const {
  // A suite that cannot be opened holds no token.
  const auto suite = open();
  return suite ? storedChildToken(*suite) : std::nullopt;
}

}  // namespace networks
