#include "networks/keychain_source.h"

#include "networks/uuid.h"

namespace networks {

platform::OSStatus KeyChain::save(const std::string& key, const platform::Data& data) const {
  store_.deleteItem(key);  // its status does not matter: there may be no item
  return store_.add(key, data);
}

std::optional<platform::Data> KeyChain::load(const std::string& key) const {
  platform::Data value;
  if (store_.copyMatching(key, value) != platform::errSecSuccess) return std::nullopt;
  return value;
}

std::string KeyChain::createUniqueID() const { return createUUIDString(); }

}  // namespace networks
