#include "platform/workspace/workspace_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>

#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/workspace/workspace_build_id.h"
#include "platform/workspace/workspace_entries.h"
#include "platform/workspace/workspace_programs.h"
#include "platform/workspace/workspace_steam.h"

namespace platform::workspace_detail {

namespace {

// The most of a script program that is read for its `exec` lines.
constexpr std::size_t kScriptLimit = std::size_t{64} * 1024;

// A program an entry names, as found once per index.
struct ResolvedProgram {
  std::string path;
  FileIdentity file;
  bool launcher = false;     // a shell or launcher, also through a link (/snap/bin/x to snap)
  bool interpreter = false;  // an interpreter or runtime
  bool script = false;       // starts with "#!"
  std::optional<std::string> buildId;
};

// A file's name after every link (the name the kernel runs it by).
std::string realName(const std::string& path) {
  std::error_code error;
  const auto real = std::filesystem::canonical(path, error);
  return error ? baseName(path) : real.filename().string();
}

bool startsWithHashBang(const std::string& path) {
  std::string head;
  return readRegularFile(path, head, 2) && head == "#!";
}

// A shell word's variables ("$NAME", "${NAME}") replaced by the values assigned to
// them; nullopt when one has no value known here.
std::optional<std::string> expanded(const std::string& word, const std::map<std::string, std::string>& variables) {
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '$') {
      out += word[i];
      continue;
    }
    const bool braced = i + 1 < word.size() && word[i + 1] == '{';
    std::size_t start = i + (braced ? 2 : 1);
    std::size_t end = start;
    while (end < word.size() && (std::isalnum(static_cast<unsigned char>(word[end])) != 0 || word[end] == '_')) ++end;
    if (end == start || (braced && (end >= word.size() || word[end] != '}'))) return std::nullopt;
    const auto value = variables.find(word.substr(start, end - start));
    if (value == variables.end()) return std::nullopt;
    out += value->second;
    i = braced ? end : end - 1;
  }
  return out;
}

// A line "NAME=value" (or "export NAME=value", "readonly NAME=value") whose value is
// one plain word: the variable and its value, quotes removed.
std::optional<std::pair<std::string, std::string>> assignmentOf(const std::string& line,
                                                                const std::map<std::string, std::string>& known) {
  std::istringstream words(line);
  std::string word;
  if (!(words >> word)) return std::nullopt;
  if ((word == "export" || word == "readonly") && !(words >> word)) return std::nullopt;
  std::string rest;
  if (words >> rest && !rest.starts_with('#')) return std::nullopt;  // a command after it
  const auto equals = word.find('=');
  if (equals == std::string::npos || equals == 0) return std::nullopt;
  const std::string name = word.substr(0, equals);
  if (std::isdigit(static_cast<unsigned char>(name[0])) != 0 || !std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
      })) {
    return std::nullopt;
  }
  std::string value = word.substr(equals + 1);
  std::erase_if(value, [](char c) { return c == '"' || c == '\''; });
  if (value.find_first_of("`*?(") != std::string::npos) return std::nullopt;
  auto resolvedValue = expanded(value, known);
  if (!resolvedValue) return std::nullopt;
  return std::pair{name, std::move(*resolvedValue)};
}

// The absolute paths that the `exec` commands of a script name: the program it runs
// in its place and the files given to it ("exec java -jar /usr/share/x/x.jar"). A
// variable assigned one plain value in the script ("MONO_EXE=/usr/lib/x/x.exe") is
// read as that value; words with any other variable or a pattern are not known here.
std::vector<std::string> execPathsOf(const std::string& scriptPath) {
  std::string text;
  std::vector<std::string> paths;
  if (!readRegularFile(scriptPath, text, kScriptLimit)) return paths;
  std::map<std::string, std::string> variables;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (auto assignment = assignmentOf(line, variables)) {
      if (variables.size() < 256 || variables.contains(assignment->first))
        variables.insert_or_assign(assignment->first, assignment->second);
      continue;
    }
    std::istringstream words(line);
    bool inExec = false;
    for (std::string word; words >> word;) {
      if (word.starts_with('#')) break;
      if (word == ";" || word == "&&" || word == "||" || word == "|") {
        inExec = false;
        continue;
      }
      if (word == "exec") {
        inExec = true;
        continue;
      }
      if (!inExec) continue;
      std::erase_if(word, [](char c) { return c == '"' || c == '\''; });
      auto value = expanded(word, variables);
      if (value && value->starts_with('/') && value->find_first_of("$*?`") == std::string::npos) {
        paths.push_back(std::move(*value));
      }
    }
  }
  return paths;
}

