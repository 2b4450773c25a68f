#include "coding/json.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace coding {
namespace {

// Whether the text's brackets, outside strings, nest deeper than kMaxDepth. Looked at
// before parsing, so that the parser needs no callback: nlohmann's callback parser looks
// through the enclosing container at the end of every object and array in it, which
// makes an array of many objects cost the square of its length.
bool nestsTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Where an object's members are, by key, once the object is too wide to search: an
// open-addressed table of member positions (plus one; zero is an empty slot) beside the
// upper half of their keys' hash, which also places them, so that a probe looks at a
// member only when that half matches. A text of 64 MiB holds far fewer than 2^32
// members.
class MemberIndex {
 public:
  // The position of `key` among the members, or none.
  std::optional<std::size_t> find(const Json::object_t& members, std::string_view key, std::size_t hash) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint32_t tag = tagOf(hash);
    for (std::size_t slot = tag & mask(); slots_[slot].position != 0; slot = (slot + 1) & mask()) {
      if (slots_[slot].tag != tag) continue;
      const std::size_t position = slots_[slot].position - 1;
      if ((members.begin() + static_cast<std::ptrdiff_t>(position))->first == key) return position;
    }
    return std::nullopt;
  }

  // Adds the member at `position`, growing the table to keep it at most half full.
  void insert(std::size_t position, std::size_t hash) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    place({tagOf(hash), static_cast<std::uint32_t>(position + 1)});
    ++count_;
  }

  bool empty() const { return slots_.empty(); }

  static std::size_t hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }

 private:
  struct Slot {
    std::uint32_t tag = 0;       // the hash's upper half
    std::uint32_t position = 0;  // the member's position plus one; zero: empty
  };

  static std::uint32_t tagOf(std::size_t hash) { return static_cast<std::uint32_t>(hash >> 32U); }
  std::size_t mask() const { return slots_.size() - 1; }

  void place(Slot entry) {
    std::size_t slot = entry.tag & mask();
    while (slots_[slot].position != 0) slot = (slot + 1) & mask();
    slots_[slot] = entry;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? kFirstSlots : old.size() * 2, Slot{});
    for (const Slot& entry : old) {
      if (entry.position != 0) place(entry);
    }
  }

  static constexpr std::size_t kFirstSlots = 64;
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

// Builds a Json from the parser's events in time linear in the text. Json objects keep
// their members in order, and inserting into one searches it; here a wide object gets a
// MemberIndex instead. A key met again keeps its first place and takes the later value,
// as inserting into a Json does.
class OrderedBuilder {
 public:
  explicit OrderedBuilder(Json& root) : root_(root) {}

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  bool number_integer(Json::number_integer_t v) { return put(v) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v) != nullptr; }
  bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) { return put(v) != nullptr; }
  bool string(Json::string_t& v) { return put(std::move(v)) != nullptr; }
  bool binary(Json::binary_t& v) { return put(std::move(v)) != nullptr; }

  bool start_object(std::size_t /*size*/) {
    open_.push_back({put(Json::value_t::object), {}});
    return true;
  }
  bool key(Json::string_t& name) {
    auto& [container, index] = open_.back();
    auto& members = *container->get_ptr<Json::object_t*>();
    if (index.empty() && members.size() < kSearchedMembers) {
      for (auto& member : members) {
        if (member.first == name) return keep(&member.second);
      }
      return keep(append(members, std::move(name)));
    }
    if (index.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i)
        index.insert(i, MemberIndex::hashOf((members.begin() + static_cast<std::ptrdiff_t>(i))->first));
    }
    const std::size_t hash = MemberIndex::hashOf(name);
    if (const auto position = index.find(members, name, hash))
      return keep(&(members.begin() + static_cast<std::ptrdiff_t>(*position))->second);
    Json* value = append(members, std::move(name));
    index.insert(members.size() - 1, hash);
    return keep(value);
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) {
    open_.push_back({put(Json::value_t::array), {}});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  template <class Exception>
  [[noreturn]] bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& failure) {
    throw failure;
  }

 private:
  // Objects up to this wide are searched member by member, as a Json would.
  static constexpr std::size_t kSearchedMembers = 16;

  struct Open {
    Json* container;
    MemberIndex index;  // objects only, once wide
  };

  // Appends a member without the search that inserting into the object would make
  // again; its value, null so far.
  static Json* append(Json::object_t& members, Json::string_t&& name) {
    auto& list = static_cast<std::vector<std::pair<const std::string, Json>>&>(members);
    list.emplace_back(std::move(name), nullptr);
    return &list.back().second;
  }

  bool keep(Json* slot) {
    member_ = slot;
    return true;
  }

  // Puts a value where the text has it: the root, the next element of the open array,
  // or under the key just read.
  template <class Value>
  Json* put(Value&& v) {
    if (open_.empty()) {
      root_ = Json(std::forward<Value>(v));
      return &root_;
    }
    Json* container = open_.back().container;
    if (container->is_array()) {
      auto& elements = *container->get_ptr<Json::array_t*>();
      elements.emplace_back(std::forward<Value>(v));
      return &elements.back();
    }
    *member_ = Json(std::forward<Value>(v));
    return member_;
  }

  Json& root_;
  std::vector<Open> open_;
  Json* member_ = nullptr;
};

}  // namespace

std::string DecodingError::localizedDescription() const {
  switch (kind) {
    case Kind::keyNotFound:
    case Kind::valueNotFound:
      return "The data couldn’t be read because it is missing.";
    case Kind::typeMismatch:
    case Kind::dataCorrupted:
      break;
  }
  return "The data couldn’t be read because it isn’t in the correct format.";
}

std::string DecodingError::description() const {
  const char* name = "dataCorrupted";
  switch (kind) {
    case Kind::keyNotFound:
      name = "keyNotFound";
      break;
    case Kind::valueNotFound:
      name = "valueNotFound";
      break;
    case Kind::typeMismatch:
      name = "typeMismatch";
      break;
    case Kind::dataCorrupted:
      break;
  }
  std::string text = name;
  text += "(codingPath: \"";
  text += codingPath;
  text += "\", debugDescription: \"";
  text += debugDescription;
  text += "\")";
  return text;
}

std::string EncodingError::description() const {
  return "invalidValue(codingPath: \"" + codingPath + "\", debugDescription: \"" + debugDescription + "\")";
}

std::expected<Json, DecodingError> parse(std::string_view text) {
  if (nestsTooDeep(text)) {
    return std::unexpected(DecodingError{
        DecodingError::Kind::dataCorrupted, "",
        "The given data was not valid JSON: nesting deeper than " + std::to_string(kMaxDepth) + " levels."});
  }
  try {
    Json root;
    OrderedBuilder builder(root);
    Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, /*strict=*/true,
                    /*ignore_comments=*/false);
    return root;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(DecodingError{DecodingError::Kind::dataCorrupted, "",
                                         std::string("The given data was not valid JSON: ") + e.what()});
  }
}

std::expected<Json, DecodingError> parse(const Bytes& bytes) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string serialize(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string serializePretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string describeJsonType(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "a dictionary";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::binary:
      return "binary data";
    case Json::value_t::discarded:
      break;
  }
  return "an invalid value";
}

}  // namespace coding
