// Copyright the libvarnelo authors.

#include "file_capability.h"

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace varnelo::cluster {
namespace file_capability_test {
namespace {

pbrpc::FileAccessCapability Capability(int64_t n) {
  pbrpc::FileAccessCapability cap;
  cap.set_global_file_id("uuid-v:" + std::to_string(n));
  cap.set_global_expiration_timestamp_ms(1000 + n);
  cap.set_access_mode(n % 2 == 0 ? pbrpc::FileAccessCapability::READ_WRITE
                                 : pbrpc::FileAccessCapability::READ_ONLY);
  cap.add_allowed_device_id(n);
  return cap;
}

// The kept keyed state gives what a MAC keyed afresh gives, under each
// of two keys used in turn on one thread and on several.
TEST(CapabilityMacTest, AgreesWithTheOneShotMac) {
  const std::string keys[] = {"first key", std::string(100, 'k')};
  CapabilityMac first(keys[0]);
  CapabilityMac second(keys[1]);
  auto check = [&](int64_t from) {
    for (int64_t n = from; n < from + 50; ++n) {
      for (int k = 0; k < 2; ++k) {
        pbrpc::FileAccessCapability cap = Capability(n);
        SignCapability(keys[k], &cap);
        const CapabilityMac& mac = k == 0 ? first : second;
        EXPECT_EQ(mac.Mac(cap), cap.signature()) << n << " " << k;
        EXPECT_TRUE(mac.Holds(cap));
        EXPECT_FALSE((k == 0 ? second : first).Holds(cap));
        EXPECT_EQ(CapabilityRefusal(mac, cap, cap.global_file_id() + "#0,0", 0,
                                    false),
                  CapabilityRefusal(keys[k], cap, cap.global_file_id() + "#0,0",
                                    0, false));
      }
    }
  };
  check(0);
  std::vector<std::thread> threads;
  for (int t = 1; t <= 3; ++t) threads.emplace_back(check, t * 100);
  for (std::thread& thread : threads) thread.join();
  // A mac made after another went, perhaps at its address, is its own.
  {
    CapabilityMac gone("gone");
    pbrpc::FileAccessCapability cap = Capability(1);
    EXPECT_FALSE(gone.Holds(cap));
  }
  CapabilityMac later(keys[0]);
  pbrpc::FileAccessCapability cap = Capability(2);
  SignCapability(keys[0], &cap);
  EXPECT_TRUE(later.Holds(cap));
}

// A signature remembered for a capability vouches for those fields and
// that signature only: the same fields with another signature, or other
// fields with the remembered signature, are refused however often the
// good one was checked before.
TEST(CapabilityMacTest, ARememberedSignatureVouchesForItsOwnFieldsOnly) {
  const std::string key = "cluster key";
  CapabilityMac mac(key);
  pbrpc::FileAccessCapability good = Capability(7);
  SignCapability(key, &good);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(mac.Holds(good));

  pbrpc::FileAccessCapability forged = good;
  std::string signature = forged.signature();
  signature.back() = static_cast<char>(signature.back() ^ 0x01);
  forged.set_signature(signature);
  EXPECT_FALSE(mac.Holds(forged));
  forged.set_signature(good.signature().substr(0, 16));
  EXPECT_FALSE(mac.Holds(forged));

  pbrpc::FileAccessCapability extended = good;
  extended.set_global_expiration_timestamp_ms(
      good.global_expiration_timestamp_ms() + 1);
  EXPECT_FALSE(mac.Holds(extended));
  pbrpc::FileAccessCapability widened = good;
  widened.add_allowed_device_id(99);
  EXPECT_FALSE(mac.Holds(widened));
  EXPECT_TRUE(mac.Holds(good));

  // More capabilities than the memory holds, twice over: each answer is
  // the key's.
  for (int round = 0; round < 2; ++round) {
    for (int64_t n = 0; n < 500; ++n) {
      pbrpc::FileAccessCapability cap = Capability(n);
      SignCapability(key, &cap);
      ASSERT_TRUE(mac.Holds(cap)) << n;
      cap.set_access_mode(pbrpc::FileAccessCapability::READ_WRITE_NO_EXTEND);
      ASSERT_FALSE(mac.Holds(cap)) << n;
    }
  }
}

// The capability checked last is told again by its fields: a change of
// any signed field, with the signature that held a moment ago, is
// refused, and so is that capability with a signature wrong in any byte
// or of another length.
TEST(CapabilityMacTest, EachSignedFieldOfTheLastCapabilityCounts) {
  const std::string key = "cluster key";
  CapabilityMac mac(key);
  pbrpc::FileAccessCapability good = Capability(4);
  good.add_allowed_device_id(5);
  SignCapability(key, &good);
  using Change = void (*)(pbrpc::FileAccessCapability*);
  const struct {
    const char* name;
    Change change;
  } changes[] = {
      {"file id",
       [](pbrpc::FileAccessCapability* c) {
         c->set_global_file_id(c->global_file_id() + "x");
       }},
      {"file id prefix",
       [](pbrpc::FileAccessCapability* c) {
         c->mutable_global_file_id()->pop_back();
       }},
      {"expiry",
       [](pbrpc::FileAccessCapability* c) {
         c->set_global_expiration_timestamp_ms(
             c->global_expiration_timestamp_ms() - 1);
       }},
      {"mode",
       [](pbrpc::FileAccessCapability* c) {
         c->set_access_mode(pbrpc::FileAccessCapability::READ_ONLY);
       }},
      {"layout version",
       [](pbrpc::FileAccessCapability* c) { c->set_file_layout_version(1); }},
      {"deleted",
       [](pbrpc::FileAccessCapability* c) { c->set_file_deleted(true); }},
      {"devices reordered",
       [](pbrpc::FileAccessCapability* c) {
         c->mutable_allowed_device_id()->SwapElements(0, 1);
       }},
      {"device dropped",
       [](pbrpc::FileAccessCapability* c) {
         c->mutable_allowed_device_id()->RemoveLast();
       }},
      {"devices cleared",
       [](pbrpc::FileAccessCapability* c) { c->clear_allowed_device_id(); }},
  };
  for (const auto& [name, change] : changes) {
    ASSERT_TRUE(mac.Holds(good)) << name;
    pbrpc::FileAccessCapability changed = good;
    change(&changed);
    EXPECT_FALSE(mac.Holds(changed)) << name;
    EXPECT_FALSE(mac.Holds(changed)) << name << ", asked again";
    // Signed as it is, the changed one holds, and the good one after it.
    SignCapability(key, &changed);
    EXPECT_TRUE(mac.Holds(changed)) << name;
    EXPECT_TRUE(mac.Holds(good)) << name;
  }
  for (size_t at = 0; at < good.signature().size(); ++at) {
    pbrpc::FileAccessCapability forged = good;
    (*forged.mutable_signature())[at] ^= 0x40;
    EXPECT_FALSE(mac.Holds(forged)) << at;
    ASSERT_TRUE(mac.Holds(good));
  }
  pbrpc::FileAccessCapability longer = good;
  longer.mutable_signature()->push_back('\0');
  EXPECT_FALSE(mac.Holds(longer));
  pbrpc::FileAccessCapability unsigned_cap = good;
  unsigned_cap.clear_signature();
  EXPECT_FALSE(mac.Holds(unsigned_cap));
}

}  // namespace
}  // namespace file_capability_test
}  // namespace varnelo::cluster
