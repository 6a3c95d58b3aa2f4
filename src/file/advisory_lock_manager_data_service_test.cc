// Copyright the libvarnelo authors.
//
// Lock managers of different clients against the test cluster's data
// service on loopback, which keeps the locks on its own clock: conflicts
// and waits, the check before a deletion, renewal of every kind of lock in
// one request, a lock held past its holder's death (a second process)
// until it expires, lost locks when the service forgets them or restarts,
// and the I/O path's bounded wait for a renewal.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/child_process.h"
#include "base/exceptions.h"
#include "base/log_capture_for_testing.h"
#include "cluster_process.h"
#include "data_service.h"
#include "file/advisory_lock_manager.h"
#include "file/advisory_lock_metrics.h"
#include "net/buffer_pool.h"
#include "rpc/storage_file_stubs_for_testing.h"
#include "rpc_peer.h"
#include "scoped_temp_dir.h"
#include "threads/operation_context.h"
#include "time/fake_clock.h"
#include "time/sync/time_sync.h"

namespace varnelo {
namespace {

constexpr char kFile[] = "volume-1:7#0,0";
// The service lets locks run out this long after they were set or renewed;
// the managers renew them halfway.
constexpr int64_t kServiceLockTimeoutMs = 2000;
constexpr char kHolderPortVariable[] = "VARNELO_LOCK_HOLDER_PORT";

// One client of the file: its own channels, stub and lock manager.
struct Client {
  Client(uint16_t port, const std::string& uuid,
         const std::string& file = kFile)
      : stub(channels.MakeStub(port, {.storage_file_id = file})),
        manager(uuid, file) {
    manager.Configure(stub.get(), /*local_only=*/false);
  }
  ~Client() {
    manager.StopRenewals();
    manager.UnlockAll(kRpcRetryModeNever);
  }

  testing_rpc::StorageFileStubs channels;
  std::unique_ptr<osd::StorageService> stub;
  AdvisoryLockManager manager;
};

// The errno of the PosixErrorException that `call` throws; 0 for none.
int ErrnoOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const PosixErrorException& e) {
    return e.posix_errno();
  }
  return 0;
}

bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A FakeClock set to the monotonic clock's time, so that the connections
// and timers made before go on as they were, until the test moves it.
struct ScopedFakeClock {
  ScopedFakeClock() {
    FakeClock::Install();
    FakeClock::SetNowMillis(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }
  ~ScopedFakeClock() { FakeClock::Shutdown(); }
};

class AdvisoryLockDataServiceTest : public ::testing::Test {
 protected:
  explicit AdvisoryLockDataServiceTest(
      int64_t lock_timeout_ms = kServiceLockTimeoutMs)
      : data_(&peer_, Options(lock_timeout_ms)) {
    data_.AddDevice(1, dir_.path());
    peer_.Start();
  }
  ~AdvisoryLockDataServiceTest() override { peer_.Stop(); }

  cluster::DataStoreOptions Options(int64_t lock_timeout_ms) {
    cluster::DataStoreOptions options;
    options.global_time_ms = [this] {
      return TimeSync::Get()->GetGlobalTimeMs() + service_ahead_ms_.load();
    };
    options.lock_timeout_ms = lock_timeout_ms;
    options.lock_wait_ms = 300;
    return options;
  }

  uint16_t port() const { return peer_.tcp_port(); }

