#pragma once
// The agent's small persistent state about the child and this device, over the
// agent's standard user defaults (read and written) and the app-group suite (from
// which only the bearer token is read).
#include <optional>
#include <string>

#include "networks/me_model.h"
#include "networks/replies.h"
#include "networks/shared_settings.h"
#include "platform/user_defaults.h"

namespace networks {

// The agent has one: main builds it over its standard store and its app-group suite and
// hands it to what uses it. The operations are virtual, as in the method table they come
// from. Tests build their own over stores of their own, and stand for a restart of the
// process by building another over the same stores.
class ChildUser {
 public:
  // Reads and writes `store`, which must outlive it; reads the token from `shared`.
  ChildUser(platform::UserDefaults& store, SharedSuite shared);
  ChildUser(const ChildUser&) = delete;
  ChildUser& operator=(const ChildUser&) = delete;
  virtual ~ChildUser() = default;

  platform::UserDefaults& userDefault;  // the store of every entry but the token
  std::optional<MeModel> me;            // in memory only

  // The device's identifier, made and stored under "CHILD_UUID" on first read.
  virtual std::string uniqueId();
  // Stores the login record as JSON data under "ACCESS_TOKEN", after printing
  // "ACCESS_TOKEN: " and the token masked (maskedToken); none removes it.
  virtual void save(const std::optional<DeviceLoginModel>& tokenModel);
  // Whether "ACCESS_TOKEN" holds data that decodes as a login record.
  virtual bool tokenExist() const;
  // "sharedChildToken" of the app-group suite, or empty text.
  virtual std::string token() const;

  virtual bool isInstalledProfile() const;
  virtual bool isSyncedApps() const;
  virtual bool isScreentimeEnabled() const;
  virtual void installProfile(bool installed);
  virtual void setSyncApps(bool synced);
  virtual void setScreentimeEnabled(bool enabled);

  virtual void removeUniqueId();
  // Removes the login record and the identifier, and clears the profile flag.
  virtual void removeChildData();
  virtual void setMe(MeModel model);

 private:
  SharedSuite shared_;
  std::string accessTokenKey = "ACCESS_TOKEN";
  std::string uniqeIdKey = "CHILD_UUID";
  std::string installProfileKey = "INSTALLED_PROFILE";
  std::string enabledScreentimeKey = "ENABLED_SCREENTIME";
  std::string schoolFamilyAPI = "SCHOOL_FAMILYAPI";  // a key name nothing reads
  std::string syncedApps = "SYNCED_APPS";
};

}  // namespace networks
