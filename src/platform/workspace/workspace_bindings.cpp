// The bindings of blocked identifiers to what their entries named (Bindings,
// workspace_index.h), and the file that keeps them across restarts.
//
// The file is text, one record a line, fields separated by tabs (a tab, line feed or
// backslash inside a field written \t, \n, \\):
//   mopet-application-bindings 1
//   id       <identifier>
//   program  <path> <build-id or empty> <0|1: passes the id on> <fixed argument>...
//   steam    <game id>
//   folder   <install folder>
// Each record after an "id" line belongs to that identifier.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>

#include "platform/workspace/workspace_files.h"
#include "platform/workspace/workspace_index.h"

namespace platform::workspace_detail {

namespace {

constexpr std::string_view kHeader = "mopet-application-bindings 1";
// Far more than kMaxIds identifiers with their claims take.
constexpr std::size_t kFileLimit = std::size_t{4} << 20;

std::string escaped(std::string_view field) {
  std::string out;
  for (char c : field) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::vector<std::string> fieldsOf(std::string_view line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      const char next = line[++i];
      fields.back() += next == 't' ? '\t' : next == 'n' ? '\n' : next;
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::string textOf(const std::map<std::string, EntryClaims>& bound) {
  std::string text(kHeader);
  text += '\n';
  for (const auto& [id, claims] : bound) {
    text.append("id\t").append(escaped(id)).append("\n");
    for (const auto& program : claims.programs) {
      text.append("program\t").append(escaped(program.path)).append("\t");
      text.append(escaped(program.buildId.value_or(""))).append(program.name.throughScript ? "\t1" : "\t0");
      for (const auto& argument : program.name.fixedArguments) text.append("\t").append(escaped(argument));
      text += '\n';
    }
    for (const auto& game : claims.steamGames) text.append("steam\t").append(escaped(game)).append("\n");
    for (const auto& folder : claims.steamFolders) text.append("folder\t").append(escaped(folder)).append("\n");
  }
  return text;
}

// Adds one record of the file to the bindings; false when it is not one.
bool addRecord(const std::vector<std::string>& fields, std::map<std::string, EntryClaims>& bound, EntryClaims*& current,
               std::string& currentId) {
  const std::string& kind = fields[0];
  if (kind == "id" && fields.size() == 2 && !fields[1].empty()) {
    if (bound.size() >= Bindings::kMaxIds && !bound.contains(fields[1])) return false;
    currentId = fields[1];
    current = &bound[currentId];
    return true;
  }
  if (current == nullptr) return false;
  if (kind == "program" && fields.size() >= 4 && fields[1].starts_with('/')) {
    if (current->programs.size() >= Bindings::kMaxClaims) return true;
    EntryClaims::Program program{fields[1], std::nullopt, {currentId, {}, fields[3] == "1"}};
    if (!fields[2].empty()) program.buildId = fields[2];
    program.name.fixedArguments.assign(fields.begin() + 4, fields.end());
    current->programs.push_back(std::move(program));
    return true;
  }
  auto& list = kind == "steam" ? current->steamGames : current->steamFolders;
  if ((kind == "steam" || kind == "folder") && fields.size() == 2) {
    if (list.size() < Bindings::kMaxClaims) addName(list, fields[1]);
    return true;
  }
  return false;
}

}  // namespace

Bindings::Bindings(std::string file) : file_(std::move(file)) { load(); }

void Bindings::load() {
  if (file_.empty()) return;
  std::string text;
  if (!readRegularFile(file_, text, kFileLimit, false)) return;
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kHeader) return;  // none, or another layout: start afresh
  EntryClaims* current = nullptr;
  std::string currentId;
  while (std::getline(lines, line)) {
    if (!addRecord(fieldsOf(line), bound_, current, currentId)) current = nullptr;  // a broken record ends its id
  }
}

// Written next to its place and renamed there, so a reader never sees half a file; the
// folder is made for the agent alone.
void Bindings::save() const {
  if (file_.empty()) return;
  const std::filesystem::path path(file_);
  std::error_code error;
  if (!std::filesystem::exists(path.parent_path(), error)) {
    std::filesystem::create_directories(path.parent_path(), error);
    ::chmod(path.parent_path().c_str(), 0700);
  }
  const std::string temporary = file_ + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const std::string text = textOf(bound_);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    written += static_cast<std::size_t>(count);
  }
  const bool complete = written == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!complete || ::rename(temporary.c_str(), file_.c_str()) != 0) ::unlink(temporary.c_str());
}

bool Bindings::addClaims(EntryClaims& to, const EntryClaims& from) const {
  bool changed = false;
  for (const auto& program : from.programs) {
    if (to.programs.size() >= kMaxClaims) break;
    if (std::find(to.programs.begin(), to.programs.end(), program) != to.programs.end()) continue;
    to.programs.push_back(program);
    changed = true;
  }
  for (auto [list, more] : {std::pair{&to.steamGames, &from.steamGames}, {&to.steamFolders, &from.steamFolders}}) {
    for (const auto& item : *more) {
      if (list->size() >= kMaxClaims || std::find(list->begin(), list->end(), item) != list->end()) continue;
      list->push_back(item);
      changed = true;
    }
  }
  return changed;
}

void Bindings::bind(const std::set<std::string>& ids, const EntryIndex* index) {
  std::lock_guard lock(mutex_);
  if (ids.empty() || ids == lastIds_) return;
  lastIds_ = ids;
  bool changed = std::erase_if(bound_, [&](const auto& entry) { return !ids.contains(entry.first); }) > 0;
  if (index != nullptr) {
    changed = absorbLocked(index->claimsById) || changed;
    changed = absorbLocked(index->vanished) || changed;
  }
  if (changed) save();
}

void Bindings::absorb(const std::unordered_map<std::string, EntryClaims>& claims) {
  std::lock_guard lock(mutex_);
  if (absorbLocked(claims)) save();
}

// Each identifier the rules block (before any are known, each one kept) that an entry
// names now gets what it names.
bool Bindings::absorbLocked(const std::unordered_map<std::string, EntryClaims>& claims) {
  bool changed = false;
  auto add = [&](const std::string& id) {
    const auto found = claims.find(id);
    if (found == claims.end() || (bound_.size() >= kMaxIds && !bound_.contains(id))) return;
    const auto [it, inserted] = bound_.try_emplace(id);
    changed = addClaims(it->second, found->second) || inserted || changed;
  };
  if (lastIds_.empty()) {
    for (const auto& [id, kept] : bound_) add(id);
  } else if (lastIds_.size() <= claims.size()) {
    for (const auto& id : lastIds_) add(id);
  } else {
    for (const auto& [id, named] : claims) {
      if (lastIds_.contains(id)) add(id);
    }
  }
  return changed;
}

std::map<std::string, EntryClaims> Bindings::bound() const {
  std::lock_guard lock(mutex_);
  return bound_;
}

}  // namespace platform::workspace_detail
