// The log wrapper's entries, and the keychain wrapper over a file store in a temporary
// home and over the recording fake.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "networks/keychain_source.h"
#include "networks/log.h"
#include "networks/uuid.h"
#include "platform/fakes/capturing_log_sink.h"
#include "platform/fakes/fake_keychain_store.h"
#include "platform/keychain.h"
#include "support/temp_files.h"

namespace networks {
namespace {

TEST(LogTest, EntriesCarrySubsystemCategoryAndPrefixedText) {
  auto sink = std::make_shared<platform::CapturingLogSink>();
  platform::ScopedLogSink scoped(sink);
  const Log log(platform::Bundle::main());
  log.write("filter load failed: 100% of %s %@ %n");
  log.write("");
  const auto entries = sink->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0],
            (platform::LogEntry{"so.velmorhome.mopet.agent", "ContentBlockerQRV", platform::LogType::Default,
                                "QRVNSFilterLog: filter load failed: 100% of %s %@ %n"}));
  EXPECT_EQ(entries[1].text, "QRVNSFilterLog: ");
}

// A subclass that overrides write() gets every message sent through a Log reference.
class RecordingLog : public Log {
 public:
  RecordingLog() : Log(platform::Bundle::main()) {}
  void write(std::string_view message) const override { messages.emplace_back(message); }
  mutable std::vector<std::string> messages;
};

TEST(LogTest, WriteIsOverridable) {
  auto sink = std::make_shared<platform::CapturingLogSink>();
  platform::ScopedLogSink scoped(sink);
  RecordingLog recording;
  const Log& log = recording;
  log.write("filter saved");
  EXPECT_EQ(recording.messages, std::vector<std::string>{"filter saved"});
  EXPECT_TRUE(sink->entries().empty());  // the override replaced the entry
}

// A keychain over a file store in a temporary home, as a keychain in the agent would
// be over one in the user's home.
class KeyChainTest : public ::testing::Test {
 protected:
  testsupport::TempFiles home_;
  platform::FileKeychainStore store_{home_.files()};
  KeyChain keyChain_{store_};
};

TEST_F(KeyChainTest, SaveLoadReplaceAndMissingKeys) {
  // Built with its length, so the NUL and what follows it are part of the data.
  const std::string withNul("secret\0with nul", 15);
  const platform::Data first = platform::toData(withNul), second = platform::toData("next");
  ASSERT_EQ(first.size(), 15u);
  const KeyChain& keyChain = keyChain_;
  EXPECT_EQ(keyChain.save("account", first), platform::errSecSuccess);
  EXPECT_EQ(KeyChain(store_).load("account"), first);  // the items are the store's
  EXPECT_EQ(keyChain.load("account"), first);
  // Delete-then-add replaces instead of failing as a duplicate.
  EXPECT_EQ(keyChain.save("account", second), platform::errSecSuccess);
  EXPECT_EQ(keyChain.load("account"), second);
  EXPECT_FALSE(keyChain.load("never saved"));
  EXPECT_EQ(keyChain.save(std::string("bad\0name", 8), first), platform::errSecParam);
}

// A subclass replaces the operations for whoever reaches it through a KeyChain.
class MemoryKeyChain : public KeyChain {
 public:
  using KeyChain::KeyChain;
  platform::OSStatus save(const std::string& key, const platform::Data& data) const override {
    items[key] = data;
    return platform::errSecSuccess;
  }
  std::optional<platform::Data> load(const std::string& key) const override {
    auto found = items.find(key);
    return found == items.end() ? std::nullopt : std::optional(found->second);
  }
  std::string createUniqueID() const override { return "fixed"; }
  mutable std::map<std::string, platform::Data> items;
};

TEST_F(KeyChainTest, OperationsAreOverridable) {
  MemoryKeyChain memory(store_);
  const KeyChain& keyChain = memory;
  EXPECT_EQ(keyChain.save("account", platform::toData("kept in memory")), platform::errSecSuccess);
  EXPECT_EQ(keyChain.load("account"), platform::toData("kept in memory"));
  EXPECT_EQ(keyChain.createUniqueID(), "fixed");
  EXPECT_FALSE(keyChain_.load("account"));  // the file store was never touched
}

