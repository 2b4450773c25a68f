#pragma once
// The settings the companion application shares with the agent through its app group,
// and the service's hosts. The agent only reads the shared suite (the usage counter
// aside).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {
class FileManager;
class UserDefaults;
}  // namespace platform

namespace networks {

inline constexpr std::string_view kAppGroup = "group.so.velmorhome.mopet";
inline constexpr std::string_view kSharedChildToken = "sharedChildToken";
inline constexpr std::string_view kSchoolFamilyApiAgent = "SCHOOL_FAMILYAPI_AGENT";
inline constexpr std::string_view kMacosPassword = "MACOS_PASSWORD";
inline constexpr std::string_view kDeviceUsage = "device_usage";

// The two hosts of the service's REST API and Socket.IO endpoint, and the
// device-management host (plain http on port 5050). Kept here, and only here.
inline constexpr std::string_view kFamilyApiHost = "api.family.mopet.velmorhome.so";
inline constexpr std::string_view kSchoolApiHost = "api.school.mopet.velmorhome.so";
inline constexpr std::string_view kDeviceManagementHost = "192.0.2.10";
inline constexpr int kDeviceManagementPort = 5050;

// The child's bearer token under "sharedChildToken" of a suite the caller has opened;
// none when absent.
std::optional<std::string> storedChildToken(const platform::UserDefaults& suite);

// The app-group suite, as handed to every part of the agent that reads it: main builds
// one over its file manager (appGroup) and hands copies down; a test builds one over a
// suite of its own. It opens the suite anew at every call, as the companion application
// writes it meanwhile. Copyable; safe to use from any thread when its opener is.
class SharedSuite {
 public:
  // Opens the suite; none when it cannot be opened.
  using Opener = std::function<std::shared_ptr<platform::UserDefaults>()>;

  // Opens none: no token, no choice of backend, no password.
  SharedSuite() = default;
  explicit SharedSuite(Opener open) : open_(std::move(open)) {}
  // The suite kAppGroup in the home of `files`, which must outlive every copy.
  static SharedSuite appGroup(const platform::FileManager& files);

  // The suite, opened now; none when it cannot be opened (or this opens none).
  std::shared_ptr<platform::UserDefaults> open() const { return open_ ? open_() : nullptr; }
  // storedChildToken over a fresh open(); none when the suite cannot be opened. Every
  // use of the token that has no suite open already reads it here.
  std::optional<std::string> childToken() const;

 private:
  Opener open_;
};

}  // namespace networks
