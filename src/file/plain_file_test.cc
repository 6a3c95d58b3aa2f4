// Copyright the libvarnelo authors.
//
// Plain files on the test cluster (its registry, metadata service and data
// services on loopback): files are opened with createOrOpen through the
// library's stubs and built by the factory the way an open file builds
// them; data written through one PlainFile is read back through the next
// one, over replicated, finite-segment and erasure-coded volumes; layouts
// the file cannot serve are refused before a segment exists.

#include "file/plain_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "cache/common/read_result.h"
#include "cache/credentials_holder.h"
#include "cache/osd_client_factory.h"
#include "cluster_process.h"
#include "file/advisory_lock_manager.h"
#include "file/file_io.h"
#include "file/file_info_fixture_for_testing.h"
#include "file/file_io_metrics.h"
#include "io/delete_file_limiter.h"
#include "JNI/JNI.pb.h"
#include "io/file_size_updater.h"
#include "metadata/MRCHIGHLEVEL.stub.h"
#include "metadata/MRCLOWLEVEL.stub.h"
#include "net/buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "scoped_temp_dir.h"
#include "tasks/thread_pool_executor.h"

namespace varnelo {
namespace plain_file_test {
namespace {

constexpr int64_t kObject = 65536;
constexpr int64_t kSegment = 16 * kObject;
constexpr int64_t kRootDirectory = 1;
constexpr uint32_t kCreate =
    pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;

pbrpc::UserCredentials Alice() {
  pbrpc::UserCredentials credentials;
  credentials.set_username("alice");
  credentials.add_groups("staff");
  return credentials;
}

std::string Pattern(int64_t size, char seed) {
  std::string data(size, '\0');
  for (int64_t i = 0; i < size; ++i)
    data[i] = static_cast<char>(seed + i % 251);
  return data;
}

// One open of a file: its credentials, size updater, lock manager and
// PlainFile, as the open-file state holds them.
class OpenFile {
 public:
  OpenFile(const pbrpc::openResponse& response, pbrpc::MRCService* mrc,
           OsdClientFactory* clients, DeleteFileLimiter* limiter,
           const std::string& client_uuid = "client-uuid")
      : credentials_([](const pbrpc::FileAccessCapability&) {}),
        updater_(std::make_shared<FileSizeUpdater>(
            mrc, [](const std::string&, const pbrpc::OSDWriteResponse&,
                    int64_t) {})),
        locks_(client_uuid, response.file_storage_descriptor()
                                .access_capability()
                                .global_file_id()) {
    credentials_.UpdateFromOpenResponse(response);
    updater_->set_credentials_updater(&credentials_);
    FileIOContext context;
    context.mrc_service = mrc;
    context.osd_client_factory = clients;
    context.credentials_holder = &credentials_;
    context.file_size_updater = updater_.get();
    context.lock_manager = &locks_;
    context.delete_file_limiter = limiter;
    file_ = CreatePlainFile(context, response, false,
                            FileSizeValidationMode::kValidate, {});
    file_->Open(
        static_cast<pbrpc::SYSTEM_V_FCNTL>(pbrpc::SYSTEM_V_FCNTL_H_O_RDWR),
        response, false, nullptr, false, {});
    locks_.Configure(file_->GetLockingOsdClient(), false);
  }
  ~OpenFile() {
    file_->Shutdown();
    updater_->Close();
  }

  void Write(int64_t offset, const std::string& data) {
    EXPECT_EQ(file_->Write(data.data(),
                           Range(offset, static_cast<int64_t>(data.size())),
                           WriteOptions{.writer_key = 1}, {}),
              static_cast<int64_t>(data.size()));
  }
  // The bytes a synchronous read returns.
  std::string Read(int64_t offset, int64_t size) {
    std::string out(size, '\xee');
    ReadResultCollector collector(size, out.data());
    const int got = file_->Read(collector.GetView(), Range(offset, size),
                                ReadOptions{.reader_key = 1}, {});
    out.resize(std::max(0, got));
    return out;
  }

  FileIO* file() { return file_.get(); }
  PlainFile* plain() { return static_cast<PlainFile*>(file_.get()); }
  CredentialsHolder& credentials() { return credentials_; }
  AdvisoryLockManager& locks() { return locks_; }

