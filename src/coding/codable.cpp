#include "coding/codable.h"

#include <charconv>
#include <cstdlib>

namespace coding::detail {

std::string DecodeState::pathText() const {
  std::string text;
  for (const auto& key : path_) {
    if (key.intValue) {
      text += "[" + key.stringValue + "]";
    } else {
      if (!text.empty()) text += '.';
      text += key.stringValue;
    }
  }
  return text;
}

void DecodeState::fail(DecodingError::Kind kind, std::string detail) const {
  throw DecodeFailure{DecodingError{kind, pathText(), std::move(detail)}};
}

void DecodeState::typeMismatch(const char* expected, const Json& found) const {
  fail(DecodingError::Kind::typeMismatch,
       std::string("Expected to decode ") + expected + " but found " + describeJsonType(found) + " instead.");
}

KeyedView::KeyedView(const Json& object, DecodeState& state, std::span<const std::string_view> keys)
    : found_(keys.size(), nullptr) {
  const auto& strategy = state.strategy();
  std::string converted;
  for (auto it = object.begin(); it != object.end(); ++it) {
    switch (strategy.kind) {
      case KeyDecodingStrategy::Kind::useDefaultKeys:
        take(keys, it.key(), it.value());
        break;
      case KeyDecodingStrategy::Kind::convertFromSnakeCase:
        convertFromSnakeCase(it.key(), converted);
        take(keys, converted, it.value());
        break;
      case KeyDecodingStrategy::Kind::custom: {
        PathGuard guard(state.path(), AnyKey(it.key()));
        converted = strategy.mapper ? strategy.mapper(state.path()).stringValue : it.key();
        take(keys, converted, it.value());
        break;
      }
    }
  }
}

void KeyedView::take(std::span<const std::string_view> keys, std::string_view key, const Json& value) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The first member with the key is the one.
    if (found_[i] == nullptr && keys[i] == key) found_[i] = &value;
  }
}

std::string EncodeState::wireKey(const char* key) const {
  return strategy_ == KeyEncodingStrategy::convertToSnakeCase ? convertToSnakeCase(key) : std::string(key);
}

void EncodeState::failNonFinite(double value) const {
  std::string path;
  for (const auto& p : path_) path += (path.empty() ? "" : ".") + p;
  throw EncodeFailure{EncodingError{path, "Unable to encode " + std::to_string(value) + " directly in JSON."}};
}

Json encodeFloat(float f, EncodeState& state) {
  if (!std::isfinite(f)) state.failNonFinite(static_cast<double>(f));
  // Widen through the float's shortest decimal text so 0.1f is written as 0.1.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, f);
  const double widened = std::strtod(std::string(buffer, result.ptr).c_str(), nullptr);
  return encodeNumber(widened, state);
}

}  // namespace coding::detail