// FNV-1a: a digest that stays the same from one run of the agent to the next.
std::uint64_t digestOf(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

constexpr std::size_t kKeptHead = 32;

// The long form: NUL, 16 hex digits of the digest, ':', the length, ':', the first bytes.
std::string longForm(std::string_view argument) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string kept(1, '\0');
  const std::uint64_t digest = digestOf(argument);
  for (int shift = 60; shift >= 0; shift -= 4) kept += kDigits[(digest >> shift) & 0xf];
  kept += ':';
  kept += std::to_string(argument.size());
  kept += ':';
  kept.append(argument.substr(0, kKeptHead));
  return kept;
}

// What one claim costs as kept: the claim, its strings' heap, and a share of the
// containers' nodes and slack.
std::size_t keptCost(const EntryName& name) {
  constexpr std::size_t kOverhead = 64;
  std::size_t cost = sizeof(EntryName) + kOverhead + name.id.capacity();
  for (const auto& argument : name.fixedArguments) cost += sizeof(std::string) + argument.capacity();
  return cost;
}

class IndexBuilder {
 public:
  IndexBuilder(std::string searchPath, IndexLimits limits, const std::vector<std::string>& steamRoots)
      : searchPath_(std::move(searchPath)), limits_(limits), steamRoots_(steamRoots) {}

  void addFolder(const std::string& folder);
  // Indexes what bindings keep, as the entries would (their own claims came first).
  void addBindings(const std::map<std::string, EntryClaims>& bound);
  const std::unordered_map<std::string, EntryClaims>& claims() const { return index_.claimsById; }
  EntryIndex take();

 private:
  void addEntry(const DesktopEntry& entry);
  void addSteamEntry(const std::string& id, const std::string& game);
  void addInterpreterCommand(const std::string& id, const ResolvedProgram& interpreter,
                             const std::vector<std::string>& fixed);
  void addProgram(const ResolvedProgram& program, EntryName name);
  void claim(const ResolvedProgram& program, const EntryName& name, bool byBuildId);
  const std::optional<ResolvedProgram>& resolve(const std::string& program);

  std::string searchPath_;
  IndexLimits limits_;
  const std::vector<std::string>& steamRoots_;
  std::optional<std::vector<std::string>> steamLibraries_;  // read at the first Steam entry
  EntryIndex index_;
  std::size_t kept_ = 0;  // what the claims so far cost, all folders together
  std::unordered_map<std::string, std::optional<ResolvedProgram>> resolved_;
  std::unordered_map<std::string, std::vector<std::string>> execPaths_;  // by script path
};

const std::optional<ResolvedProgram>& IndexBuilder::resolve(const std::string& program) {
  auto [it, inserted] = resolved_.try_emplace(program);
  if (!inserted) return it->second;
  auto path = findExecutable(program, searchPath_);
  if (!path && program.starts_with('/') && isRegularFile(program)) path = program;  // a file given to exec
  auto file = path ? identityOf(*path) : std::nullopt;
  if (!file) return it->second;
  ResolvedProgram found;
  found.path = *path;
  found.file = *file;
  // By the name it is called and by its real file: /usr/bin/cli leads to mono-sgen.
  const std::string real = realName(*path);
  found.launcher = isLauncher(program) || isLauncher(real) || baseName(program) == "env" || real == "env";
  found.interpreter = isInterpreter(program) || isInterpreter(real);
  found.script = startsWithHashBang(*path);
  if (!found.script) found.buildId = elfBuildId(*path);
  it->second = std::move(found);
  return it->second;
}

// One claim of an entry on a program's file, kept by path for the bindings too, with
// what each copy costs counted against the index's cap.
void IndexBuilder::claim(const ResolvedProgram& program, const EntryName& name, bool byBuildId) {
  const std::optional<std::string> buildId = byBuildId ? program.buildId : std::nullopt;
  const std::size_t cost = keptCost(name);
  if (buildId) {
    index_.byBuildId[*buildId].push_back(name);
    kept_ += cost;
  }
  index_.byFile[program.file].push_back(name);
  kept_ += cost;
  auto& programs = index_.claimsById[name.id].programs;
  if (programs.size() < Bindings::kMaxClaims) {
    programs.push_back({program.path, buildId, name});
    kept_ += cost + program.path.capacity() + (buildId ? buildId->capacity() : 0);
  }
}

void IndexBuilder::addProgram(const ResolvedProgram& program, EntryName name) {
  for (auto& argument : name.fixedArguments) argument = keptArgument(std::move(argument));
  if (program.script) {
    auto [paths, inserted] = execPaths_.try_emplace(program.path);
    if (inserted) paths->second = execPathsOf(program.path);
    for (const auto& path : paths->second) {
      // A runtime or launcher a script execs is never the entry's program; what it runs is.
      const auto& target = resolve(path);
      if (!target || target->launcher || target->interpreter) continue;
      claim(*target, {name.id, {}, target->script}, false);
    }
  }
  claim(program, name, true);
}