 private:
  CredentialsHolder credentials_;
  std::shared_ptr<FileSizeUpdater> updater_;
  AdvisoryLockManager locks_;
  std::unique_ptr<FileIO> file_;
};

class PlainFileClusterTest : public ::testing::Test {
 protected:
  PlainFileClusterTest()
      : cluster_({"--registry", "--no-udp", "--control-stdin",
                  "--metadata-service=" + metadata_dir_.path(),
                  // One store: the devices hold each other's replicas, so a
                  // request that fails over finds the same data.
                  "--data-service=1:" + data_dir_.path(),
                  "--data-service=2:" + data_dir_.path(),
                  "--data-service=3:" + data_dir_.path(),
                  "--volume=r:replicated=3,object=65536,segment=" +
                      std::to_string(kSegment),
                  "--volume=s:striped=3,object=65536",
                  "--volume=ec:rs=2+1,object=65536"}) {
    RPCOptions options;
    options.max_attempts = 5;
    options.retry_delay_s = 1;
    options.request_timeout_s = 10;
    channels_ = RpcChannelFactory::CreateWithTargetResolver(
        "plain_file_test", {"127.0.0.1:" + std::to_string(cluster_.tcp_port())},
        {5, 600}, options, std::make_shared<rpc::SSLOptions>(), true);
    channels_->Start();
    clients_ = std::make_unique<OsdClientFactory>(channels_.get());
  }
  ~PlainFileClusterTest() override { channels_->Stop(); }

  void UseVolume(const std::string& name) {
    volume_uuid_ = "uuid-" + name;
    posix_ = std::make_unique<pbrpc::PosixFileService>(
        channels_->CreateChannel({"volume:" + volume_uuid_}).release());
    mrc_ = std::make_unique<pbrpc::MRCService>(
        channels_->CreateChannel({"volume:" + volume_uuid_}).release());
  }

  pbrpc::openResponse CreateOrOpen(const std::string& name, uint32_t flags) {
    pbrpc::CreateOrOpenRequest request;
    request.set_volume_uuid(volume_uuid_);
    request.set_parent_id(kRootDirectory);
    request.set_file_name(name);
    request.set_flags(flags);
    request.set_mode(0644);
    pbrpc::openResponse response;
    RpcControl control;
    control.SetUserCredentials(Alice());
    posix_->createOrOpen(&control, &request, &response);
    control.Wait();
    return response;
  }

  // `edit` changes the metadata service's answer before the file takes it.
  std::unique_ptr<OpenFile> Open(
      const std::string& name, uint32_t flags,
      const std::function<void(pbrpc::openResponse*)>& edit = {},
      const std::string& client_uuid = "client-uuid") {
    pbrpc::openResponse response = CreateOrOpen(name, flags);
    if (edit) edit(&response);
    return std::make_unique<OpenFile>(response, mrc_.get(), clients_.get(),
                                      &limiter_, client_uuid);
  }

  // The metadata service's truncation: the new epoch.
  int64_t TruncateAtMetadataService(OpenFile* open, int64_t size) {
    pbrpc::FTruncateRequest request;
    open->credentials().GetFileAccessCapability(
        request.mutable_access_capability());
    request.set_new_file_size(size);
    pbrpc::FTruncateResponse response;
    RpcControl control;
    control.SetUserCredentials(Alice());
    mrc_->ftruncate(&control, &request, &response);
    control.Wait();
    return response.truncate_epoch();
  }

