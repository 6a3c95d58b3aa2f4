// Copyright the libvarnelo authors.

#include "net/netlink_service.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture_for_testing.h"
#include "base/scoped_fd.h"

namespace varnelo::rpc {
namespace {

using netlink_internal::BuildSockDiagRequest;
using netlink_internal::DatagramOutcome;
using netlink_internal::ParseSockDiagMessage;
using netlink_internal::ProcessSockDiagDatagram;
using netlink_internal::TcpInfoLevelForKernel;
using ::testing::HasSubstr;

using Key = std::pair<std::string, int>;

// ---------------------------------------------------------------------------
// Crafted replies, built the way the kernel lays them out.

void AppendBytes(std::vector<uint8_t>* out, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

void PadTo4(std::vector<uint8_t>* out) {
  while (out->size() % 4 != 0) out->push_back(0);
}

// Sets the length of the message that starts at `start` to what follows it.
void FinishMessage(std::vector<uint8_t>* out, size_t start) {
  const uint32_t length = static_cast<uint32_t>(out->size() - start);
  std::memcpy(out->data() + start, &length, sizeof(length));
}

void AppendHeader(std::vector<uint8_t>* out, uint16_t type, uint16_t flags) {
  struct nlmsghdr header = {};
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  AppendBytes(out, &header, sizeof(header));
}

struct tcp_info DistinctTcpInfo() {
  struct tcp_info info = {};
  info.tcpi_retransmits = 3;
  info.tcpi_delivery_rate_app_limited = 1;
  info.tcpi_rto = 204000;
  info.tcpi_retrans = 5;
  info.tcpi_rtt = 1234;
  info.tcpi_rttvar = 567;
  info.tcpi_reordering = 9;
  info.tcpi_total_retrans = 77;
  info.tcpi_bytes_acked = 1000001;
  info.tcpi_bytes_received = 2000002;
  info.tcpi_delivery_rate = 3000003;
  info.tcpi_busy_time = 4000004;
  info.tcpi_rwnd_limited = 5000005;
  info.tcpi_sndbuf_limited = 6000006;
  return info;
}

// One SOCK_DIAG_BY_FAMILY record of 10.0.0.1:4000 -> 10.0.0.2:5000 (or the
// IPv6 addresses fd00::1 and fd00::2), with `info_size` bytes of `info`.
void AppendRecord(std::vector<uint8_t>* out, int family,
                  const struct tcp_info& info, size_t info_size,
                  uint16_t flags = NLM_F_MULTI) {
  const size_t start = out->size();
  AppendHeader(out, SOCK_DIAG_BY_FAMILY, flags);
  struct inet_diag_msg diag = {};
  diag.idiag_family = static_cast<uint8_t>(family);
  diag.idiag_state = 1;  // established
  diag.id.idiag_sport = htons(4000);
  diag.id.idiag_dport = htons(5000);
  if (family == AF_INET6) {
    inet_pton(AF_INET6, "fd00::1", diag.id.idiag_src);
    inet_pton(AF_INET6, "fd00::2", diag.id.idiag_dst);
  } else {
    inet_pton(AF_INET, "10.0.0.1", diag.id.idiag_src);
    inet_pton(AF_INET, "10.0.0.2", diag.id.idiag_dst);
  }
  AppendBytes(out, &diag, sizeof(diag));
  if (info_size > 0) {
    const uint16_t attribute_length = static_cast<uint16_t>(4 + info_size);
    const uint16_t attribute_type = INET_DIAG_INFO;
    AppendBytes(out, &attribute_length, 2);
    AppendBytes(out, &attribute_type, 2);
    AppendBytes(out, &info, info_size);
    PadTo4(out);
  }
  FinishMessage(out, start);
}

void AppendDone(std::vector<uint8_t>* out) {
  const size_t start = out->size();
  AppendHeader(out, NLMSG_DONE, NLM_F_MULTI);
  const int32_t zero = 0;
  AppendBytes(out, &zero, sizeof(zero));
  FinishMessage(out, start);
}

void AppendError(std::vector<uint8_t>* out, int32_t error) {
  const size_t start = out->size();
  AppendHeader(out, NLMSG_ERROR, 0);
  struct nlmsgerr body = {};
  body.error = error;
  AppendBytes(out, &body, sizeof(body));
  FinishMessage(out, start);
}

struct Collected {
  std::map<Key, NetlinkTargetData> records;
  int count = 0;
};

NetlinkService::Callback CollectInto(Collected* collected) {
  return [collected](const Key& key, const NetlinkTargetData& data) {
    collected->records[key] = data;
    ++collected->count;
  };
}

DatagramOutcome Process(const std::vector<uint8_t>& datagram, int level,
                        Collected* collected) {
  return ProcessSockDiagDatagram(datagram.data(), datagram.size(), level,
                                 CollectInto(collected));
}

// ---------------------------------------------------------------------------

TEST(NetlinkRequestTest, KernelReleaseSelectsTheStatisticsLevel) {
  const struct {
    std::vector<int32_t> version;
    int level;
  } kCases[] = {
      {{}, 0},      {{4}, 0},    {{3, 19, 0}, 0},  {{4, 1}, 0},
      {{4, 2}, 1},  {{4, 8}, 1}, {{4, 9}, 2},      {{4, 10}, 3},
      {{4, 19}, 3}, {{5, 0}, 3}, {{6, 18, 44}, 3},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(TcpInfoLevelForKernel(c.version), c.level)
        << ::testing::PrintToString(c.version);
  }
}

TEST(NetlinkRequestTest, DumpRequestBytes) {
  // Host byte order, as the kernel reads it on this (little-endian) host.
  const uint8_t kIpv4[24] = {72, 0, 0, 0, 20, 0, 0x01, 0x03, 0, 0, 0, 0,
                             0,  0, 0, 0, 2,  6, 2,    0,    2, 0, 0, 0};
  for (const bool ipv6 : {false, true}) {
    const std::array<uint8_t, 72> request = BuildSockDiagRequest(ipv6);
    std::vector<uint8_t> expected(kIpv4, kIpv4 + 24);
    expected[16] = ipv6 ? 10 : 2;
    expected.resize(72, 0);  // the socket id: every connection
    EXPECT_EQ(std::vector<uint8_t>(request.begin(), request.end()), expected)
        << "ipv6 " << ipv6;
  }
}

// ---------------------------------------------------------------------------
// The reply parser on crafted datagrams.

TEST(NetlinkReplyTest, RecordFieldsFollowTheStatisticsLevel) {
  const struct tcp_info info = DistinctTcpInfo();
  for (int level = 0; level <= 3; ++level) {
    std::vector<uint8_t> datagram;
    AppendRecord(&datagram, AF_INET, info, sizeof(info));
    AppendDone(&datagram);
    Collected collected;
    EXPECT_EQ(Process(datagram, level, &collected), DatagramOutcome::kEndPass);
    ASSERT_EQ(collected.count, 1);
    const auto it = collected.records.find({"10.0.0.2", 5000});
    ASSERT_NE(it, collected.records.end());
    const NetlinkTargetData& d = it->second;
    SCOPED_TRACE(level);
    EXPECT_EQ(d.local_address, "10.0.0.1");
    EXPECT_EQ(d.local_port, 4000);
    EXPECT_EQ(d.retransmits, 3);
    EXPECT_EQ(d.rto, 204000u);
    EXPECT_EQ(d.retrans, 5u);
    EXPECT_EQ(d.rtt, 1234u);
    EXPECT_EQ(d.rttvar, 567u);
    EXPECT_EQ(d.reordering, 9u);
    EXPECT_EQ(d.total_retrans, 77u);
    EXPECT_EQ(d.bytes_acked, level >= 1 ? 1000001u : 0u);
    EXPECT_EQ(d.bytes_received, level >= 1 ? 2000002u : 0u);
    EXPECT_EQ(d.delivery_rate, level >= 2 ? 3000003u : 0u);
    EXPECT_EQ(d.delivery_rate_app_limited, level >= 2);
    EXPECT_EQ(d.busy_time, level >= 3 ? 4000004u : 0u);
    EXPECT_EQ(d.rwnd_limited, level >= 3 ? 5000005u : 0u);
    EXPECT_EQ(d.sndbuf_limited, level >= 3 ? 6000006u : 0u);
  }
}

TEST(NetlinkReplyTest, Ipv6RecordsAndRecordsWithoutStatistics) {
  std::vector<uint8_t> datagram;
  AppendRecord(&datagram, AF_INET6, DistinctTcpInfo(), sizeof(struct tcp_info));
  Collected collected;
  EXPECT_EQ(Process(datagram, 3, &collected), DatagramOutcome::kNextDatagram);
  ASSERT_EQ(collected.records.count({"fd00::2", 5000}), 1u);
  EXPECT_EQ(collected.records[Key("fd00::2", 5000)].local_address, "fd00::1");

  datagram.clear();
  AppendRecord(&datagram, AF_INET, DistinctTcpInfo(), 0);
  collected = Collected();
  Process(datagram, 3, &collected);
  ASSERT_EQ(collected.count, 1);
  EXPECT_EQ(collected.records[Key("10.0.0.2", 5000)].rtt, 0u);
  EXPECT_EQ(collected.records[Key("10.0.0.2", 5000)].local_port, 4000);
}

TEST(NetlinkReplyTest, ShortStatisticsGiveZeroForWhatIsMissing) {
  // An older kernel's struct, cut inside tcpi_bytes_acked.
  std::vector<uint8_t> datagram;
  AppendRecord(&datagram, AF_INET, DistinctTcpInfo(), 124);
  Collected collected;
  Process(datagram, 3, &collected);
  ASSERT_EQ(collected.count, 1);
  const NetlinkTargetData& d = collected.records[Key("10.0.0.2", 5000)];
  EXPECT_EQ(d.total_retrans, 77u);
  EXPECT_EQ(d.bytes_acked, 0u);
  EXPECT_EQ(d.delivery_rate, 0u);
}

TEST(NetlinkReplyTest, LaterStatisticsReplaceEarlierOnes) {
  std::vector<uint8_t> datagram;
  AppendRecord(&datagram, AF_INET, DistinctTcpInfo(), sizeof(struct tcp_info));
  struct tcp_info second = {};
  second.tcpi_rtt = 42;
  const uint16_t attribute_length = 4 + sizeof(second);
  const uint16_t attribute_type = INET_DIAG_INFO;
  AppendBytes(&datagram, &attribute_length, 2);
  AppendBytes(&datagram, &attribute_type, 2);
  AppendBytes(&datagram, &second, sizeof(second));
  FinishMessage(&datagram, 0);
  Collected collected;
  Process(datagram, 3, &collected);
  ASSERT_EQ(collected.count, 1);
  EXPECT_EQ(collected.records[Key("10.0.0.2", 5000)].rtt, 42u);
  EXPECT_EQ(collected.records[Key("10.0.0.2", 5000)].retrans, 0u);
}

TEST(NetlinkReplyTest, MalformedDatagrams) {
  const struct tcp_info info = DistinctTcpInfo();
  std::vector<uint8_t> record;
  AppendRecord(&record, AF_INET, info, sizeof(info));
  std::vector<uint8_t> done;
  AppendDone(&done);

  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    DatagramOutcome outcome;
    int records;
    const char* logged;
  };
  std::vector<Case> cases;
  cases.push_back({"empty",
                   {},
                   DatagramOutcome::kEndPass,
                   0,
                   "NetlinkService received garbage, aborting"});
  {
    std::vector<uint8_t> d(12, 0);
    d[0] = 12;
    cases.push_back({"first message of 12 bytes", d, DatagramOutcome::kEndPass,
                     0, "NetlinkService received garbage, aborting"});
  }
  {
    std::vector<uint8_t> d = record;
    const uint32_t length = static_cast<uint32_t>(d.size() + 1);
    std::memcpy(d.data(), &length, 4);
    cases.push_back({"first message longer than the datagram", d,
                     DatagramOutcome::kEndPass, 0,
                     "NetlinkService received garbage, aborting"});
  }
  {
    std::vector<uint8_t> d = record;
    d.resize(60);
    const uint32_t length = 60;
    std::memcpy(d.data(), &length, 4);
    cases.push_back(
        {"record shorter than its fixed part", d,
         DatagramOutcome::kNextDatagram, 0,
         "NetlinkService received short response of length 60 < 88"});
  }
  {
    std::vector<uint8_t> d = record;
    d[16] = 1;  // AF_UNIX
    cases.push_back({"record of another family", d,
                     DatagramOutcome::kNextDatagram, 0,
                     "NetlinkService received an unexpected inet family 1"});
  }
  {
    std::vector<uint8_t> d = record;
    const uint16_t length = 0xffff;  // the statistics attribute overruns
    std::memcpy(d.data() + 88, &length, 2);
    cases.push_back({"attribute longer than its message", d,
                     DatagramOutcome::kNextDatagram, 1, ""});
  }
  {
    std::vector<uint8_t> d = record;
    const uint16_t length = 2;
    std::memcpy(d.data() + 88, &length, 2);
    cases.push_back({"attribute shorter than its header", d,
                     DatagramOutcome::kNextDatagram, 1, ""});
  }
  {
    std::vector<uint8_t> d = record;
    std::vector<uint8_t> cut = record;
    cut.resize(cut.size() - 8);
    d.insert(d.end(), cut.begin(), cut.end());
    cases.push_back(
        {"second record cut off", d, DatagramOutcome::kNextDatagram, 1, ""});
  }
  {
    std::vector<uint8_t> d = record;
    d.insert(d.end(), {20, 0, 0, 0});  // a header cut after 4 bytes
    cases.push_back(
        {"trailing bytes", d, DatagramOutcome::kNextDatagram, 1, ""});
  }
  {
    std::vector<uint8_t> d = record;
    d.insert(d.end(), done.begin(), done.end());
    d.insert(d.end(), record.begin(), record.end());
    cases.push_back({"records after the end are ignored", d,
                     DatagramOutcome::kEndPass, 1, ""});
  }
  {
    std::vector<uint8_t> d;
    AppendError(&d, -EBUSY);
    cases.push_back({"error reply", d, DatagramOutcome::kEndPass, 0,
                     "NetlinkService received an error: 16: "});
  }
  {
    std::vector<uint8_t> d;
    AppendError(&d, INT32_MIN);
    cases.push_back({"error code that has no negation", d,
                     DatagramOutcome::kEndPass, 0,
                     "NetlinkService received an error: 2147483648"});
  }
  {
    std::vector<uint8_t> d;
    AppendHeader(&d, NLMSG_ERROR, 0);
    d.insert(d.end(), {0, 0, 0, 0});
    FinishMessage(&d, 0);
    cases.push_back({"error reply cut short", d, DatagramOutcome::kEndPass, 0,
                     "NetlinkService received a too short message: 20 < 36"});
  }
  {
    std::vector<uint8_t> d = record;
    d[4] = 99;
    cases.push_back({"message of another type", d,
                     DatagramOutcome::kNextDatagram, 0,
                     "NetlinkService received an unexpected family: 99"});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collected collected;
    DatagramOutcome outcome;
    const std::string logged = test_support::LoggedBy(
        [&] { outcome = Process(c.datagram, 3, &collected); });
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(collected.count, c.records);
    EXPECT_THAT(logged, HasSubstr(c.logged));
  }
}

TEST(NetlinkReplyTest, RandomBytesAndMutatedRecordsNeverReadOutside) {
  // Under ASan a read past a datagram ends the test; each datagram sits in
  // a buffer of exactly its size.
  std::mt19937 random(20261214);
  std::vector<uint8_t> valid;
  AppendRecord(&valid, AF_INET, DistinctTcpInfo(), sizeof(struct tcp_info));
  AppendRecord(&valid, AF_INET6, DistinctTcpInfo(), 100);
  AppendDone(&valid);
  test_support::LoggedBy([&] {
    for (int round = 0; round < 20000; ++round) {
      std::vector<uint8_t> datagram;
      if (round % 2 == 0) {
        datagram = valid;
        const int flips = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < flips; ++i) {
          datagram[random() % datagram.size()] = static_cast<uint8_t>(random());
        }
        datagram.resize(random() % (datagram.size() + 1));
      } else {
        datagram.resize(random() % 600);
        for (uint8_t& byte : datagram) byte = static_cast<uint8_t>(random());
        if (datagram.size() >= 4) {
          const uint32_t length =
              static_cast<uint32_t>(random() % (datagram.size() + 8));
          std::memcpy(datagram.data(), &length, 4);
        }
      }
      std::unique_ptr<uint8_t[]> exact(new uint8_t[datagram.size() + 1]);
      if (!datagram.empty()) {
        std::memcpy(exact.get(), datagram.data(), datagram.size());
      }
      Collected collected;
      ProcessSockDiagDatagram(exact.get(), datagram.size(), 3,
                              CollectInto(&collected));
    }
  });
}

// ---------------------------------------------------------------------------
// The whole refresh against a fake kernel: the test holds the other end of
// a socket pair that keeps message boundaries, reads the requests and
// writes crafted replies; closing its end is a vanished kernel.

class FakeKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    kernel_.Reset(fds[1]);
    service_ = NetlinkService::CreateForTesting(
        fds[0], 3, CollectInto(&collected_), [this] { ++done_calls_; });
  }

  // The next request the service sent, or an empty vector after `seconds`.
  std::vector<uint8_t> NextRequest(int seconds = 30) {
    struct pollfd fd = {kernel_.get(), POLLIN, 0};
    if (::poll(&fd, 1, seconds * 1000) != 1) return {};
    std::vector<uint8_t> request(1024);
    const ssize_t n = ::recv(kernel_.get(), request.data(), request.size(), 0);
    request.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return request;
  }

  void Reply(const std::vector<uint8_t>& datagram) {
    ASSERT_EQ(::send(kernel_.get(), datagram.data(), datagram.size(), 0),
              static_cast<ssize_t>(datagram.size()));
  }

  static std::vector<uint8_t> Request(bool ipv6) {
    const std::array<uint8_t, 72> request = BuildSockDiagRequest(ipv6);
    return std::vector<uint8_t>(request.begin(), request.end());
  }

  ScopedFd kernel_;
  // Written by the receiver task, read after RefreshAndWait or the
  // destructor, which order the two.
  Collected collected_;
  std::atomic<int> done_calls_{0};
  std::unique_ptr<NetlinkService> service_;
};