// An entry that runs an interpreter or runtime names the processes that run its fixed
// script: through the interpreter with those arguments, and through the script's own
// file. Without a fixed script it names nothing (every program of that runtime would
// be the entry's), and where its id is the runtime's own name, that name no longer
// names the runtime's programs either.
void IndexBuilder::addInterpreterCommand(const std::string& id, const ResolvedProgram& interpreter,
                                         const std::vector<std::string>& fixed) {
  auto script = scriptArgument(realName(interpreter.path), fixed);
  if (!script) script = scriptArgument(baseName(interpreter.path), fixed);
  if (!script) {
    if (id == baseName(interpreter.path) || id == realName(interpreter.path)) index_.runtimeIds.insert(id);
    return;
  }
  EntryName name{id, fixed, true};
  for (auto& argument : name.fixedArguments) argument = keptArgument(std::move(argument));
  claim(interpreter, name, false);
  if (!fixed[*script].starts_with('/')) return;
  const auto& file = resolve(fixed[*script]);
  if (!file || file->launcher) return;
  const auto offset = static_cast<std::ptrdiff_t>(*script) + 1;
  addProgram(*file, {id, std::vector<std::string>(fixed.begin() + offset, fixed.end()), true});
}

// A Steam entry names its game by the game id of the processes' environment and by
// the folder Steam installed the game in.
void IndexBuilder::addSteamEntry(const std::string& id, const std::string& game) {
  index_.bySteamGame[game].push_back(id);
  auto& claims = index_.claimsById[id];
  addName(claims.steamGames, game);
  kept_ += sizeof(std::string) * 3 + game.capacity() * 2 + id.capacity();
  if (!steamLibraries_) steamLibraries_ = steamLibraries(steamRoots_);
  for (auto& folder : steamInstallFolders(*steamLibraries_, game)) {
    kept_ += sizeof(std::string) * 3 + folder.capacity() * 2 + id.capacity();
    index_.bySteamFolder[folder].push_back(id);
    if (claims.steamFolders.size() < Bindings::kMaxClaims) addName(claims.steamFolders, std::move(folder));
  }
}

void IndexBuilder::addEntry(const DesktopEntry& entry) {
  auto command = entryCommand(entry);
  std::optional<FileIdentity> execFile;
  if (command && command->steamGame) {
    addSteamEntry(entry.id, *command->steamGame);
    return;  // the client is not the game: TryExec (the client) names nothing either
  }
  if (command) {
    if (const auto& program = resolve(command->program); program && !program->launcher) {
      execFile = program->file;
      if (program->interpreter) {
        addInterpreterCommand(entry.id, *program, command->fixedArguments);
      } else {
        addProgram(*program, {entry.id, command->fixedArguments, program->script});
      }
    }
  }
  if (entry.tryExec.empty()) return;
  const auto& tried = resolve(entry.tryExec);
  if (!tried || tried->launcher || tried->interpreter) return;
  if (tried->file == execFile) return;  // indexed with Exec's arguments above
  addProgram(*tried, {entry.id, {}, tried->script});
}

void IndexBuilder::addBindings(const std::map<std::string, EntryClaims>& bound) {
  for (const auto& [id, claims] : bound) {
    for (const auto& program : claims.programs) {
      if (program.buildId) index_.byBuildId[*program.buildId].push_back(program.name);
      const auto& file = resolve(program.path);
      if (!file || file->launcher || (file->interpreter && program.name.fixedArguments.empty())) continue;
      index_.byFile[file->file].push_back(program.name);
    }
    for (const auto& game : claims.steamGames) index_.bySteamGame[game].push_back(id);
    for (const auto& folder : claims.steamFolders) index_.bySteamFolder[folder].push_back(id);
    // A binding keeps its id's programs named: the id no longer stands for a runtime.
    if (!claims.programs.empty()) index_.runtimeIds.erase(id);
  }
}

void IndexBuilder::addFolder(const std::string& folder) {
  auto found = desktopFilesIn(folder, limits_.entriesPerFolder);
  std::size_t bytes = 0;
  std::size_t read = 0;
  const std::size_t keptBefore = kept_;
  for (const auto& file : found.files) {
    if (kept_ - keptBefore >= limits_.keptBytesPerFolder || kept_ >= limits_.keptBytes) {
      found.truncated = true;
      break;
    }
    std::string text;
    if (!readRegularFile(file.path, text, kDesktopEntryLimit, true, true)) continue;
    bytes += text.size();
    if (bytes > limits_.bytesPerFolder) {
      found.truncated = true;
      break;
    }
    ++read;
    auto entry = parseDesktopEntry(file.path, text);
    if (!entry) continue;
    entry->id = file.id;
    addEntry(*entry);
  }
  if (found.truncated) {
    StandardOutput::writeLine("Desktop entries: " + folder + " holds more than is read; only its first " +
                              std::to_string(read) + " entries name applications");
  }
}