// A save deletes any item first, then adds, and reports the add's status; a failed copy
// loads nothing.
TEST(KeyChainStoreTest, SaveDeletesThenAddsAndFailuresComeBack) {
  platform::FakeKeychainStore store;
  const KeyChain keyChain(store);
  EXPECT_EQ(keyChain.save("k", platform::toData("v")), platform::errSecSuccess);
  store.failNext(platform::FakeKeychainStore::Operation::Add, platform::errSecIO);
  EXPECT_EQ(keyChain.save("k", platform::toData("w")), platform::errSecIO);
  EXPECT_FALSE(keyChain.load("k"));  // the delete went through, the add did not
  store.failNext(platform::FakeKeychainStore::Operation::CopyMatching, platform::errSecIO);
  EXPECT_EQ(keyChain.save("k", platform::toData("x")), platform::errSecSuccess);
  EXPECT_FALSE(keyChain.load("k"));
  EXPECT_EQ(keyChain.load("k"), platform::toData("x"));
  using Op = platform::FakeKeychainStore::Operation;
  std::vector<Op> operations;
  for (const auto& call : store.calls()) operations.push_back(call.operation);
  EXPECT_EQ(operations, (std::vector<Op>{Op::Delete, Op::Add, Op::Delete, Op::Add, Op::CopyMatching, Op::Delete,
                                         Op::Add, Op::CopyMatching, Op::CopyMatching}));
}

// Version-4 UUIDs of the RFC 4122 variant whose other 122 bits are random: over a few
// hundred of them every one of those bits takes both values.
TEST(Uuid, IsVersion4WithTheVariantAndEveryOtherBitRandom) {
  std::vector<int> ones(128, 0);
  constexpr int kCount = 400;
  for (int n = 0; n < kCount; ++n) {
    const std::string id = createUUIDString();
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << id;
    std::string hex;
    for (char c : id)
      if (c != '-') hex += c;
    for (int bit = 0; bit < 128; ++bit) {
      const int digit = std::stoi(hex.substr(static_cast<std::size_t>(bit / 4), 1), nullptr, 16);
      ones[static_cast<std::size_t>(bit)] += (digit >> (3 - bit % 4)) & 1;
    }
  }
  for (int bit = 0; bit < 128; ++bit) {
    const bool fixed = (bit >= 48 && bit < 52) || bit == 64 || bit == 65;  // version, variant
    if (fixed) continue;
    EXPECT_GT(ones[static_cast<std::size_t>(bit)], 0) << "bit " << bit;
    EXPECT_LT(ones[static_cast<std::size_t>(bit)], kCount) << "bit " << bit;
  }
}

// Processes started at the same instant each take their first UUID from the system's
// random source: no two are the same.
TEST(Uuid, ProcessesStartedAtTheSameInstantGetDifferentOnes) {
  constexpr int kProcesses = 24;
  int start[2];
  int results[2];
  ASSERT_EQ(::pipe(start), 0);
  ASSERT_EQ(::pipe(results), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(start[1]);
      char go = 0;
      (void)::read(start[0], &go, 1);  // returns when the parent lets all go at once
      const std::string id = createUUIDString();
      _exit(::write(results[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 1);
    }
    children.push_back(child);
  }
  ::close(start[0]);
  ::close(start[1]);
  ::close(results[1]);
  std::string all;
  char buffer[4096];
  for (ssize_t got; (got = ::read(results[0], buffer, sizeof buffer)) > 0;)
    all.append(buffer, static_cast<std::size_t>(got));
  ::close(results[0]);
  for (const pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_EQ(all.size(), std::size_t{36} * kProcesses);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < all.size(); i += 36) ids.insert(all.substr(i, 36));
  EXPECT_EQ(ids.size(), std::size_t{kProcesses});
}

TEST_F(KeyChainTest, UniqueIdsAndRawValueBytes) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    const std::string id = keyChain_.createUniqueID();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);

  struct Pair {
    std::int32_t a;
    double b;
  };
  const auto bytes = dataFrom(Pair{-7, 2.5});
  EXPECT_EQ(bytes.size(), sizeof(Pair));
  const auto back = dataTo<Pair>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->a, -7);
  EXPECT_EQ(back->b, 2.5);
  EXPECT_EQ(dataTo<std::uint64_t>(dataFrom(std::uint64_t{0x0102030405060708})), 0x0102030405060708u);
  EXPECT_FALSE(dataTo<double>(platform::Data(3)));
}

}  // namespace
}  // namespace networks