TEST_F(FakeKernelTest, RefreshRunsBothFamiliesThenDoneOnce) {
  std::thread kernel([this] {
    EXPECT_EQ(NextRequest(), Request(false));
    std::vector<uint8_t> first;
    AppendRecord(&first, AF_INET, DistinctTcpInfo(), sizeof(struct tcp_info));
    Reply(first);
    std::vector<uint8_t> second;
    AppendDone(&second);
    Reply(second);
    // A host without IPv6 connections: the dump is only its end.
    EXPECT_EQ(NextRequest(), Request(true));
    Reply(second);
  });
  service_->RefreshAndWait();
  kernel.join();
  EXPECT_EQ(done_calls_, 1);
  EXPECT_EQ(collected_.count, 1);
  EXPECT_EQ(collected_.records.count({"10.0.0.2", 5000}), 1u);
}

TEST_F(FakeKernelTest, GarbageEndsThePassAndTheRefreshGoesOn) {
  std::string logged;
  std::thread kernel([this] {
    EXPECT_EQ(NextRequest(), Request(false));
    std::vector<uint8_t> garbage(12, 0);
    garbage[0] = 12;
    Reply(garbage);
    EXPECT_EQ(NextRequest(), Request(true));
    std::vector<uint8_t> error;
    AppendError(&error, -EBUSY);
    Reply(error);
  });
  logged = test_support::LoggedBy([this] { service_->RefreshAndWait(); });
  kernel.join();
  EXPECT_EQ(done_calls_, 1);
  EXPECT_THAT(logged, HasSubstr("NetlinkService received garbage, aborting"));
  EXPECT_THAT(logged, HasSubstr("NetlinkService received an error: 16: "));
}

