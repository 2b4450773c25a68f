#pragma once
// Where Steam installs a game: the library folders that libraryfolders.vdf lists and
// the "installdir" of each game's steamapps/appmanifest_<N>.acf. Internal to the
// workspace.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::workspace_detail {

// One node of a KeyValues text (Steam's .vdf and .acf files): a text value, or a group
// of keyed nodes in file order.
struct KeyValues {
  std::string key;
  std::string text;
  std::vector<KeyValues> children;
  bool isGroup = false;
  // The first child with this key, compared without case as Steam does; null if none.
  const KeyValues* find(std::string_view wanted) const;
};

// How much of a KeyValues text is read: the files belong to the child's account.
struct KeyValuesLimits {
  std::size_t bytes = std::size_t{1} << 20;
  std::size_t nodes = 20000;
  int depth = 16;
};

// The nodes of a KeyValues text: quoted or bare words, "{" and "}", "//" comments;
// in a quoted word \" \\ \n \t are escapes. What is past a limit or malformed ends the
// reading there (what came before is kept).
KeyValues parseKeyValues(std::string_view text, const KeyValuesLimits& limits = {});

// Steam's library folders under its installation folders (`roots`, e.g. ~/.steam/steam
// and ~/.local/share/Steam): each root itself and every "path" (or, in the older
// layout, every numbered value) of its steamapps/libraryfolders.vdf or
// config/libraryfolders.vdf; each once, links resolved.
std::vector<std::string> steamLibraries(const std::vector<std::string>& roots);

// The install folders of the Steam game `appId` in those libraries:
// "<library>/steamapps/common/<installdir>" where <library>/steamapps/appmanifest_<N>.acf
// names it. An installdir that is empty, absolute or leaves the common folder is none.
std::vector<std::string> steamInstallFolders(const std::vector<std::string>& libraries, const std::string& appId);

}  // namespace platform::workspace_detail
