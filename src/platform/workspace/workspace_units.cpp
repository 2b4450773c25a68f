#include "platform/workspace/workspace_units.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "platform/workspace/workspace_files.h"

namespace platform::workspace_detail {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The parts of a unit name between unescaped dashes (an escaped one is "\x2d").
std::vector<std::string_view> dashParts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string joined(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '-';
    out.append(parts[i]);
  }
  return out;
}

bool strip(std::string_view& text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return false;
  text.remove_suffix(suffix.size());
  return true;
}

// The application id an "app-..." unit name carries, if any.
std::optional<std::string> applicationIdOfUnit(std::string_view unit) {
  if (!unit.starts_with("app-")) return std::nullopt;
  unit.remove_prefix(4);
  bool dropRandom = false;  // the last dash part is the instance's random
  if (strip(unit, ".scope")) {
    dropRandom = true;
  } else if (strip(unit, ".service")) {
    const auto at = unit.find('@');
    if (at != std::string_view::npos) unit = unit.substr(0, at);
    dropRandom = at == std::string_view::npos && dashParts(unit).size() >= 3;
  } else if (!strip(unit, ".slice")) {
    return std::nullopt;
  }
  auto parts = dashParts(unit);
  if (dropRandom && parts.size() >= 2) parts.pop_back();
  if (std::any_of(parts.begin(), parts.end(), [](std::string_view part) { return part.empty(); })) return std::nullopt;
  // A launcher's name has no dash: what follows the first one is the id.
  std::string id = parts.size() == 1 ? std::string(parts[0]) : joined(parts, 1, parts.size());
  id = unescapeUnitName(id);
  if (id.empty()) return std::nullopt;
  return id;
}

bool isUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : hexValue(text[i]) < 0) return false;
  }
  return true;
}

// "snap.<instance>.<app>[-<uuid>|.<uuid>][.scope|.service]": the snap's names.
void addSnapNames(std::string_view part, UnitNames& found) {
  if (!part.starts_with("snap.")) return;
  part.remove_prefix(5);
  const auto dot = part.find('.');
  if (dot == std::string_view::npos || dot == 0) return;
  const std::string_view instance = part.substr(0, dot);
  const bool valid = std::all_of(instance.begin(), instance.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!valid) return;
  addName(found.names, std::string(instance));
  const auto underscore = instance.find('_');
  if (underscore != std::string_view::npos && underscore > 0) {
    addName(found.names, std::string(instance.substr(0, underscore)));
  }
  std::string_view app = part.substr(dot + 1);
  // A scope is one launch of the app: a random (a UUID) follows its name.
  if (strip(app, ".scope")) {
    if (app.size() > 37 && isUuid(app.substr(app.size() - 36))) {
      app.remove_suffix(37);
    } else if (const auto dash = app.rfind('-'); dash != std::string_view::npos) {
      app = app.substr(0, dash);
    }
  } else {
    strip(app, ".service");
  }
  if (app.empty() || app.find('.') != std::string_view::npos) return;  // a hook, or no app
  std::string prefix(instance);
  if (underscore != std::string_view::npos) prefix[underscore] = '+';
  addName(found.names, prefix + "_" + std::string(app));
  found.namesApplication = true;
}

}  // namespace

std::string unescapeUnitName(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && hexValue(text[i + 2]) >= 0 &&
        hexValue(text[i + 3]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 2]) * 16 + hexValue(text[i + 3]));
      i += 3;
      continue;
    }
    out += text[i];
  }
  return out;
}

UnitNames unitNames(std::string_view cgroupText) {
  UnitNames found;
  while (!cgroupText.empty()) {
    const auto end = cgroupText.find('\n');
    std::string_view line = cgroupText.substr(0, end);
    cgroupText = end == std::string_view::npos ? std::string_view() : cgroupText.substr(end + 1);
    // "<hierarchy>:<controllers>:<path>"
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const bool systemd = (line.substr(0, first) == "0" && controllers.empty()) || controllers == "name=systemd";
    std::string_view path = line.substr(second + 1);
    while (!path.empty()) {
      const auto slash = path.find('/');
      const std::string_view part = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      addSnapNames(part, found);
      if (!systemd) continue;
      if (auto id = applicationIdOfUnit(part)) {
        addName(found.names, std::move(*id));
        found.namesApplication = true;
      }
    }
  }
  return found;
}