TEST_F(FakeKernelTest, LeftoversOfAnAbortedPassDoNotReachTheNext) {
  // What an aborted pass left unread: the rest of a dump, with its end.
  std::vector<uint8_t> stale;
  AppendRecord(&stale, AF_INET, DistinctTcpInfo(), sizeof(struct tcp_info));
  AppendDone(&stale);
  Reply(stale);
  Reply(stale);
  std::thread kernel([this] {
    EXPECT_EQ(NextRequest(), Request(false));
    std::vector<uint8_t> answer;
    AppendRecord(&answer, AF_INET6, DistinctTcpInfo(), sizeof(struct tcp_info));
    AppendDone(&answer);
    Reply(answer);
    EXPECT_EQ(NextRequest(), Request(true));
    std::vector<uint8_t> done;
    AppendDone(&done);
    Reply(done);
  });
  service_->RefreshAndWait();
  kernel.join();
  EXPECT_EQ(done_calls_, 1);
  EXPECT_EQ(collected_.count, 1);
  EXPECT_EQ(collected_.records.count({"fd00::2", 5000}), 1u);
}

TEST_F(FakeKernelTest, OversizedDatagramIsCutAndItsWholeRecordsUsed) {
  std::thread kernel([this] {
    EXPECT_EQ(NextRequest(), Request(false));
    std::vector<uint8_t> big;
    while (big.size() < 3 * NetlinkService::kReceiveBufferBytes) {
      AppendRecord(&big, AF_INET, DistinctTcpInfo(), sizeof(struct tcp_info));
    }
    Reply(big);
    std::vector<uint8_t> done;
    AppendDone(&done);
    Reply(done);
    EXPECT_EQ(NextRequest(), Request(true));
    Reply(done);
  });
  service_->RefreshAndWait();
  kernel.join();
  const size_t record_bytes = 88 + 4 + sizeof(struct tcp_info);
  EXPECT_EQ(
      collected_.count,
      static_cast<int>(NetlinkService::kReceiveBufferBytes / record_bytes));
  EXPECT_EQ(done_calls_, 1);
}