EntryIndex IndexBuilder::take() {
  // Each claim once, however many entries or folders made it.
  auto unique = [](auto& names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
  };
  for (auto& [file, names] : index_.byFile) unique(names);
  for (auto& [id, names] : index_.byBuildId) unique(names);
  for (auto& [game, ids] : index_.bySteamGame) unique(ids);
  for (auto& [folder, ids] : index_.bySteamFolder) unique(ids);
  for (auto& [id, claims] : index_.claimsById) unique(claims.programs);
  return std::move(index_);
}

}  // namespace

std::string keptArgument(std::string argument) {
  if (argument.size() <= kWholeArgument && !argument.starts_with('\0')) return argument;
  return longForm(argument);
}

bool keptArgumentMatches(const std::string& kept, const std::string& argument) {
  if (!kept.starts_with('\0')) return kept == argument;
  return argument.size() > kWholeArgument && longForm(argument) == kept;
}

EntryIndex indexDesktopEntries(const std::vector<std::string>& folders, const std::string& searchPath,
                               const IndexLimits& limits, const IndexSources& sources) {
  IndexBuilder builder(searchPath, limits, sources.steamRoots);
  for (const auto& folder : folders) builder.addFolder(folder);
  if (sources.bindings != nullptr) {
    sources.bindings->absorb(builder.claims());
    builder.addBindings(sources.bindings->bound());
  }
  return builder.take();
}

void carryVanished(const EntryIndex& previous, EntryIndex& next) {
  auto carry = [&](const std::unordered_map<std::string, EntryClaims>& from) {
    for (const auto& [id, claims] : from) {
      if (next.vanished.size() >= EntryIndex::kMaxVanished) return;
      if (!next.claimsById.contains(id)) next.vanished.try_emplace(id, claims);
    }
  };
  carry(previous.claimsById);
  carry(previous.vanished);
}

void DesktopIndex::setSources(std::vector<std::string> steamRoots, std::shared_ptr<Bindings> bindings) {
  std::lock_guard lock(state_->mutex);
  state_->steamRoots = std::move(steamRoots);
  state_->bindings = std::move(bindings);
}

void DesktopIndex::startBuild(const std::vector<std::string>& folders, const std::string& searchPath) {
  // With the state's lock held: the sources are copied for the build.
  DispatchQueue::global().async(
      [state = state_, folders, searchPath, steamRoots = state_->steamRoots, bindings = state_->bindings] {
        auto built = indexDesktopEntries(folders, searchPath, {}, {steamRoots, bindings.get()});
        std::unique_lock held(state->mutex);
        const auto previous = state->built.names;
        held.unlock();
    // What earlier indexes saw and this one does not stays known for a rule to come.
        if (previous) carryVanished(*previous, built);
        auto names = std::make_shared<const EntryIndex>(std::move(built));
        held.lock();
        state->built = {std::move(names), state->built.generation + 1};
        state->building = false;
        state->builtChanged.notify_all();
      });
}

DesktopIndex::Snapshot DesktopIndex::current(const std::vector<std::string>& folders, const std::string& searchPath,
                                             std::chrono::steady_clock::duration minInterval) {
  const auto now = std::chrono::steady_clock::now();
  auto stamps = stampsOf(folders);
  std::unique_lock lock(state_->mutex);
  if (state_->built.generation == 0) {
    if (!state_->building) {
      state_->building = true;
      state_->startedAt = now;
      state_->stamps = std::move(stamps);
      startBuild(folders, searchPath);
    }
    state_->builtChanged.wait_for(lock, kFirstBuildWait, [this] { return state_->built.generation != 0; });
    return state_->built;
  }
  const auto age = now - state_->startedAt;
  const bool due = stamps != state_->stamps || age >= kMaxAge;
  if (!due || age < minInterval || state_->building) return state_->built;
  state_->building = true;
  state_->startedAt = now;
  state_->stamps = std::move(stamps);
  startBuild(folders, searchPath);
  return state_->built;
}

std::vector<DesktopIndex::FolderStamp> DesktopIndex::stampsOf(const std::vector<std::string>& folders) {
  std::vector<FolderStamp> result;
  result.reserve(folders.size());
  for (const auto& folder : folders) {
    FolderStamp stamp;
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
      stamp = {true, info.st_dev, info.st_ino, static_cast<long long>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec};
    }
    result.push_back(stamp);
  }
  return result;
}

}  // namespace platform::workspace_detail
