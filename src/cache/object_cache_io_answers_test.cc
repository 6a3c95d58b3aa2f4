// Copyright the libvarnelo authors.
//
// The stripe object cache against answers of the data service that must
// not be taken as they come: checksums that do not match, interim answers,
// answers listing more blocks than asked for, and holes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/object_cache_io_fixture_for_testing.h"

// Inside the fixture's namespace, for its names; a namespace of its own,
// as the tests of a folder compile in batches.
namespace varnelo::testing_object_cache {
namespace object_cache_io_answers_test {
namespace {

class ObjectCacheIOAnswerTest : public ObjectCacheIOFixture {};

// The data service answers with a checksum that does not match; the read is
// repeated with verification, and after the third bad answer it fails
// without handing out the data.
TEST_F(ObjectCacheIOAnswerTest, DirectReadsRetryChecksumFailuresThreeTimes) {
  struct Case {
    int bad_answers;
    bool asynchronous;
  };
  const Case cases[] = {
      {1, false}, {2, false}, {3, false}, {2, true}, {3, true}};
  std::unique_ptr<Stripe> writer = MakeStripe();
  const std::string data = Pattern(kBlockSize, 4);
  writer->Write(0, 0, data);
  writer->cache->Sync();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bad_answers) +
                 (c.asynchronous ? " async" : " sync"));
    std::unique_ptr<Stripe> stripe = MakeStripe();
    DataFault fault;
    fault.method = "read";
    fault.bad_crc = true;
    fault.count = c.bad_answers;
    data_.AddFault(fault);
    const int64_t reads_before = data_.calls("read");
    const int64_t fatal_before = GetCacheMetrics().read_crc_errors_fatal.Get();
    std::string out(kBlockSize, '\x55');
    ReadResultCollector collector(kBlockSize, out.data());
    if (c.asynchronous) {
      std::atomic<int64_t> result{1};
      std::atomic<bool> done{false};
      test_support::LoggedBy([&] {
        stripe->cache->ReadDirectlyFromDataService(
            0, Range(0, kBlockSize), collector.GetView(), 0, nullptr,
            [&](int64_t n) {
              result = n;
              done = true;
            },
            nullptr, 1);
        ASSERT_TRUE(WaitFor([&] { return done.load(); }));
      });
      EXPECT_EQ(c.bad_answers >= 3 ? -EIO : kBlockSize, result.load());
    } else if (c.bad_answers >= 3) {
      test_support::LoggedBy([&] {
        try {
          stripe->cache->ReadDirectlyFromDataService(0, Range(0, kBlockSize),
                                                     collector.GetView(), 0,
                                                     nullptr, {}, nullptr, 1);
          ADD_FAILURE() << "a persistent checksum error must fail the read";
        } catch (const ErrorResponseException& e) {
          EXPECT_EQ(pbrpc::OBJECT_CHECKSUM_MISMATCH, e.error_type());
        }
      });
    } else {
      EXPECT_EQ(kBlockSize, stripe->cache->ReadDirectlyFromDataService(
                                0, Range(0, kBlockSize), collector.GetView(), 0,
                                nullptr, {}, nullptr, 1));
    }
    const int64_t attempts = data_.calls("read") - reads_before;
    EXPECT_EQ(std::min(c.bad_answers + 1, 3), attempts);
    if (c.bad_answers < 3) {
      EXPECT_EQ(data, out);
    } else {
      EXPECT_EQ(fatal_before + 1,
                GetCacheMetrics().read_crc_errors_fatal.Get());
    }
    // Only the re-reads ask the service to verify.
    const auto requests = data_.recorded_requests();
    int verified = 0;
    for (size_t i = requests.size() - attempts; i < requests.size(); ++i) {
      if (requests[i].request.read_request().verify_crc()) ++verified;
    }
    EXPECT_EQ(attempts - 1, verified);
    data_.ClearFaults();
  }
}