TEST_F(FakeKernelTest, SecondRefreshWhileOneRunsIsRefused) {
  std::thread kernel([this] {
    std::vector<uint8_t> done;
    AppendDone(&done);
    // While the service waits for each reply, the refresh is in flight.
    EXPECT_EQ(NextRequest(), Request(false));
    EXPECT_FALSE(service_->Refresh(false));
    Reply(done);
    EXPECT_EQ(NextRequest(), Request(true));
    EXPECT_FALSE(service_->Refresh(true));
    Reply(done);
  });
  EXPECT_TRUE(service_->Refresh(false));
  kernel.join();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (done_calls_ == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(done_calls_, 1);
  EXPECT_EQ(NextRequest(0), std::vector<uint8_t>());  // nothing else was sent
}

TEST_F(FakeKernelTest, DestructionWakesAReceiverThatWaitsForTheKernel) {
  EXPECT_TRUE(service_->Refresh(false));
  ASSERT_EQ(NextRequest(), Request(false));
  // The kernel stays silent; destruction must not wait for the time-out.
  const auto start = std::chrono::steady_clock::now();
  service_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(NetlinkService::kReceiveTimeoutMs));
  EXPECT_EQ(done_calls_, 1);
}

TEST_F(FakeKernelTest, VanishedKernelEndsTheRefresh) {
  // Whichever thread sends the request that fails logs it, and it may be
  // the receiver before this thread asks for a refresh of its own.
  test_support::ScopedLogCollector collector;
  EXPECT_TRUE(service_->Refresh(false));
  ASSERT_EQ(NextRequest(), Request(false));
  kernel_.Reset();  // the receiver sees the end; the IPv6 request fails
  service_->RefreshAndWait();
  const std::string kFailure = "NetlinkService failed to sendmsg: ";
  std::string logged = collector.Take();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (logged.find(kFailure) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    logged += collector.Take();
  }
  EXPECT_THAT(logged, HasSubstr(kFailure));
}

