// Hostile shapes of JSON through the records of every endpoint and command: each
// record is decoded from a plain text and from the same text made hostile (wide
// objects, long keys, many repeated keys, deep nesting, long strings, in every object
// of it), along the path the agent decodes it on. What the record's own keys say is
// unchanged, so the outcome must be the plain text's; nesting past the limit fails.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "channel/command_payloads.h"
#include "coding/codable.h"
#include "networks/app_list_report.h"
#include "networks/child_end_point.h"
#include "networks/error_model.h"
#include "networks/location_report.h"
#include "networks/me_model.h"
#include "networks/network_manager.h"
#include "networks/replies.h"
#include "platform/url_session.h"
#include "rules/app_blocker_rules.h"
#include "rules/instant_block.h"
#include "rules/local_words.h"
#include "rules/safe_search_rules.h"
#include "rules/time_rules.h"
#include "rules/web_filter_rules.h"

namespace channel {
namespace {

// A decode's outcome as text: the record encoded with the default keys, or the error.
using Outcome = std::string;
using DecodePath = std::function<Outcome(std::string_view text)>;

template <class T, class E>
Outcome outcomeOf(const std::expected<T, E>& decoded) {
  if (!decoded) {
    if constexpr (std::is_same_v<E, PayloadError>) return "error: " + decoded.error().debugDescription;
    else return "error: " + decoded.error().description();
  }
  return "record: " + coding::JSONEncoder().encode(*decoded).value();
}

// A reply of the service, decoded with the request runner's own key mapper.
template <class T>
Outcome reply(std::string_view text) {
  // Never destroyed: the session's threads live until the process ends.
  static platform::URLSession* const session = new platform::URLSession();
  static const networks::NetworkManager* const runner = new networks::NetworkManager(*session, {});
  coding::JSONDecoder decoder;
  decoder.keyDecodingStrategy = coding::KeyDecodingStrategy::custom(
      [](const coding::CodingPath& path) { return runner->customDecoingStrategy(path); });
  return outcomeOf(decoder.decode<T>(text));
}

template <class T>
Outcome snakeCase(std::string_view text) {
  coding::JSONDecoder decoder;
  decoder.keyDecodingStrategy = coding::KeyDecodingStrategy::convertFromSnakeCase();
  return outcomeOf(decoder.decode<T>(text));
}

// A command's payload as the channel reads it: the event's element (parsed by the
// Socket.IO client into nlohmann::json) written out and decoded.
template <class T>
Outcome command(std::string_view text) {
  return outcomeOf(decodePayload<T>(nlohmann::json::parse(text), makePayloadDecoder()));
}

template <auto decode>
Outcome through(std::string_view text) {
  return outcomeOf(decode(text));
}

struct Record {
  const char* name;
  const char* text;  // a plain text the record decodes from
  DecodePath decode;
};

const std::vector<Record>& records() {
  static const std::vector<Record> all = {
      {"app blocker rules",
       R"({"rules":[{"_id":"rule-1","rule_type":"BLACK_LIST","applications":[{"id":"app-1","name":"Blocky Game","pk":"demo.blocked.game"}]}],"message":"ok"})",
       through<static_cast<std::expected<rules::AppBlockerRuleBase, coding::DecodingError> (*)(std::string_view)>(
           &rules::decodeAppBlockerRules)>},
      {"web filter rules",
       R"({"exceptions":[{"_id":"web-1","domain":"games.example.com","rule":{"is_blocked":true}}],"categoryRules":[]})",
       through<static_cast<std::expected<rules::WebfilterRuleBase, coding::DecodingError> (*)(std::string_view)>(
           &rules::decodeWebfilterRules)>},
      {"safe search rules",
       R"({"isActive":true,"categoryRules":[{"_id":"cat-1","name":"Tobacco","rule":{"is_blocked":true}}],"exceptions":[{"_id":"word-1","word":"poker night","rule":{"is_blocked":true}}]})",
       reply<rules::SafeSearchRulesBase>},
      {"local words",
       R"({"local_words":[{"category":"Tobacco","word":"cigar"},{"category":"Gambling","word":"poker"}]})",
       through<static_cast<std::expected<rules::LocalWordsModel, coding::DecodingError> (*)(std::string_view)>(
           &rules::decodeLocalWords)>},
      {"instant block", R"({"is_instant_block_activated":true})",
       through<static_cast<std::expected<rules::InstantBlock, coding::DecodingError> (*)(std::string_view)>(
           &rules::decodeInstantBlock)>},
      {"time rule",
       R"({"_id":"t1","rule_type":"BLACK_LIST","application":{"name":"x"},"days":[],"deleted":false,"__v":0,"zones":["Europe/Berlin"]})",
       reply<rules::Black_list>},
      {"me",
       R"({"id":"c1","name":"Kid","birthday":"2015-01-01","isDefault":true,"isBlock":false,"v":3,"device":{"id":"d1","locationConfigs":{"interval":5000,"distance":50}},"profile":{"id":"p1"}})",
       reply<networks::MeModel>},
      {"error", R"({"message":"not found","status":404,"exact_error":"no child"})", snakeCase<networks::ErrorModel>},
      {"device login", R"({"token":"tok","parentId":"p","childId":"c","role":"child","deviceId":"d"})",
       reply<networks::DeviceLoginModel>},
      {"acceptance", R"({"message":"ok","status":200})", reply<networks::AcceptanceModel>},
      {"register device", R"({"message":"registered","status":201})", reply<networks::RegisterDeviceModel>},
      {"device enrolled", R"({"message":"enrolled","status":200})", reply<networks::DeviceEnrolledModel>},
      {"parent auth acceptance", R"({"token":"parent-token"})", reply<networks::ParentAuthAcceptanceModel>},
      {"pair code check", R"({"pairCode":"123456","deviceName":"Laptop","platform":"linux","agentId":"a"})",
       reply<networks::PairCodeCheckModel>},
      {"app list",
       R"({"norules":[{"name":"Files","pk":"org.gnome.Nautilus"}],"allowed":[{"name":"Calc","firstInstalledTime":1700000000.0,"pk":"calc","currentVersion":"1.0","icon":""}],"blocked":[]})",
       reply<networks::SendAppListModel>},
      {"location",
       R"({"long":"13.405","lat":"52.52","time":1765360000.25,"metaData":{"accuracy":5.0,"batteryIsCharging":true,"batteryPercentage":80}})",
       reply<networks::LocationModel>},
      {"command instant_block_activation", R"({"is_instant_block_activated":true})", command<rules::InstantBlock>},
      {"command live_location", R"({"distance":50,"duration":60000,"interval":5000})", command<LiveLocationRule>},
      {"command child_restriction", R"({"is_block":true})", command<ExpirationModel>},
      {"command session_termination", R"({"deleted":true})", command<AppDeletion>},
  };
  return all;
}

// How a shape adds to each object of a text: members before the object's own, and
// members written ahead of each of its own under the same key (the later value wins).
struct Shape {
  const char* name;
  std::function<std::string(int depth)> extraMembers;  // each followed by a comma
  int repeats = 0;                                     // copies ahead of each own member
  bool fails = false;                                  // nesting past the limit
};

std::string wideMembers(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "\"wide_member_" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  return out;
}

std::string nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"wide objects", [](int) { return wideMembers(1000); }},
      {"long keys",
       [](int) {
         std::string out;
         for (const char* stem : {"a", "snake_case_", "UPPER_"}) {
           std::string key;
           while (key.size() < std::size_t{8} * 1024) key += stem;
           out += "\"" + key + "\":1,";
         }
         return out;
       }},
      {"many repeated keys", [](int) { return std::string(); }, 100},
      {"deep nesting within the limit", [](int depth) { return depth == 1 ? "\"deep\":" + nested(250) + "," : ""; }},
      {"long strings",
       [](int) {
         std::string escapes;
         for (int i = 0; i < 1000; ++i) escapes += "\\u00e9\\n\\\"";
         return "\"long\":\"" + std::string(std::size_t{64} << 10, 'x') + "\",\"escaped\":\"" + escapes + "\",";
       }},
      {"nesting past the limit", [](int depth) { return depth == 1 ? "\"deep\":" + nested(300) + "," : ""; }, 0, true},
  };
  return all;
}