namespace {

// The most of a unit file or drop-in that is read, and of the drop-ins of one folder.
constexpr std::size_t kUnitFileLimit = std::size_t{64} * 1024;
constexpr std::size_t kMaxDropIns = 32;
constexpr std::size_t kMaxKeptUnits = 256;
// Where the user manager looks for a program an Exec line names without a folder.
constexpr const char* kUnitSearchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr std::string_view kExecKeys[] = {"ExecCondition", "ExecStartPre", "ExecStart",   "ExecStartPost",
                                          "ExecReload",    "ExecStop",     "ExecStopPost"};

// "name@.service" for "name@instance.service"; empty for a unit that is no instance.
std::string templateOf(const std::string& unit) {
  const auto at = unit.find('@');
  const auto dot = unit.rfind('.');
  if (at == std::string::npos || dot == std::string::npos || dot <= at + 1) return {};
  return unit.substr(0, at + 1) + unit.substr(dot);
}

// The names under which a folder holds the unit's definition or changes to it: the
// unit, its template, and the drop-in folders that apply to it (its own, its
// template's, each dash prefix's "a-b-.service.d", the type's "service.d").
std::vector<std::string> definitionNames(const std::string& unit, const std::string& unitTemplate) {
  std::vector<std::string> names{unit, unit + ".d"};
  if (!unitTemplate.empty()) {
    names.push_back(unitTemplate);
    names.push_back(unitTemplate + ".d");
  }
  const auto dot = unit.rfind('.');
  if (dot == std::string::npos) return names;
  const std::string type = unit.substr(dot + 1);
  for (std::size_t dash = unit.find('-'); dash != std::string::npos && dash < dot; dash = unit.find('-', dash + 1)) {
    names.push_back(unit.substr(0, dash + 1) + "." + type + ".d");
  }
  names.push_back(type + ".d");
  return names;
}

std::string inFolder(const std::string& folder, const std::string& name) {
  std::string path = folder;
  path += '/';
  path += name;
  return path;
}

bool isThere(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The words of an Exec value: split at blanks, quotes taken off.
std::vector<std::string> execWords(std::string_view value) {
  std::vector<std::string> words;
  std::string word;
  char quote = 0;
  bool inWord = false;
  for (char c : value) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      else word += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      inWord = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

void addProgram(std::string word, std::vector<std::string>& programs, int scriptDepth = 0);

// A script program runs as its interpreter: the program of its "#!" line (an `env`
// there looked through) is the unit's too, a chain of them as deep as the kernel goes.
void addInterpreter(const std::string& script, std::vector<std::string>& programs, int scriptDepth) {
  constexpr int kMaxScriptDepth = 5;
  std::string head;
  if (scriptDepth >= kMaxScriptDepth || !readRegularFile(script, head, 256) || !head.starts_with("#!")) return;
  const auto words = execWords(std::string_view(head).substr(2, head.find('\n') - 2));
  if (words.empty()) return;
  addProgram(words[0], programs, scriptDepth + 1);
  if (baseName(words[0]) == "env" && words.size() > 1 && !words[1].starts_with('-')) {
    addProgram(words[1], programs, scriptDepth + 1);
  }
}

void addProgram(std::string word, std::vector<std::string>& programs, int scriptDepth) {
  if (word.empty() || word.find_first_of("%$") != std::string::npos) return;  // known only when run
  if (!word.starts_with('/')) {
    auto found = findExecutable(word, kUnitSearchPath);
    if (!found) return;
    word = std::move(*found);
  }
  std::error_code error;
  const auto real = std::filesystem::canonical(word, error);
  if (!error) addName(programs, real.string());
  addInterpreter(word, programs, scriptDepth);
  addName(programs, std::move(word));
}

// The programs of one Exec value: the first word of each command (after the prefixes
// "@-:+!|"), and the program an `env` there runs.
void addCommandPrograms(std::string_view value, std::vector<std::string>& programs) {
  bool first = true;
  bool afterEnv = false;
  for (auto& word : execWords(value)) {
    if (word == ";") {
      first = true;
      continue;
    }
    if (first) {
      first = false;
      word.erase(0, word.find_first_not_of("@-:+!|"));
      afterEnv = baseName(word) == "env";
      addProgram(word, programs);
    } else if (afterEnv && !word.starts_with('-') && word.find('=') == std::string::npos) {
      afterEnv = false;
      addProgram(word, programs);
    }
  }
}

// The programs of the Exec lines of a unit file or drop-in (continued lines joined).
void addExecPrograms(const std::string& path, std::vector<std::string>& programs) {
  std::string text;
  if (!readRegularFile(path, text, kUnitFileLimit)) return;
  std::string line;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    line.append(text, start, end - start);
    start = end + 1;
    if (line.ends_with('\\')) {
      line.back() = ' ';
      continue;
    }
    const std::string trimmed = trim(line);
    line.clear();
    const auto equals = trimmed.find('=');
    if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';' || equals == std::string::npos) continue;
    const std::string key = trim(std::string_view(trimmed).substr(0, equals));
    if (std::find(std::begin(kExecKeys), std::end(kExecKeys), key) == std::end(kExecKeys)) continue;
    addCommandPrograms(trim(std::string_view(trimmed).substr(equals + 1)), programs);
  }
}

// The ".conf" files of a drop-in folder, in name order, at most kMaxDropIns.
std::vector<std::string> dropInFiles(const std::string& folder) {
  std::vector<std::string> files;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return files;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): readdir is safe on a stream no other thread uses.
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() > 5 && name.ends_with(".conf")) files.push_back(inFolder(folder, std::string(name)));
    if (files.size() > kMaxDropIns * 4) break;
  }
  ::closedir(dir);
  std::sort(files.begin(), files.end());
  if (files.size() > kMaxDropIns) files.resize(kMaxDropIns);
  return files;
}