  ScopedGlobalBufferPool pool_;
  cluster::ScopedTempDir metadata_dir_;
  cluster::ScopedTempDir data_dir_;
  cluster::ClusterProcess cluster_;
  std::unique_ptr<RpcChannelFactory> channels_;
  std::unique_ptr<OsdClientFactory> clients_;
  DeleteFileLimiter limiter_;
  std::string volume_uuid_;
  std::unique_ptr<pbrpc::PosixFileService> posix_;
  std::unique_ptr<pbrpc::MRCService> mrc_;
};

TEST_F(PlainFileClusterTest, DataOfOneOpenIsReadByTheNextOnEveryLayout) {
  struct Case {
    const char* volume;
    int64_t offset;
    int64_t size;
  };
  // Unaligned pieces over object, row and segment borders.
  const std::vector<Case> cases = {
      {"r", 1000, 3 * kObject + 17},
      {"r", kSegment - 5000, 10000},
      {"s", 4096 * 5 + 3, 4 * kObject + 100},
      {"ec", 4096 * 3 + 1, 5 * kObject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    UseVolume(c.volume);
    const std::string name =
        std::string("f-") + c.volume + std::to_string(c.offset);
    const std::string data = Pattern(c.size, 'a');
    {
      std::unique_ptr<OpenFile> writer = Open(name, kCreate);
      writer->Write(c.offset, data);
      EXPECT_EQ(writer->Read(c.offset, c.size), data);
      writer->file()->Flush(true);
      EXPECT_EQ(writer->file()->GetFileSizeRecord().logical_size_in_bytes(),
                c.offset + c.size);
      EXPECT_EQ(writer->file()->IsErasureCoded(),
                std::string(c.volume) == "ec");
    }
    std::unique_ptr<OpenFile> reader =
        Open(name, pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
    EXPECT_EQ(reader->file()->GetFileSizeRecord().logical_size_in_bytes(),
              c.offset + c.size);
    EXPECT_EQ(reader->Read(c.offset, c.size), data);
    EXPECT_EQ(reader->Read(0, c.offset), std::string(c.offset, '\0'));
    // At the end of file a read returns what lies below the size.
    EXPECT_EQ(reader->Read(c.offset + c.size - 10, 4096),
              data.substr(c.size - 10));
  }
}

// A sequential pass in 4 KiB reads over a file that fits the cache lets go
// of each object as it finishes it: once the data service fails every
// read, reading the file again fails. (The first object stays: the file's
// first small read was served by a block-granular object of its own, so
// the object the pass brought never saw its first block read.)
TEST_F(PlainFileClusterTest, ASequentialPassLetsGoOfWhatItRead) {
  constexpr int64_t kBlock = 4096;
  constexpr int64_t kBlocks = kSegment / kBlock;
  UseVolume("r");
  const std::string data = Pattern(kSegment, 'c');
  {
    std::unique_ptr<OpenFile> writer = Open("passes", kCreate);
    writer->Write(0, data);
    writer->file()->Flush(true);
  }
  std::unique_ptr<OpenFile> reader =
      Open("passes", pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
  for (int64_t block = 0; block < kBlocks; ++block) {
    ASSERT_EQ(data.substr(block * kBlock, kBlock),
              reader->Read(block * kBlock, kBlock))
        << "block " << block;
  }
  cluster_.Control(
      "data-fault method=read error=ERRNO errno=EIO count=1000000");
  for (const int64_t block : {kBlocks / 2 + 1, kBlocks - 1}) {
    EXPECT_THROW(reader->Read(block * kBlock, kBlock), std::exception)
        << "block " << block << " was still cached";
  }
}

// A hole punched over object, stripe and segment borders: the pieces of a
// deallocating write carry no data (its source is null, and so is each
// piece's), and what the hole covered reads as zeros, what lies around it
// as written.
TEST_F(PlainFileClusterTest, HolesPunchedOverBordersReadAsZeros) {
  struct Case {
    const char* volume;
    int64_t offset;
    int64_t size;
  };
  const std::vector<Case> cases = {
      {"r", kObject - 100, 2 * kObject + 200},
      {"r", kSegment - 5000, 10000},
      {"s", 4096 + 7, 3 * kObject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.volume) + " at " + std::to_string(c.offset));
    UseVolume(c.volume);
    const std::string name =
        std::string("hole-") + c.volume + std::to_string(c.offset);
    const int64_t length = c.offset + c.size + kObject;
    const std::string data = Pattern(length, 'h');
    std::unique_ptr<OpenFile> open = Open(name, kCreate);
    open->Write(0, data);
    open->file()->Write(nullptr, Range(c.offset, c.size),
                        WriteOptions{.deallocate = true, .writer_key = 1}, {});
    std::string expected = data;
    expected.replace(c.offset, c.size, std::string(c.size, '\0'));
    EXPECT_TRUE(open->Read(0, length) == expected);
    open->file()->Flush(true);
    std::unique_ptr<OpenFile> reader =
        Open(name, pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
    EXPECT_TRUE(reader->Read(0, length) == expected);
  }
}

// A read or write counts as spanning objects when its range touches more
// than one: an object border or a segment border inside the range, not a
// range that fills one object exactly.
TEST_F(PlainFileClusterTest, ReadsAndWritesOverObjectBordersAreCounted) {
  struct Case {
    const char* volume;
    int64_t offset;
    int64_t size;
    bool spans;
  };
  const Case cases[] = {
      {"r", 100, 4000, false},         {"r", kObject, kObject, false},
      {"r", kObject - 10, 20, true},   {"r", kSegment - 5000, 10000, true},
      {"s", 2 * kObject - 1, 2, true}, {"ec", 3 * kObject + 1, 100, false},
      {"ec", kObject - 1, 2, true},
  };
  FileIOMetrics& metrics = GetFileIOMetrics();
  EXPECT_EQ(metrics.object_spanning_writes.description(),
            "Write operations that span more than one object");
  EXPECT_EQ(metrics.object_spanning_reads.description(),
            "Read operations that span more than one object");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.volume) + " at " + std::to_string(c.offset) +
                 " size " + std::to_string(c.size));
    UseVolume(c.volume);
    std::unique_ptr<OpenFile> open =
        Open("spanning-" + std::to_string(n++), kCreate);
    const std::string data = Pattern(c.size, 'o');
    const int64_t writes = metrics.object_spanning_writes.Get();
    open->Write(c.offset, data);
    EXPECT_EQ(metrics.object_spanning_writes.Get() - writes, c.spans ? 1 : 0);
    const int64_t reads = metrics.object_spanning_reads.Get();
    EXPECT_EQ(open->Read(c.offset, c.size), data);
    EXPECT_EQ(metrics.object_spanning_reads.Get() - reads, c.spans ? 1 : 0);
  }
}

// A write two segments ahead allocates that segment alone: the segment
// between is a hole, read as zeros up to the file size and no further.
TEST_F(PlainFileClusterTest, HolesWithoutSegmentReadAsZerosUpToTheFileSize) {
  UseVolume("r");
  std::unique_ptr<OpenFile> open = Open("holes", kCreate);
  open->Write(0, Pattern(4096, 'x'));
  open->Write(2 * kSegment, Pattern(10, 'y'));
  EXPECT_EQ(open->plain()->GetNumberOfSegments(), 2u);
  EXPECT_EQ(open->Read(kSegment, 4096), std::string(4096, '\0'));
  // Across the hole into the next segment: the hole piece stops at its start.
  EXPECT_EQ(open->Read(2 * kSegment - 4, 8),
            std::string(4, '\0') + Pattern(4, 'y'));
  open->file()->Flush(true);

  const int64_t size = kSegment + 100;
  const int64_t epoch = TruncateAtMetadataService(open.get(), size);
  open->file()->Truncate(size, epoch);
  EXPECT_EQ(open->file()->GetFileSizeRecord().logical_size_in_bytes(), size);
  EXPECT_EQ(open->Read(kSegment, 4096), std::string(100, '\0'));
  EXPECT_EQ(open->Read(size, 4096), "");

  try {
    jni::EcRebuildState state;
    open->file()->GetRebuildState(5 * kSegment, &state);
    FAIL() << "a rebuild state of a segment the file does not have";
  } catch (const VarneloException& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "GetRebuildState: Reqested segment_start_offset" +
                  std::to_string(5 * kSegment) + " does not exist on file "),
              std::string::npos)
        << e.what();
  }

