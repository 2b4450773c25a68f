#include "platform/workspace/workspace_steam.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "platform/workspace/workspace_files.h"

namespace platform::workspace_detail {

const KeyValues* KeyValues::find(std::string_view wanted) const {
  for (const auto& node : children) {
    const std::string& name = node.key;
    if (name.size() == wanted.size() && std::equal(name.begin(), name.end(), wanted.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return &node;
    }
  }
  return nullptr;
}

namespace {

// Reads the words of a KeyValues text one at a time.
class KeyValuesReader {
 public:
  enum class Kind { word, open, close, end };
  struct Token {
    Kind kind = Kind::end;
    std::string word;
  };

  explicit KeyValuesReader(std::string_view text) : text_(text) {}

  Token next() {
    skipBlanksAndComments();
    if (at_ >= text_.size()) return {};
    const char c = text_[at_];
    if (c == '{' || c == '}') {
      ++at_;
      return {c == '{' ? Kind::open : Kind::close, {}};
    }
    if (c == '"') return quoted();
    Token token{Kind::word, {}};
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_])) == 0 && text_[at_] != '{' &&
           text_[at_] != '}' && text_[at_] != '"') {
      token.word += text_[at_++];
    }
    return token;
  }

 private:
  void skipBlanksAndComments() {
    while (at_ < text_.size()) {
      if (std::isspace(static_cast<unsigned char>(text_[at_])) != 0) {
        ++at_;
      } else if (text_.substr(at_, 2) == "//") {
        const auto end = text_.find('\n', at_);
        at_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else {
        return;
      }
    }
  }

  Token quoted() {
    Token token{Kind::word, {}};
    ++at_;
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (c == '\\' && at_ < text_.size()) {
        const char escaped = text_[at_++];
        c = escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
      }
      token.word += c;
    }
    if (at_ >= text_.size()) return {};  // an open quote: the text ends here
    ++at_;
    return token;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// Reads the keyed nodes of one group up to its "}" (or the text's end).
bool readGroup(KeyValuesReader& reader, KeyValues& group, int depth, std::size_t& nodes,
               const KeyValuesLimits& limits) {
  group.isGroup = true;
  for (;;) {
    auto key = reader.next();
    if (key.kind != KeyValuesReader::Kind::word) return key.kind == KeyValuesReader::Kind::close;
    if (++nodes > limits.nodes) return false;
    auto value = reader.next();
    if (value.kind == KeyValuesReader::Kind::word) {
      group.children.push_back(KeyValues{std::move(key.word), std::move(value.word), {}, false});
      continue;
    }
    if (value.kind != KeyValuesReader::Kind::open || depth >= limits.depth) return false;
    group.children.push_back(KeyValues{std::move(key.word), {}, {}, false});
    if (!readGroup(reader, group.children.back(), depth + 1, nodes, limits)) return false;
  }
}

std::optional<KeyValues> readKeyValuesFile(const std::string& path) {
  const KeyValuesLimits limits;
  std::string text;
  if (!readRegularFile(path, text, limits.bytes)) return std::nullopt;
  return parseKeyValues(text, limits);
}

std::string resolved(const std::string& path) {
  std::error_code error;
  auto real = std::filesystem::canonical(path, error);
  return error ? std::filesystem::path(path).lexically_normal().string() : real.string();
}

// The library paths a libraryfolders.vdf lists.
void addListedLibraries(const KeyValues& file, std::vector<std::string>& libraries) {
  const KeyValues* top = file.find("libraryfolders");  // keys match in any case
  if (top == nullptr || !top->isGroup) return;
  for (const auto& node : top->children) {
    const std::string& key = node.key;
    if (node.isGroup) {
      if (const auto* path = node.find("path"); path != nullptr && path->text.starts_with('/')) {
        addName(libraries, resolved(path->text));
      }
    } else if (!key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
               node.text.starts_with('/')) {
      addName(libraries, resolved(node.text));
    }
  }
}

}  // namespace

KeyValues parseKeyValues(std::string_view text, const KeyValuesLimits& limits) {
  KeyValues root;
  if (text.size() > limits.bytes) text = text.substr(0, limits.bytes);
  KeyValuesReader reader(text);
  std::size_t nodes = 0;
  readGroup(reader, root, 0, nodes, limits);
  return root;
}

std::vector<std::string> steamLibraries(const std::vector<std::string>& roots) {
  std::vector<std::string> libraries;
  for (const auto& root : roots) {
    if (!std::filesystem::is_directory(root)) continue;
    addName(libraries, resolved(root));
    for (const char* listing : {"/steamapps/libraryfolders.vdf", "/config/libraryfolders.vdf"}) {
      if (auto file = readKeyValuesFile(root + listing)) addListedLibraries(*file, libraries);
    }
  }
  return libraries;
}

std::vector<std::string> steamInstallFolders(const std::vector<std::string>& libraries, const std::string& appId) {
  std::vector<std::string> folders;
  for (const auto& library : libraries) {
    std::string manifestPath = library;
    manifestPath.append("/steamapps/appmanifest_").append(appId).append(".acf");
    auto manifest = readKeyValuesFile(manifestPath);
    if (!manifest) continue;
    const KeyValues* state = manifest->find("AppState");
    const KeyValues* dir = state != nullptr ? state->find("installdir") : nullptr;
    if (dir == nullptr || dir->isGroup) continue;
    const std::filesystem::path installDir(dir->text);
    // One folder below "common", never outside it.
    const auto normal = installDir.lexically_normal();
    if (dir->text.empty() || installDir.is_absolute() || normal.empty() || *normal.begin() == ".." || normal == ".") {
      continue;
    }
    std::string folder = library;
    folder.append("/steamapps/common/").append(normal.string());
    addName(folders, resolved(folder));
  }
  return folders;
}

}  // namespace platform::workspace_detail