// A direct read of whole blocks into the caller's memory takes the answer
// there as it arrives; a flipped bit or a cut slot still fails the answer
// before the read returns, the re-read puts the stored bytes in its place,
// a read that fails leaves none of the refused bytes there, and blocks the
// answer leaves out read as zeros, not as what the caller's memory held.
TEST_F(ObjectCacheIOAnswerTest,
       DirectReadIntoTheCallersMemoryChecksEveryBlock) {
  struct Case {
    const char* name;
    DataFault fault;
    int64_t attempts;
    int64_t returned;  // -1: the read fails
  };
  // A fault of `count` read answers (-1: all), made by `spoil`.
  const auto read_fault = [](int64_t count, auto spoil) {
    DataFault fault;
    fault.method = "read";
    fault.count = count;
    spoil(&fault);
    return fault;
  };
  const Case cases[] = {
      {"intact", {}, 1, kObjectSize},
      {"data bit flipped once",
       read_fault(1, [](DataFault* f) { f->corrupt_data = true; }), 2,
       kObjectSize},
      {"data bit flipped always",
       read_fault(-1, [](DataFault* f) { f->corrupt_data = true; }), 3, -1},
      {"checksum wrong once",
       read_fault(1, [](DataFault* f) { f->bad_crc = true; }), 2, kObjectSize},
      {"slot cut once",
       read_fault(1, [](DataFault* f) { f->short_bytes = 100; }), 2,
       kObjectSize},
      {"last blocks left out",
       read_fault(-1, [](DataFault* f) { f->drop_blocks = 2; }), 1,
       kObjectSize - 2 * kBlockSize},
  };
  std::unique_ptr<Stripe> writer = MakeStripe();
  const std::string data = Pattern(kObjectSize, 9);
  writer->Write(0, 0, data);
  writer->cache->Sync();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Stripe> stripe = MakeStripe();
    if (!c.fault.method.empty()) data_.AddFault(c.fault);
    const int64_t reads_before = data_.calls("read");
    std::string out(kObjectSize, '\x55');
    ReadResultCollector collector(kObjectSize, out.data());
    int64_t returned = -1;
    test_support::LoggedBy([&] {
      try {
        returned = stripe->cache->ReadDirectlyFromDataService(
            0, Range(0, kObjectSize), collector.GetView(), 0, nullptr, {},
            nullptr, 1);
      } catch (const ErrorResponseException& e) {
        EXPECT_EQ(pbrpc::OBJECT_CHECKSUM_MISMATCH, e.error_type());
      }
    });
    EXPECT_EQ(c.returned, returned);
    EXPECT_EQ(c.attempts, data_.calls("read") - reads_before);
    if (c.returned >= 0) {
      EXPECT_EQ(data.substr(0, c.returned), out.substr(0, c.returned));
      EXPECT_EQ(std::string(kObjectSize - c.returned, '\0'),
                out.substr(c.returned));
    } else {
      EXPECT_EQ(std::string::npos, out.find(data.substr(0, 64)))
          << "bytes of the refused answer stayed in the caller's memory";
    }
    data_.ClearFaults();
  }
}

// A data service that answers every write and read first with an interim
// frame: none of these calls streams, so each waits for the final answer
// and takes that one. Taken for the end of the call, the interim answer
// ended the process (a synchronous call destroyed its control under the
// running call) or ran the callback, which freed the state the call still
// wrote to.
TEST_F(ObjectCacheIOAnswerTest, InterimAnswersAreNotTakenForTheEndOfTheCall) {
  for (const char* method : {"write", "read"}) {
    DataFault interim;
    interim.method = method;
    interim.interim = 1;
    data_.AddFault(interim);
  }
  struct Case {
    const char* name;
    bool direct;
    bool asynchronous;
  };
  const Case cases[] = {
      {"synchronous direct", true, false},
      {"asynchronous direct", true, true},
      {"through the cache", false, false},
  };
  uint32_t seed = 60;
  int64_t object_no = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Stripe> stripe = MakeStripe();
    const std::string data = Pattern(2 * kBlockSize, ++seed);
    const int64_t writes_before = data_.calls("write");
    if (c.direct && c.asynchronous) {
      stripe->Write(object_no, 0, data, AccessPattern::kSequential,
                    /*direct=*/true);
    } else if (c.direct) {
      stripe->cache->WriteDirectlyToDataService(object_no, 0, data.size(),
                                                data.data(), false, {}, false);
    } else {
      stripe->Write(object_no, 0, data);
      stripe->cache->Sync();
    }
    EXPECT_LE(1, data_.calls("write") - writes_before);

    std::unique_ptr<Stripe> reader = MakeStripe();
    std::string out(data.size(), '\x55');
    ReadResultCollector collector(data.size(), out.data());
    const Range range(0, static_cast<int64_t>(data.size()));
    int64_t count = -1;
    if (c.direct && c.asynchronous) {
      std::atomic<int64_t> result{-1};
      std::atomic<bool> done{false};
      reader->cache->ReadDirectlyFromDataService(
          object_no, range, collector.GetView(), 0, nullptr,
          [&](int64_t n) {
            result = n;
            done = true;
          },
          nullptr, 1);
      ASSERT_TRUE(WaitFor([&] { return done.load(); }));
      count = result.load();
    } else if (c.direct) {
      count = reader->cache->ReadDirectlyFromDataService(
          object_no, range, collector.GetView(), 0, nullptr, {}, nullptr, 1);
    } else {
      out = reader->Read(object_no, 0, range.size(), /*direct=*/false,
                         AccessPattern::kSequential, &count);
    }
    EXPECT_EQ(range.size(), count);
    EXPECT_EQ(data, out);
    ++object_no;
  }
}