// The text of `value` with the shape's members added to every object in it.
void render(const coding::Json& value, const Shape& shape, int depth, std::string& out) {
  if (value.is_object()) {
    out += '{';
    out += shape.extraMembers(depth + 1);
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ',';
      first = false;
      const std::string key = coding::serialize(coding::Json(it.key()));
      // Values of every kind ahead of the real one, which comes last and wins.
      static const char* const kDecoys[] = {"\"decoy\"", "{\"x\":1}", "[1,2]", "null", "12.5", "false"};
      for (int i = 0; i < shape.repeats; ++i) out += key + ":" + kDecoys[i % 6] + ",";
      out += key + ":";
      render(it.value(), shape, depth + 1, out);
    }
    if (first && !out.empty() && out.back() == ',') out.pop_back();  // an empty object's extras
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      render(value[i], shape, depth + 1, out);
    }
    out += ']';
  } else {
    out += coding::serialize(value);
  }
}

TEST(HostileJsonTest, EveryRecordDecodesFromEveryShapeAsFromThePlainText) {
  for (const auto& record : records()) {
    const Outcome plain = record.decode(record.text);
    ASSERT_TRUE(plain.starts_with("record: ")) << record.name << ": " << plain;
    const auto parsed = coding::parse(std::string_view(record.text));
    ASSERT_TRUE(parsed);
    for (const auto& shape : shapes()) {
      std::string text;
      render(*parsed, shape, 0, text);
      const Outcome hostile = record.decode(text);
      if (shape.fails) {
        EXPECT_TRUE(hostile.starts_with("error: ") && hostile.find("dataCorrupted") != std::string::npos)
            << record.name << ", " << shape.name << ": " << hostile.substr(0, 300);
      } else {
        EXPECT_EQ(hostile, plain) << record.name << ", " << shape.name;
      }
    }
  }
}

}  // namespace
}  // namespace channel
