#include "coding/keys.h"

#include <cctype>

namespace coding {
namespace {

bool isUpper(char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; }
bool isLower(char c) { return std::islower(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
char toLower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
char toUpper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Appends `word` with its first letter upper case and its other letters lower case.
void appendCapitalized(std::string_view word, std::string& out) {
  bool seenLetter = false;
  for (const char c : word) {
    if (!std::isalpha(static_cast<unsigned char>(c))) {
      out += c;
      continue;
    }
    out += seenLetter ? toLower(c) : toUpper(c);
    seenLetter = true;
  }
}

}  // namespace

std::string convertToSnakeCase(std::string_view key) {
  if (key.empty()) return {};
  const auto first = key.find_first_not_of('_');
  if (first == std::string_view::npos) return std::string(key);
  const auto last = key.find_last_not_of('_');
  const std::string_view lead = key.substr(0, first);
  const std::string_view trail = key.substr(last + 1);
  const std::string_view body = key.substr(first, last - first + 1);

  std::string out;
  out.reserve(body.size() + 4);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (i > 0 && isUpper(c)) {
      const char prev = body[i - 1];
      const bool nextIsLower = i + 1 < body.size() && isLower(body[i + 1]);
      // "aB" starts a word; in "ABc" the B starts the word "bc".
      if (isLower(prev) || isDigit(prev) || (isUpper(prev) && nextIsLower)) out += '_';
    }
    out += toLower(c);
  }
  return std::string(lead) + out + std::string(trail);
}

std::string capitalized(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  appendCapitalized(word, out);
  return out;
}

void convertFromSnakeCase(std::string_view key, std::string& out) {
  out.clear();
  const auto first = key.find_first_not_of('_');
  if (first == std::string_view::npos) {
    out = key;
    return;
  }
  const auto last = key.find_last_not_of('_');
  const std::string_view body = key.substr(first, last - first + 1);
  if (body.find('_') == std::string_view::npos) {
    out = key;
    return;
  }
  out.reserve(key.size());
  out += key.substr(0, first);
  bool firstWord = true;
  std::size_t start = 0;
  while (start <= body.size()) {
    const auto end = body.find('_', start);
    const auto word = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!word.empty()) {
      // The first word lower-cased, each later one capitalised.
      if (firstWord) {
        for (const char c : word) out += toLower(c);
      } else {
        appendCapitalized(word, out);
      }
      firstWord = false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  out += key.substr(last + 1);
}

std::string convertFromSnakeCase(std::string_view key) {
  std::string out;
  convertFromSnakeCase(key, out);
  return out;
}

}  // namespace coding