// A data service answers a read of 64 blocks with millions of empty block
// entries besides them (two bytes each, an answer of 8 MB, well within the
// frame limit). Parsed, they took a message each, a gigabyte in all,
// before the list was found wrong: the answer is refused unparsed instead,
// and the read fails with it.
TEST_F(ObjectCacheIOAnswerTest,
       ReadAnswerListingMoreBlocksThanAskedIsRefusedUnparsed) {
  constexpr int64_t kBlocks = 64;
  constexpr int64_t kEntries = int64_t{4} << 20;
  // Far below what the entries take parsed, far above the answer's bytes
  // on both sides of the loopback.
  constexpr int64_t kMostHeapGrowth = 128 << 20;
  testing_storage::StripeCacheOptions options;
  options.storage_file_id = storage_file_id_;
  options.object_size = kBlocks * kBlockSize;
  options.block_size = kBlockSize;
  options.signature = kSecretSignature;
  const auto make_stripe = [&] {
    return std::make_unique<Stripe>(*channels_, peer_.tcp_port(), options);
  };
  const std::string data = Pattern(kBlocks * kBlockSize, 70);
  {
    std::unique_ptr<Stripe> writer = make_stripe();
    writer->Write(0, 0, data);
    writer->cache->Sync();
  }
  struct Case {
    const char* name;
    bool direct;
    bool asynchronous;
  };
  const Case cases[] = {
      {"synchronous direct", true, false},
      {"asynchronous direct", true, true},
      {"through the cache", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Stripe> stripe = make_stripe();
    DataFault padded;
    padded.method = "read";
    padded.empty_block_entries = kEntries;
    padded.count = 1;
    data_.AddFault(padded);
    const int64_t reads_before = data_.calls("read");
    std::string out(data.size(), '\x55');
    ReadResultCollector collector(data.size(), out.data());
    const Range range(0, static_cast<int64_t>(data.size()));
    std::string refusal;
    HeapWatcher heap;
    const std::string log = test_support::LoggedBy([&] {
      if (c.asynchronous) {
        std::atomic<int64_t> result{1};
        std::atomic<bool> done{false};
        stripe->cache->ReadDirectlyFromDataService(
            0, range, collector.GetView(), 0, nullptr,
            [&](int64_t n) {
              result = n;
              done = true;
            },
            nullptr, 1);
        ASSERT_TRUE(WaitFor([&] { return done.load(); }));
        EXPECT_EQ(-EIO, result.load());
        return;
      }
      try {
        if (c.direct) {
          stripe->cache->ReadDirectlyFromDataService(
              0, range, collector.GetView(), 0, nullptr, {}, nullptr, 1);
        } else {
          stripe->Read(0, 0, range.size());
        }
        ADD_FAILURE() << "a read answer with too many blocks was taken";
      } catch (const ErrorResponseException& e) {
        EXPECT_EQ(pbrpc::INVALID_ARGUMENTS, e.error_type());
        refusal = e.what();
      }
    });
    const int64_t growth = heap.Stop();
    // The callback's caller learns the errno only; the log tells why.
    if (c.asynchronous) refusal = log;
    EXPECT_NE(std::string::npos, refusal.find("Read answer lists more"))
        << refusal;
    EXPECT_LT(growth, kMostHeapGrowth);
    EXPECT_EQ(1, data_.calls("read") - reads_before);
    // The next answer is sound, and read.
    EXPECT_EQ(data, stripe->Read(0, 0, range.size(), c.direct));
    data_.ClearFaults();
  }
}

// A block the service holds nothing for comes back as a padding block; its
// slot is covered by no checksum, so whatever bytes arrive there must not
// reach the caller: the hole reads as zeros, also when the answer is served
// from the received buffer itself.
TEST_F(ObjectCacheIOAnswerTest, HolesReadAsZerosWhateverTheirSlotCarries) {
  struct Case {
    const char* name;
    int64_t object_no;
    int64_t size;
    bool direct;
  };
  // Object 0 holds one written block after a hole; object 1 lies wholly
  // inside the file and was never written; object 2 is full.
  const Case cases[] = {
      {"direct read of a hole before written data", 0, kBlockSize, true},
      {"direct read of an object never written", 1, kObjectSize, true},
      {"cached read of a hole before written data", 0, kObjectSize, false},
      {"cached read of an object never written", 1, kObjectSize, false},
  };
  const std::string written = Pattern(kBlockSize, 6);
  {
    std::unique_ptr<Stripe> writer = MakeStripe();
    writer->Write(0, kBlockSize, written);
    writer->Write(2, 0, Pattern(kObjectSize, 7));
    writer->cache->Sync();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected(c.size, '\0');
    if (c.object_no == 0 && c.size > kBlockSize) {
      expected.replace(kBlockSize, written.size(), written);
    }
    std::unique_ptr<Stripe> reader = MakeStripe();
    DataFault fault;
    fault.method = "read";
    fault.corrupt_data = true;
    fault.count = 1;
    data_.AddFault(fault);
    test_support::LoggedBy([&] {
      EXPECT_EQ(expected, reader->Read(c.object_no, 0, c.size, c.direct));
    });
    data_.ClearFaults();
  }
}

}  // namespace
}  // namespace object_cache_io_answers_test
}  // namespace varnelo::testing_object_cache