  // A write into the hole puts its segment between the other two.
  open->Write(kSegment + 50, "zz");
  EXPECT_EQ(open->plain()->GetNumberOfSegments(), 3u);
  EXPECT_EQ(open->Read(kSegment + 48, 6),
            std::string(2, '\0') + "zz" + std::string(2, '\0'));
}

TEST_F(PlainFileClusterTest, TruncateCutsEverySegmentAndTheNextOpenSeesIt) {
  UseVolume("r");
  const std::string data = Pattern(kSegment + 3000, 'q');
  {
    std::unique_ptr<OpenFile> open = Open("cut", kCreate);
    open->Write(0, data);
    open->file()->Flush(true);
    const int64_t epoch = TruncateAtMetadataService(open.get(), 1000);
    open->file()->Truncate(1000, epoch);
    EXPECT_EQ(open->Read(0, 4096), data.substr(0, 1000));
    EXPECT_THROW(open->file()->Truncate(-1, epoch), PosixErrorException);
  }
  std::unique_ptr<OpenFile> again = Open("cut", pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
  EXPECT_EQ(again->file()->GetFileSizeRecord().logical_size_in_bytes(), 1000);
  EXPECT_EQ(again->Read(0, kSegment + 3000), data.substr(0, 1000));
}

// Reads hold the file's I/O lock and its segment lock shared; flushes and
// size validations take the I/O lock exclusively between them. Every read
// must see the file's data, and neither side may wait for ever.
TEST_F(PlainFileClusterTest, ReadersGoOnWhileFlushesTakeTheFileExclusively) {
  UseVolume("r");
  const std::string data = Pattern(kSegment + 3000, 'x');
  std::unique_ptr<OpenFile> open = Open("shared", kCreate);
  open->Write(0, data);
  open->file()->Flush(true);
  std::atomic<bool> writer_done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      int64_t offset = t * 4096;
      int reads = 0;
      while (!writer_done.load() || reads < 20) {
        const int64_t length =
            std::min<int64_t>(4096, static_cast<int64_t>(data.size()) - offset);
        EXPECT_EQ(open->Read(offset, length), data.substr(offset, length));
        offset = (offset + 5 * 4096 + 17) % static_cast<int64_t>(data.size());
        ++reads;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    const int64_t offset = (i * 3 * 4096) % kSegment;
    open->Write(offset, data.substr(offset, 4096));
    open->file()->Flush(true);
    EXPECT_EQ(open->file()->ValidateFileSize(),
              static_cast<int64_t>(data.size()));
  }
  writer_done.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(open->Read(0, kSegment + 3000), data);
}

TEST_F(PlainFileClusterTest, SyncedDataSurvivesADataServiceRestart) {
  for (const char* volume : {"r", "s", "ec"}) {
    SCOPED_TRACE(volume);
    UseVolume(volume);
    const std::string name = std::string("sync-") + volume;
    const std::string data = Pattern(2 * kObject + 77, 's');
    {
      std::unique_ptr<OpenFile> open = Open(name, kCreate);
      open->Write(0, data);
      open->file()->Sync(false);
      cluster_.Control("data-crash");
      // The file goes on after the restart, and a write after a sync is
      // synced by the next one.
      open->Write(data.size(), "tail");
      open->file()->Sync(false);
      cluster_.Control("data-crash");
    }
    std::unique_ptr<OpenFile> reader =
        Open(name, pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
    EXPECT_EQ(reader->Read(0, data.size() + 4), data + "tail");
  }
}

// A layout that another open of the file grew reaches this one through its
// credentials: a newer version adds the segment, an older one is ignored.
TEST_F(PlainFileClusterTest, NewerLayoutsAddSegmentsOlderOnesAreIgnored) {
  UseVolume("r");
  std::unique_ptr<OpenFile> first = Open("grow", kCreate);
  first->Write(0, "abc");
  first->file()->Flush(true);
  std::unique_ptr<OpenFile> second =
      Open("grow", pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
  second->Write(2 * kSegment, "later");
  second->file()->Flush(true);
  pbrpc::FileAccessCapability capability;
  pbrpc::FileLayout old_layout;
  pbrpc::FileLayout new_layout;
  first->credentials().GetCapabilityAndLayout(&capability, &old_layout);
  second->credentials().GetCapabilityAndLayout(&capability, &new_layout);
  ASSERT_EQ(new_layout.segment_size(), 2);
  ASSERT_GT(new_layout.version(), old_layout.version());

  first->file()->MaybeReconfigure(old_layout);
  EXPECT_EQ(first->plain()->GetNumberOfSegments(), 1u);
  first->file()->MaybeReconfigure(new_layout);
  EXPECT_EQ(first->plain()->GetNumberOfSegments(), 2u);
  first->file()->MaybeReconfigure(old_layout);
  EXPECT_EQ(first->plain()->GetNumberOfSegments(), 2u);
  EXPECT_EQ(first->Read(0, 3), "abc");
}

// The segment list only grows, and its segments never overlap (a lookup
// in overlapping ranges would find the wrong segment): a layout that
// drops a segment or puts a new one over a held one is refused, and the
// file goes on with the segments it had.
TEST_F(PlainFileClusterTest, LayoutsThatShrinkOrOverlapTheSegmentsAreRefused) {
  UseVolume("r");
  std::unique_ptr<OpenFile> open = Open("refused", kCreate);
  open->Write(0, "first");
  open->Write(2 * kSegment, "third");
  ASSERT_EQ(open->plain()->GetNumberOfSegments(), 2u);
  pbrpc::FileAccessCapability capability;
  pbrpc::FileLayout held;
  open->credentials().GetCapabilityAndLayout(&capability, &held);
  ASSERT_EQ(held.segment_size(), 2);
  struct Case {
    const char* what;
    std::function<void(pbrpc::FileLayout*)> spoil;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a segment dropped",
       [](pbrpc::FileLayout* layout) {
         layout->mutable_segment()->RemoveLast();
       },
       "Shrinking segments list"},
      {"a new segment over the first",
       [](pbrpc::FileLayout* layout) {
         pbrpc::Segment over = layout->segment(0);
         over.set_start_offset(kSegment / 2);
         *layout->add_segment() = layout->segment(1);
         *layout->mutable_segment(1) = over;
       },
       "changes segment 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pbrpc::FileLayout layout = held;
    layout.set_version(held.version() + 1);
    c.spoil(&layout);
    try {
      open->file()->MaybeReconfigure(layout);
      ADD_FAILURE() << "the layout was taken";
    } catch (const VarneloException& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(open->plain()->GetNumberOfSegments(), 2u);
    EXPECT_EQ(open->Read(0, 5), "first");
    EXPECT_EQ(open->Read(2 * kSegment, 5), "third");
    EXPECT_EQ(open->Read(kSegment, 5), std::string(5, '\0'));
  }
}

TEST_F(PlainFileClusterTest, ScheduledReconfigurationIsDoneByShutdown) {
  UseVolume("r");
  std::unique_ptr<OpenFile> first = Open("later", kCreate);
  std::unique_ptr<OpenFile> second =
      Open("later", pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
  second->Write(3 * kSegment, "x");
  second->file()->Flush(true);
  pbrpc::FileAccessCapability capability;
  pbrpc::FileLayout layout;
  second->credentials().GetCapabilityAndLayout(&capability, &layout);
  first->file()->ScheduleReconfigure(layout);
  first->file()->Shutdown();  // joins the background reconfiguration
  EXPECT_EQ(first->plain()->GetNumberOfSegments(), 2u);
  // Once shut down, a layout is dropped.
  first->file()->ScheduleReconfigure(layout);
}

// With implicit locking per operation, a write locks its blocks at the data
// service for its duration: another client's implicit lock on them refuses
// it, and no lock stays behind.
TEST_F(PlainFileClusterTest, ImplicitLocksCoverEachWriteAndGoWithIt) {
  UseVolume("r");
  auto io_locking = [](pbrpc::openResponse* response) {
    response->mutable_effective_io_policy()->set_implicit_locking_mode(
        pbrpc::IO_NON_BLOCKING);
  };
  std::unique_ptr<OpenFile> open = Open("locked", kCreate, io_locking);
  open->Write(5000, "first");
  EXPECT_EQ(open->locks().GetNumberOfLocks(), 0u);

  std::unique_ptr<OpenFile> other =
      Open("locked", pbrpc::SYSTEM_V_FCNTL_H_O_RDWR, {}, "other-client");
  // Another client's implicit lock on part of the write's block.
  std::unique_ptr<osd::Lock> foreign =
      other->locks().SetImplicitLock(4100, 10, true, false);
  ASSERT_NE(foreign, nullptr);
  try {
    open->Write(5000, "again");
    FAIL() << "a write went past a foreign lock on its block";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EAGAIN) << e.what();
  }
  // A block the foreign lock does not touch.
  open->Write(10000, "apart");
  other->locks().Unlock(*foreign);
  open->Write(5000, "again");
  EXPECT_EQ(open->locks().GetNumberOfLocks(), 0u);
  EXPECT_EQ(open->Read(5000, 5), "again");
  EXPECT_EQ(open->Read(10000, 5), "apart");
}

// What an open of an encrypted file answers, with the key of 16 `key` and
// 16 `key + 1` bytes.
std::function<void(pbrpc::openResponse*)> WithKey(char key) {
  return [key](pbrpc::openResponse* response) {
    testing_files::AddEncryption(response, key, static_cast<char>(key + 1));
  };
}

TEST_F(PlainFileClusterTest, EncryptedDataIsReadWithItsKeyOnly) {
  for (const char* volume : {"r", "ec"}) {
    SCOPED_TRACE(volume);
    UseVolume(volume);
    const std::string name = std::string("secret-") + volume;
    const std::string data = Pattern(kObject + 5000, 'k');
    {
      std::unique_ptr<OpenFile> writer = Open(name, kCreate, WithKey('a'));
      EXPECT_TRUE(writer->plain()->IsEncrypted());
      writer->Write(100, data);
      writer->file()->Flush(true);
    }
    EXPECT_EQ(Open(name, pbrpc::SYSTEM_V_FCNTL_H_O_RDWR, WithKey('a'))
                  ->Read(100, data.size()),
              data);
    const std::string other =
        Open(name, pbrpc::SYSTEM_V_FCNTL_H_O_RDWR, WithKey('c'))
            ->Read(100, data.size());
    EXPECT_EQ(other.size(), data.size());
    EXPECT_NE(other, data) << "another key read the plain text";
  }
}

TEST_F(PlainFileClusterTest, ApplicationInputIsRefusedWithEinval) {
  UseVolume("r");
  std::unique_ptr<OpenFile> open = Open("input", kCreate);
  try {
    open->file()->Write("x", Range(-1, 1), WriteOptions{.writer_key = 1}, {});
    FAIL() << "a negative write offset was taken";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EINVAL);
  }
  try {
    open->file()->GetExternalUrl();
    FAIL() << "a plain file answered an external URL";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EIO);
    EXPECT_STREQ(e.what(), "Operation is not implemented");
  }
}

// A transfer that fails on its first piece, before anything else was
// issued, is the caller's exception alone: its callback never runs (a
// callback with 0 besides would complete an asynchronous request twice,
// the second time as a write of no bytes). Coded segments refuse a
// deallocation at once, which makes the first piece throw.
TEST_F(PlainFileClusterTest, ATransferThatThrowsAtOnceNeverCallsBack) {
  UseVolume("ec");
  std::unique_ptr<OpenFile> open = Open("throws", kCreate);
  open->Write(0, Pattern(2 * kObject, 'a'));
  for (const bool two_segments_of_pieces : {false, true}) {
    SCOPED_TRACE(two_segments_of_pieces ? "three objects" : "one object");
    std::vector<int> calls;
    const Range range(0, two_segments_of_pieces ? 3 * kObject : 100);
    EXPECT_THROW(
        open->file()->Write(nullptr, range,
                            WriteOptions{.deallocate = true, .writer_key = 1},
                            [&calls](int result) { calls.push_back(result); }),
        VarneloException);
    EXPECT_TRUE(calls.empty())
        << "called back with " << (calls.empty() ? 0 : calls.front());
  }
  EXPECT_EQ(Pattern(2 * kObject, 'a'), open->Read(0, 2 * kObject));
}

// ---- Layouts refused before any segment exists (no data service needed) ----

pbrpc::openResponse HandMadeOpenResponse() {
  pbrpc::openResponse response;
  pbrpc::FileStorageDescriptor* descriptor =
      response.mutable_file_storage_descriptor();
  descriptor->mutable_access_capability()->set_global_file_id("uuid-x:9");
  descriptor->mutable_access_capability()->set_access_mode(
      pbrpc::FileAccessCapability::READ_WRITE);
  descriptor->mutable_on_disk_format()->set_object_size_bytes(kObject);
  descriptor->mutable_on_disk_format()->set_block_size_bytes(4096);
  descriptor->mutable_distribution()->set_data_stripe_count(1);
  descriptor->set_replication_factor(1);
  pbrpc::Segment* segment = descriptor->mutable_file_layout()->add_segment();
  segment->set_length(kSegment);
  segment->add_stripe()->add_device_id(1);
  return response;
}

TEST(PlainFileLayoutRefusalTest, AbsurdLayoutsFailTheOpenAndTheProcessGoesOn) {
  ScopedGlobalBufferPool pool;
  CredentialsHolder credentials([](const pbrpc::FileAccessCapability&) {});
  struct Case {
    const char* what;
    std::function<void(pbrpc::openResponse*)> spoil;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a billion stripes",
       [](auto* r) {
         r->mutable_file_storage_descriptor()
             ->mutable_distribution()
             ->set_data_stripe_count(1000000000);
       },
       "unusable distribution"},
      {"a coded segment of 200 data stripes",
       [](auto* r) {
         auto* d = r->mutable_file_storage_descriptor()->mutable_distribution();
         d->set_data_stripe_count(200);
         d->set_code_stripe_count(2);
         d->set_coding_method(pbrpc::DistributionSchema::REED_SOLOMON);
         d->set_striping_method(pbrpc::DistributionSchema::BLOCK_LEVEL);
       },
       "Cannot open misconfigured EC file"},
      {"object size 0",
       [](auto* r) {
         r->mutable_file_storage_descriptor()
             ->mutable_on_disk_format()
             ->set_object_size_bytes(0);
       },
       "object_size != 0"},
      {"a segment length that is not whole objects",
       [](auto* r) {
         r->mutable_file_storage_descriptor()
             ->mutable_file_layout()
             ->mutable_segment(0)
             ->set_length(kObject + 1);
       },
       "segment_length % object_size_bytes"},
      {"a user-owned key",
       [](auto* r) {
         r->mutable_encryption_context()->set_key_owner(
             pbrpc::FileEncryptionContext::USER);
       },
       "Unsupported key owner scheme"},
      {"an encrypted segment without key",
       [](auto* r) {
         r->mutable_encryption_context()->set_key_owner(
             pbrpc::FileEncryptionContext::SYSTEM);
         r->mutable_file_storage_descriptor()
             ->mutable_on_disk_format()
             ->set_persistent_format(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH);
       },
       "Received empty segment key for "},
      {"an encrypted segment in format V2",
       [](auto* r) {
         r->mutable_encryption_context()->set_key_owner(
             pbrpc::FileEncryptionContext::SYSTEM);
         r->mutable_file_storage_descriptor()
             ->mutable_on_disk_format()
             ->set_persistent_format(pbrpc::V2_METADATA_HEADER_4K);
       },
       "V2_METADATA_HEADER_4K"},
      {"no storage descriptor",
       [](auto* r) { r->clear_file_storage_descriptor(); },
       "without storage descriptor"},
  };
  for (const Case& c : cases) {
    pbrpc::openResponse response = HandMadeOpenResponse();
    c.spoil(&response);
    FileIOContext context;
    context.credentials_holder = &credentials;
    try {
      CreatePlainFile(context, response, false,
                      FileSizeValidationMode::kValidate, {});
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const VarneloException& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.what << ": " << e.what();
    }
  }
}

// Holds every worker of a pool until Release (or destruction), so that the
// tasks queued meanwhile run only then.
class PoolHold {
 public:
  explicit PoolHold(ThreadPoolExecutor* pool)
      : workers_(pool->GetStatus().thread_count), started_(workers_) {
    std::shared_future<void> released = release_.get_future().share();
    for (int i = 0; i < workers_; ++i) {
      pool->Add("PoolHold", [this, released] {
        started_.count_down();
        released.wait();
      });
    }
    started_.wait();
  }
  ~PoolHold() { Release(); }
  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  const int workers_;
  std::latch started_;
  std::promise<void> release_;
  bool released_ = false;
};

// A coded segment reports a prefetch that skipped an unavailable data
// stripe from its pool "ec_stripes". The report may come after the file
// is shut down and destroyed: it must reach a detector that still exists
// (under ASan a freed one is a use after free).
TEST_F(PlainFileClusterTest, PrefetchReportedAfterTheFileIsGoneIsSafe) {
  UseVolume("ec");
  const std::string data = Pattern(8 * kObject, 'p');
  {
    std::unique_ptr<OpenFile> writer = Open("late-prefetch", kCreate);
    writer->Write(0, data);
    writer->file()->Sync(false);
  }
  // The data stripe 1 of the rs=2+1 volume lies on device 2.
  cluster_.Control("data-down 2");
  std::unique_ptr<OpenFile> reader =
      Open("late-prefetch", pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
  // The first read learns the stripes' states (on the pool).
  ASSERT_EQ(reader->Read(0, kObject), data.substr(0, kObject));
  ThreadPoolExecutor* pool = GetStaticThreadPool("ec_stripes", 1);
  ASSERT_GT(pool->GetStatus().thread_count, 0);
  {
    PoolHold hold(pool);
    const int64_t queued = pool->GetStatus().queued;
    // Nothing else uses the file: the driver runs without io_lock_.
    EXPECT_GT(
        reader->plain()->StartPrefetchObject(Range(4 * kObject, 2 * kObject)),
        0);
    // The report of the skipped stripe waits behind the hold.
    ASSERT_GT(pool->GetStatus().queued, queued);
    reader.reset();
  }
  pool->WaitUntilIdle();
  // The next open of the file on the same pools works as before.
  std::unique_ptr<OpenFile> again =
      Open("late-prefetch", pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
  EXPECT_EQ(again->Read(4 * kObject, 2 * kObject),
            data.substr(4 * kObject, 2 * kObject));
}

}  // namespace
}  // namespace plain_file_test
}  // namespace varnelo