// ---------------------------------------------------------------------------
// Against the kernel, with this test's own loopback connections.

bool KernelAnswersSockDiag() {
  ScopedFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  return fd.valid();
}

// A connected TCP pair on the loopback address of `family`.
struct LoopbackPair {
  ScopedFd listener, client, server;
  int client_port = 0, server_port = 0;

  bool Open(int family) {
    listener.Reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    client.Reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid() || !client.valid()) return false;
    struct sockaddr_storage address = {};
    socklen_t length;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<struct sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(*in);
    } else {
      auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      length = sizeof(*in6);
    }
    auto* sa = reinterpret_cast<struct sockaddr*>(&address);
    if (::bind(listener.get(), sa, length) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), sa, &length) != 0 ||
        ::connect(client.get(), sa, length) != 0) {
      return false;
    }
    server.Reset(::accept(listener.get(), nullptr, nullptr));
    server_port = PortOf(listener.get());
    client_port = PortOf(client.get());
    return server.valid();
  }

  static int PortOf(int fd) {
    struct sockaddr_storage address = {};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length);
    if (address.ss_family == AF_INET6) {
      return ntohs(reinterpret_cast<struct sockaddr_in6*>(&address)->sin6_port);
    }
    return ntohs(reinterpret_cast<struct sockaddr_in*>(&address)->sin_port);
  }
};

class KernelStatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!KernelAnswersSockDiag()) {
      GTEST_SKIP() << "The kernel refuses socket-diagnostics netlink sockets";
    }
  }
};

TEST_F(KernelStatisticsTest, RecordsOfOwnLoopbackConnections) {
  LoopbackPair v4;
  ASSERT_TRUE(v4.Open(AF_INET));
  LoopbackPair v6;
  const bool have_ipv6 = v6.Open(AF_INET6);
  // Traffic both ways, so that the kernel has acknowledged bytes to report.
  const std::string payload(100000, 'x');
  for (LoopbackPair* pair : {&v4, have_ipv6 ? &v6 : nullptr}) {
    if (pair == nullptr) continue;
    ASSERT_EQ(::send(pair->client.get(), payload.data(), payload.size(), 0),
              static_cast<ssize_t>(payload.size()));
    std::string received(payload.size(), '\0');
    size_t got = 0;
    while (got < received.size()) {
      const ssize_t n =
          ::recv(pair->server.get(), &received[got], received.size() - got, 0);
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
    }
  }

  std::mutex mutex;
  std::map<Key, NetlinkTargetData> records;
  std::atomic<int> done_calls{0};
  NetlinkService service(
      [&](const Key& key, const NetlinkTargetData& data) {
        std::lock_guard<std::mutex> lock(mutex);
        records[key] = data;
      },
      [&] { ++done_calls; });
  EXPECT_EQ(service.tcp_info_level(), 3);  // this kernel is newer than 4.10
  service.RefreshAndWait();
  EXPECT_EQ(done_calls, 1);

  std::lock_guard<std::mutex> lock(mutex);
  // The client's side: its peer is the listener's port.
  const auto client_side = records.find({"127.0.0.1", v4.server_port});
  ASSERT_NE(client_side, records.end());
  EXPECT_EQ(client_side->second.local_address, "127.0.0.1");
  EXPECT_EQ(client_side->second.local_port, v4.client_port);
  EXPECT_GE(client_side->second.bytes_acked, payload.size());
  EXPECT_GT(client_side->second.rtt, 0u);
  EXPECT_GT(client_side->second.rto, 0u);
  const auto server_side = records.find({"127.0.0.1", v4.client_port});
  ASSERT_NE(server_side, records.end());
  EXPECT_EQ(server_side->second.local_port, v4.server_port);
  EXPECT_GE(server_side->second.bytes_received, payload.size());
  if (have_ipv6) {
    const auto v6_side = records.find({"::1", v6.server_port});
    ASSERT_NE(v6_side, records.end());
    EXPECT_EQ(v6_side->second.local_address, "::1");
    EXPECT_EQ(v6_side->second.local_port, v6.client_port);
    EXPECT_GE(v6_side->second.bytes_acked, payload.size());
  }
}

TEST_F(KernelStatisticsTest, RefreshesInARowAndFromManyThreadsConcurrently) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open(AF_INET));
  std::atomic<int> seen{0};
  std::atomic<int> done_calls{0};
  NetlinkService service(
      [&](const Key& key, const NetlinkTargetData&) {
        if (key == Key{"127.0.0.1", pair.server_port}) ++seen;
      },
      [&] { ++done_calls; });
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (service.Refresh(false)) ++started;
        service.RefreshAndWait();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  service.RefreshAndWait();
  // Every refresh that started ran to its end and saw the connection once;
  // RefreshAndWait's own refreshes count as well.
  EXPECT_GE(done_calls, started.load());
  EXPECT_EQ(seen, done_calls.load());
}

}  // namespace
}  // namespace varnelo::rpc