std::optional<std::vector<std::string>> readSystemUnitPrograms(const UnitFolders& folders, const std::string& unit) {
  const std::string unitTemplate = templateOf(unit);
  const auto names = definitionNames(unit, unitTemplate);
  for (const auto& folder : folders.user) {
    for (const auto& name : names) {
      if (isThere(inFolder(folder, name))) return std::nullopt;  // the user's own, or changed by the user
    }
  }
  std::optional<std::string> file;
  for (const auto& folder : folders.system) {
    if (isThere(inFolder(folder, unit))) file = inFolder(folder, unit);
    else if (!unitTemplate.empty() && isThere(inFolder(folder, unitTemplate))) file = inFolder(folder, unitTemplate);
    if (file) break;
  }
  if (!file) return std::nullopt;
  std::vector<std::string> programs;
  addExecPrograms(*file, programs);
  for (const auto& folder : folders.system) {
    for (const auto& name : names) {
      if (!name.ends_with(".d")) continue;
      for (const auto& dropIn : dropInFiles(inFolder(folder, name))) addExecPrograms(dropIn, programs);
    }
  }
  return programs;
}

using FolderStamp = std::tuple<bool, dev_t, ino_t, long long, long>;

std::vector<FolderStamp> stampsOf(const UnitFolders& folders) {
  std::vector<FolderStamp> stamps;
  for (const auto* list : {&folders.system, &folders.user}) {
    for (const auto& folder : *list) {
      struct stat info {};
      if (::stat(folder.c_str(), &info) != 0) stamps.emplace_back(false, 0, 0, 0, 0);
      else stamps.emplace_back(true, info.st_dev, info.st_ino, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    }
  }
  return stamps;
}

struct KeptUnit {
  std::vector<FolderStamp> stamps;
  std::optional<std::vector<std::string>> programs;
};

struct UnitCache {
  std::mutex mutex;
  std::map<std::string, KeptUnit> units;  // by the folders and the unit's name
};

UnitCache& unitCache() {
  static UnitCache cache;
  return cache;
}

}  // namespace

std::optional<std::vector<std::string>> systemUnitPrograms(const UnitFolders& folders, const std::string& unit) {
  if (unit.empty() || unit.find('/') != std::string::npos || unit.starts_with('.')) return std::nullopt;
  std::string key;
  for (const auto* list : {&folders.system, &folders.user}) {
    for (const auto& folder : *list) key.append(folder).push_back('\n');
    key.push_back('\n');
  }
  key += unit;
  auto stamps = stampsOf(folders);
  UnitCache& cache = unitCache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.units.find(key); it != cache.units.end() && it->second.stamps == stamps) {
      return it->second.programs;
    }
  }
  auto programs = readSystemUnitPrograms(folders, unit);
  std::lock_guard lock(cache.mutex);
  if (cache.units.size() >= kMaxKeptUnits) cache.units.clear();
  cache.units[key] = {std::move(stamps), programs};
  return programs;
}

}  // namespace platform::workspace_detail