  ScopedGlobalBufferPool pool_;
  cluster::ScopedTempDir dir_;
  // How far the service's clock runs ahead of the clients'.
  std::atomic<int64_t> service_ahead_ms_{0};
  cluster::RpcPeer peer_{cluster::PeerOptions{}};
  cluster::DataService data_;
};

TEST_F(AdvisoryLockDataServiceTest, ConflictingLocksAreRefusedUntilReleased) {
  Client a(port(), "client-a");
  Client b(port(), "client-b");
  a.manager.SetLock(1, 0, 100, true, false);
  // Asked again, the lock the owner holds comes from the table.
  const int64_t sets = data_.calls("setLock");
  a.manager.SetLock(1, 0, 100, true, false);
  EXPECT_EQ(sets, data_.calls("setLock"));
  const int64_t conflicts = GetAdvisoryLockMetrics().lock_conflicts.Get();
  EXPECT_EQ(EAGAIN,
            ErrnoOf([&] { b.manager.SetLock(2, 50, 10, false, false); }));
  EXPECT_EQ(conflicts + 1, GetAdvisoryLockMetrics().lock_conflicts.Get());
  EXPECT_FALSE(b.manager.HasLocksOfOwner("2"));
  // The check names the lock in the way; a free range answers the asked one.
  std::unique_ptr<osd::Lock> found = b.manager.CheckLock(
      2, 50, 10, true, false, false, false, osd::Lock::POSIX);
  EXPECT_EQ(a.manager.MakeGlobalOwnerId(1), found->owner_id());
  EXPECT_EQ(1u, a.manager.GetLocalOwnerId(found->owner_id()));
  found = b.manager.CheckLock(2, 100, 10, true, false, false, false,
                              osd::Lock::POSIX);
  EXPECT_EQ(b.manager.MakeGlobalOwnerId(2), found->owner_id());

  // A waiting set: refused by the service after its wait, asked again a
  // second later, granted once a lets go.
  const int64_t retries = GetAdvisoryLockMetrics().nr_of_lock_retries.Get();
  auto waited = std::async(std::launch::async, [&] {
    b.manager.SetLock(2, 50, 10, false, /*wait=*/true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(retries + 1, GetAdvisoryLockMetrics().nr_of_lock_retries.Get());
  a.manager.UnlockRange(1, 0, 100, true);
  EXPECT_FALSE(a.manager.HasLocksOfOwner("1"));
  ASSERT_EQ(std::future_status::ready,
            waited.wait_for(std::chrono::seconds(10)));
  waited.get();
  ASSERT_EQ(1u, b.manager.GetLocksOfOwner("2").size());
  EXPECT_EQ(EAGAIN, ErrnoOf([&] { a.manager.SetLock(1, 0, 51, true, false); }));

  // An owner the table does not know has nothing to release.
  const int64_t unlocks = data_.calls("unlock");
  a.manager.UnlockRange(9, 0, 10, true);
  EXPECT_EQ(unlocks, data_.calls("unlock"));

  // Both clients' locks as the service lists them.
  a.manager.SetLock(1, 200, 10, false, false);
  EXPECT_EQ(2u, a.manager.GetLocksFromStorage().size());
}

TEST_F(AdvisoryLockDataServiceTest, AnInterruptedWaitingSetIsCancelled) {
  Client a(port(), "client-a");
  Client b(port(), "client-b");
  a.manager.SetLock(1, 0, -1, true, false);
  OperationContext context;
  auto waited = std::async(std::launch::async, [&] {
    ScopedOperationContext scope(&context);
    return ErrnoOf([&] { b.manager.SetLock(2, 0, 10, true, /*wait=*/true); });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  context.SetInterrupted(true);
  EXPECT_EQ(EINTR, waited.get());
  EXPECT_EQ(0u, b.manager.GetNumberOfLocks());
  EXPECT_EQ(EAGAIN, ErrnoOf([&] { b.manager.SetLock(2, 0, 10, true, false); }));
}

TEST_F(AdvisoryLockDataServiceTest,
       AnEintrAnswerIsFollowedByAnUnlockOfTheLock) {
  Client a(port(), "client-a");
  cluster::DataFault cancelled;
  cancelled.method = "setLock";
  cancelled.error = pbrpc::ERRNO;
  cancelled.posix_errno = pbrpc::POSIX_ERROR_EINTR;
  cancelled.count = 1;
  data_.AddFault(cancelled);
  const int64_t unlocks = data_.calls("unlock");
  try {
    a.manager.SetLock(1, 0, 10, true, false);
    ADD_FAILURE() << "a cancelled set succeeded";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EINTR, e.posix_errno());
    EXPECT_STREQ("request cancelled", e.what());
  }
  EXPECT_EQ(unlocks + 1, data_.calls("unlock"));
  EXPECT_EQ(0u, a.manager.GetNumberOfLocks());
}

TEST_F(AdvisoryLockDataServiceTest, ReleasingAnOwnersLocksOrEveryLock) {
  Client a(port(), "client-a");
  Client b(port(), "client-b");
  a.manager.SetLock(1, 0, 10, true, false);
  a.manager.SetLock(1, 20, 10, true, false);
  a.manager.SetLock(2, 40, 10, true, false);
  a.manager.LockFileImplicitly(false);
  a.manager.ReleaseLocksOfProcess(1);
  EXPECT_FALSE(a.manager.HasLocksOfOwner("1"));
  b.manager.SetLock(3, 0, 30, true, false);
  EXPECT_EQ(EAGAIN, ErrnoOf([&] { b.manager.SetLock(3, 45, 1, true, false); }));
  a.manager.UnlockAll(kRpcRetryModeInteractive);
  EXPECT_EQ(0u, a.manager.GetNumberOfLocks());
  b.manager.SetLock(3, 45, 1, true, false);
  b.manager.LockFileImplicitly(false);
}

TEST_F(AdvisoryLockDataServiceTest, ALocalOnlyFileSendsNothing) {
  Client a(port(), "client-a");
  a.manager.Configure(a.stub.get(), /*local_only=*/true);
  const int64_t calls = data_.total_calls();
  a.manager.SetLock(1, 10, 10, true, false);
  a.manager.LockFileImplicitly(false);
  a.manager.SetShareModeLock(1, true, true, false, false);
  EXPECT_EQ(
      a.manager.MakeGlobalOwnerId(1),
      a.manager
          .CheckLock(2, 0, 1, false, false, false, false, osd::Lock::POSIX)
          ->owner_id());
  a.manager.TransferLocks(a.stub.get());
  a.manager.UnlockRange(1, 0, 0, true);
  a.manager.UnlockAll(kRpcRetryModeInteractive);
  EXPECT_EQ(calls, data_.total_calls());
}

TEST_F(AdvisoryLockDataServiceTest, TheCheckBeforeADeletion) {
  Client a(port(), "client-a");
  Client b(port(), "client-b");
  auto may_delete = [&b] {
    std::unique_ptr<osd::Lock> found = b.manager.CheckLock(
        2, 0, -1, false, true, false, true, osd::Lock::SHARE_MODE);
    return found->owner_id() == b.manager.MakeGlobalOwnerId(2);
  };
  EXPECT_TRUE(may_delete());
  std::unique_ptr<osd::Lock> open = a.manager.SetShareModeLock(
      1, /*not_exclusive=*/true, /*shared_access=*/true,
      /*allow_deletion=*/false, /*request_write=*/true);
  EXPECT_TRUE(open->prevent_deletion());
  EXPECT_FALSE(may_delete());
  a.manager.Unlock(*open);
  EXPECT_TRUE(may_delete());
  a.manager.SetShareModeLock(1, true, true, /*allow_deletion=*/true, true);
  EXPECT_TRUE(may_delete());
}

TEST_F(AdvisoryLockDataServiceTest,
       RenewalKeepsEveryKindOfLockPastTheServicesTimeout) {
  Client a(port(), "client-a");
  Client b(port(), "client-b");
  a.manager.SetLock(1, 0, 100, true, false);
  a.manager.LockFileImplicitly(false);
  a.manager.SetShareModeLock(1, true, true, false, false);
  EXPECT_EQ(3u, a.manager.GetNumberOfLocks());
  const int64_t calls = data_.calls("setLock");
  std::this_thread::sleep_for(
      std::chrono::milliseconds(kServiceLockTimeoutMs * 2));
  // Renewed about every second, all three in one request each time.
  EXPECT_GE(data_.calls("setLock") - calls, 2);
  EXPECT_LE(data_.calls("setLock") - calls, 6);
  for (const cluster::RecordedRequest& seen : data_.recorded_requests()) {
    if (seen.method == "setLock" &&
        seen.request.set_lock_request().is_lock_renew()) {
      EXPECT_EQ(3, seen.request.set_lock_request().lock_size());
    }
  }
  EXPECT_EQ(EAGAIN, ErrnoOf([&] { b.manager.SetLock(2, 0, 1, false, false); }));
  EXPECT_EQ(EAGAIN, ErrnoOf([&] { b.manager.LockFileImplicitly(false); }));
  std::unique_ptr<osd::Lock> found = b.manager.CheckLock(
      2, 0, -1, false, true, false, true, osd::Lock::SHARE_MODE);
  EXPECT_NE(b.manager.MakeGlobalOwnerId(2), found->owner_id());
  EXPECT_FALSE(a.manager.CheckForLostLocks());
}

TEST_F(AdvisoryLockDataServiceTest, ARenewalDueDuringAnUnlockWaitsForItsEnd) {
  Client a(port(), "client-a");
  a.manager.SetLock(1, 0, 10, true, false);
  a.manager.SetLock(2, 20, 10, true, false);
  // The renewal falls due a second after the lock, while the unlock's
  // answer is on its way.
  cluster::DataFault slow;
  slow.method = "unlock";
  slow.delay = std::chrono::milliseconds(1500);
  slow.count = 1;
  data_.AddFault(slow);
  const int64_t sets = data_.calls("setLock");
  auto unlocked = std::async(std::launch::async,
                             [&] { a.manager.UnlockRange(1, 0, 10, true); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(sets, data_.calls("setLock"));
  unlocked.get();
  ASSERT_TRUE(WaitFor([&] { return data_.calls("setLock") > sets; },
                      std::chrono::milliseconds(500)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(a.manager.LocksLost());
  EXPECT_EQ(1u, a.manager.GetNumberOfLocks());
}

TEST_F(AdvisoryLockDataServiceTest,
       LocksForgottenByTheServiceAreDetectedAsLost) {
  Client a(port(), "client-a");
  a.manager.SetLock(1, 0, 100, true, false);
  EXPECT_FALSE(a.manager.CheckForLostLocks());
  data_.store(1)->ForgetLocks(kFile);
  ASSERT_TRUE(
      WaitFor([&] { return a.manager.LocksLost(); }, std::chrono::seconds(10)));
  const int64_t lost = GetAdvisoryLockMetrics().lost_locks.Get();
  EXPECT_TRUE(a.manager.CheckForLostLocks());
  EXPECT_TRUE(a.manager.CheckForLostLocks());
  EXPECT_EQ(lost + 2, GetAdvisoryLockMetrics().lost_locks.Get());
  // Nothing is renewed any more.
  const int64_t calls = data_.calls("setLock");
  std::this_thread::sleep_for(std::chrono::milliseconds(kServiceLockTimeoutMs));
  EXPECT_EQ(calls, data_.calls("setLock"));
}

TEST_F(AdvisoryLockDataServiceTest, LocksMoveToANewStub) {
  // b's stub outlives a's manager, which uses it after the transfer.
  Client b(port(), "client-b", "volume-1:7#0,1");
  Client a(port(), "client-a");
  a.manager.SetLock(1, 0, 100, true, false);
  a.manager.LockFileImplicitly(false);
  a.manager.TransferLocks(b.stub.get());
  EXPECT_EQ(EAGAIN,
            ErrnoOf([&] { b.manager.SetLock(2, 10, 1, false, false); }));
  EXPECT_EQ(2u, b.manager.GetLocksFromStorage().size());
  // The table is the same; its renewals and unlocks go to the new stub.
  EXPECT_EQ(2u, a.manager.GetNumberOfLocks());
  a.manager.UnlockRange(1, 0, 100, true);
  b.manager.SetLock(2, 10, 1, false, false);
}

// An unlock that finds a renewal in flight waits for the renewal's end,
// and goes on as soon as its answer is applied: the end of the renewal
// wakes it.
TEST_F(AdvisoryLockDataServiceTest, AnUnlockWaitingForARenewalGoesOnAtItsEnd) {
  ScopedFakeClock fake_clock;
  int64_t now_ms = Clock::Get()->NowSteadyMillis();
  Client a(port(), "client-a");
  a.manager.SetLock(1, 0, 10, true, false);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    a.manager.SetLock(2, 20, 10, true, false);
    // The renewal falls due halfway to the service's timeout; its answer
    // takes a while.
    cluster::DataFault slow;
    slow.method = "setLock";
    slow.delay = std::chrono::milliseconds(300);
    slow.count = 1;
    data_.AddFault(slow);
    const int64_t sets = data_.calls("setLock");
    now_ms += kServiceLockTimeoutMs * 3 / 4;
    FakeClock::SetNowMillis(now_ms);
    ASSERT_TRUE(WaitFor([&] { return data_.calls("setLock") > sets; },
                        std::chrono::seconds(10)));
    auto unlocked = std::async(std::launch::async,
                               [&] { a.manager.UnlockRange(2, 20, 10, true); });
    ASSERT_EQ(std::future_status::ready,
              unlocked.wait_for(std::chrono::seconds(20)))
        << "the unlock did not notice the renewal's end";
    unlocked.get();
    EXPECT_FALSE(a.manager.HasLocksOfOwner("2"));
  }
  EXPECT_FALSE(a.manager.LocksLost());
}

// The holder of the lock in the next test: locks the whole file and dies.
TEST(AdvisoryLockHolderProcess, DISABLED_LocksAndDies) {
  const char* port = std::getenv(kHolderPortVariable);
  ASSERT_NE(nullptr, port);
  ScopedGlobalBufferPool pool;
  Client holder(static_cast<uint16_t>(std::atoi(port)), "holder-process");
  holder.manager.SetLock(7, 0, -1, true, false);
  ::raise(SIGKILL);
}

TEST_F(AdvisoryLockDataServiceTest, ALockOutlivesItsHolderUntilItExpires) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const ExecResult died = ExecAndGetOutput(
      {"env", std::string(kHolderPortVariable) + "=" + std::to_string(port()),
       "ASAN_OPTIONS=detect_leaks=0", self, "--gtest_also_run_disabled_tests",
       "--gtest_filter=AdvisoryLockHolderProcess.DISABLED_LocksAndDies"},
      60);
  ASSERT_EQ(128 + SIGKILL, died.code) << died.output << died.error_output;

  Client a(port(), "client-a");
  EXPECT_EQ(EAGAIN,
            ErrnoOf([&] { a.manager.SetLock(1, 500, 1, false, false); }));
  std::unique_ptr<osd::Lock> found = a.manager.CheckLock(
      1, 0, 1, false, false, false, false, osd::Lock::POSIX);
  EXPECT_EQ(0u, found->owner_id().find("holder-process/"));
  EXPECT_EQ(7u, a.manager.GetLocalOwnerId(found->owner_id()));
  // Nobody renews it: once the service's clock passes its timeout, it is
  // gone.
  service_ahead_ms_ += kServiceLockTimeoutMs;
  a.manager.SetLock(1, 500, 1, false, false);
  EXPECT_GE(data_.store(1)->stats().locks_expired, 1);
}

TEST_F(AdvisoryLockDataServiceTest, TheIoPathsWaitForARenewalIsBounded) {
  ScopedFakeClock fake_clock;
  const int64_t start_ms = Clock::Get()->NowSteadyMillis();
  {
    Client a(port(), "client-a");
    a.manager.SetLock(1, 0, 100, true, false);
    // Renewals fail; the fake time passes the lock's timeout, and stands
    // still: the retries after a pause do not come.
    cluster::DataFault failing;
    failing.method = "setLock";
    failing.error = pbrpc::ERRNO;
    failing.posix_errno = pbrpc::POSIX_ERROR_EIO;
    data_.AddFault(failing);
    FakeClock::SetNowMillis(start_ms + kServiceLockTimeoutMs + 1);

    OperationContext context;
    context.SetInterrupted(true);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(EINTR, ErrnoOf([&] {
                ScopedOperationContext scope(&context);
                a.manager.CheckForLostLocks();
              }));
    EXPECT_LT(std::chrono::steady_clock::now() - asked,
              std::chrono::seconds(2));

    auto checked = std::async(std::launch::async,
                              [&] { return a.manager.CheckForLostLocks(); });
    EXPECT_EQ(std::future_status::timeout,
              checked.wait_for(std::chrono::milliseconds(300)));
    FakeClock::SetNowMillis(start_ms + kServiceLockTimeoutMs +
                            AdvisoryLockManager::kMaxRenewalWaitMs + 2);
    ASSERT_EQ(std::future_status::ready,
              checked.wait_for(std::chrono::seconds(15)));
    EXPECT_TRUE(checked.get());
    EXPECT_FALSE(a.manager.LocksLost());
    data_.ClearFaults();
  }
}

// A service that lets locks last a minute, as a real one does.
class AdvisoryLockMinuteTest : public AdvisoryLockDataServiceTest {
 protected:
  AdvisoryLockMinuteTest() : AdvisoryLockDataServiceTest(60000) {}
};

TEST_F(AdvisoryLockMinuteTest,
       RenewalFailuresAreLoggedOncePerErrorAndRetriedAfterPauses) {
  ScopedFakeClock fake_clock;
  const int64_t start_ms = Clock::Get()->NowSteadyMillis();
  AdvisoryLockMetrics& metrics = GetAdvisoryLockMetrics();
  const int64_t conflicts = metrics.renew_failed_due_conflict.Get();
  const int64_t rpc_errors = metrics.renew_failed_due_rpc_error.Get();
  {
    // The renewal's answers log on the callback pool.
    test_support::ScopedLogCollector collector;
    Client a(port(), "client-a");
    // The fake time moves the manager from one retry to the next.
    a.manager.SetLock(1, 0, 10, true, false);
    cluster::DataFault conflict;
    conflict.method = "setLock";
    conflict.error = pbrpc::ERRNO;
    conflict.posix_errno = pbrpc::POSIX_ERROR_EAGAIN;
    conflict.count = 3;
    data_.AddFault(conflict);
    // Asked only once the first rule is used up.
    cluster::DataFault broken = conflict;
    broken.count = 1;
    broken.posix_errno = pbrpc::POSIX_ERROR_EIO;
    data_.AddFault(broken);
    {
      // The renewal 20 s before the timeout; retries after 1, 2 and 4 s,
      // then after 8 s but no later than halfway to the timeout.
      int64_t now = start_ms;
      int64_t failures = 0;
      for (const int64_t step : {40000, 1000, 2000, 4000, 6500}) {
        const int64_t renewals = data_.calls("setLock");
        now += step;
        FakeClock::SetNowMillis(now);
        ASSERT_TRUE(WaitFor([&] { return data_.calls("setLock") > renewals; },
                            std::chrono::seconds(5)))
            << "no renewal at " << now - start_ms << " ms";
        if (++failures > 4) break;
        // Answered, and the retry armed from this time on.
        ASSERT_TRUE(WaitFor(
            [&] {
              return metrics.renew_failed_due_conflict.Get() - conflicts +
                         metrics.renew_failed_due_rpc_error.Get() -
                         rpc_errors ==
                     failures;
            },
            std::chrono::seconds(5)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const std::string logged = collector.Take();
    EXPECT_EQ(conflicts + 3, metrics.renew_failed_due_conflict.Get());
    EXPECT_EQ(rpc_errors + 1, metrics.renew_failed_due_rpc_error.Get());
    auto count = [&logged](const std::string& text) {
      size_t n = 0;
      for (size_t at = logged.find(text); at != std::string::npos;
           at = logged.find(text, at + 1)) {
        ++n;
      }
      return n;
    };
    EXPECT_EQ(1u, count("Lock conflict detected for locklist")) << logged;
    EXPECT_EQ(1u, count("RPC failed for renew locklist")) << logged;
    EXPECT_EQ(1u, count("is back to normal after error")) << logged;
    EXPECT_FALSE(a.manager.CheckForLostLocks());
  }
}

// A data service whose answers to setLock the test writes: timeouts a
// day ahead, none, passed or about to pass, and owner ids that do not
// parse. None of them may end the process (the timer wheel refuses delays
// of a day) or make the renewal spin.
TEST(AdvisoryLockHostileServiceTest,
     RenewalAnswersNeitherEndTheProcessNorSpin) {
  ScopedFakeClock fake_clock;
  ScopedGlobalBufferPool pool;
  cluster::RpcPeer peer{cluster::PeerOptions{}};
  std::mutex mutex;
  std::function<int64_t()> timeout;  // guarded by mutex
  std::atomic<int> set_locks{0};
  peer.Register<osd::StorageServiceRequest>(
      cluster::kStorageInterfaceId, cluster::kStorageSetLockProcId,
      [&](const osd::StorageServiceRequest& request, const cluster::Call&) {
        osd::StorageServiceResponse response;
        osd::SetLockResponse* answer = response.mutable_set_lock_response();
        for (const osd::Lock& lock : request.set_lock_request().lock()) {
          *answer->add_locks() = lock;
        }
        for (const char* bad : {"", "nothing", "client-a/1:", ":1", "/:"}) {
          osd::Lock* lock = answer->add_locks();
          *lock = request.set_lock_request().lock(0);
          lock->set_owner_id(bad);
        }
        std::lock_guard<std::mutex> guard(mutex);
        const int64_t at = timeout();
        if (at != 0) answer->set_lock_timeout_timestamp_ms(at);
        ++set_locks;
        return cluster::Reply::Success(response);
      });
  peer.Register<osd::StorageServiceRequest>(
      cluster::kStorageInterfaceId, cluster::kStorageUnlockProcId,
      [](const osd::StorageServiceRequest&, const cluster::Call&) {
        osd::StorageServiceResponse response;
        response.mutable_unlock_response();
        return cluster::Reply::Success(response);
      });
  peer.Start();
  auto answer_with = [&](std::function<int64_t()> next) {
    std::lock_guard<std::mutex> guard(mutex);
    timeout = std::move(next);
  };
  auto now = [] { return TimeSync::Get()->GetGlobalTimeMs(); };
  int64_t fake_ms = Clock::Get()->NowSteadyMillis();
  // Moves the time; expects exactly `renewals` more setLock calls.
  auto advance = [&](int64_t ms, int renewals) {
    const int before = set_locks.load();
    fake_ms += ms;
    FakeClock::SetNowMillis(fake_ms);
    if (renewals > 0) {
      EXPECT_TRUE(WaitFor([&] { return set_locks.load() >= before + renewals; },
                          std::chrono::seconds(5)));
    }
    // Answered, the next renewal armed, and nothing more sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(before + renewals, set_locks.load()) << "after " << ms << " ms";
  };
  {
    Client a(peer.tcp_port(), "client-a");
    const int64_t day = 24 * 3600 * 1000;
    answer_with([&] { return now() + 2 * day; });
    a.manager.SetLock(1, 0, 10, true, false);
    EXPECT_EQ(1u, a.manager.GetNumberOfLocks());
    advance(3600 * 1000, 0);
    answer_with([] { return int64_t{0}; });  // none: 30 s, renewed in 15
    advance(day - 3600 * 1000, 1);
    advance(14000, 0);
    answer_with([&] { return now() - 5000; });  // passed: soon, not at once
    advance(1000, 1);
    answer_with([&] { return now() + 1; });
    advance(400, 0);
    advance(100, 1);
    advance(400, 0);
    advance(100, 1);
    EXPECT_EQ(1u, a.manager.GetNumberOfLocks());
    EXPECT_FALSE(a.manager.LocksLost());
  }
  peer.Stop();
}

// The data services restart: while they are away the renewal fails and
// is retried with pauses; once back they know no lock, and the renewal
// finds the locks lost.
TEST(AdvisoryLockRestartTest, RenewalAcrossARestartOfTheDataServices) {
  ScopedGlobalBufferPool pool;
  cluster::ScopedTempDir dir;
  cluster::ClusterProcess cluster(
      {"--data-service=1:" + dir.path(),
       "--data-lock-timeout-ms=" + std::to_string(kServiceLockTimeoutMs)});
  Client a(cluster.data_port(1), "client-a");
  Client b(cluster.data_port(1), "client-b");
  a.manager.SetLock(1, 0, 100, true, false);
  std::this_thread::sleep_for(
      std::chrono::milliseconds(kServiceLockTimeoutMs + 500));
  EXPECT_EQ(EAGAIN, ErrnoOf([&] { b.manager.SetLock(2, 0, 1, false, false); }));

  CounterMetric& failed = GetAdvisoryLockMetrics().renew_failed_due_rpc_error;
  const int64_t failed_before = failed.Get();
  cluster.Kill(SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return failed.Get() > failed_before; },
                      std::chrono::seconds(10)));
  const int64_t first_failures = failed.Get();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // No retry at once after a failure: about one a second, then fewer.
  EXPECT_LE(failed.Get() - first_failures, 3);
  EXPECT_FALSE(a.manager.LocksLost());

  cluster.Restart();
  ASSERT_TRUE(
      WaitFor([&] { return a.manager.LocksLost(); }, std::chrono::seconds(15)));
  EXPECT_TRUE(a.manager.CheckForLostLocks());
  b.manager.SetLock(2, 0, 1, false, false);
}

TEST(AdvisoryLockRestartTest, TheProgramForgetsAFilesLocksOnCommand) {
  ScopedGlobalBufferPool pool;
  cluster::ScopedTempDir dir;
  cluster::ClusterProcess cluster({"--data-service=1:" + dir.path()});
  Client a(cluster.data_port(1), "client-a");
  Client b(cluster.data_port(1), "client-b");
  a.manager.SetLock(1, 0, 100, true, false);
  EXPECT_EQ(EAGAIN, ErrnoOf([&] { b.manager.SetLock(2, 0, 1, false, false); }));
  cluster.Control(std::string("data-forget-locks 1 ") + kFile);
  b.manager.SetLock(2, 0, 1, false, false);
  EXPECT_THROW(cluster.Control("data-forget-locks 2 f"), std::runtime_error);
}

}  // namespace
}  // namespace varnelo
