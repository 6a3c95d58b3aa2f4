// Copyright the libvarnelo authors.

#include "file_exerciser.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/access_pattern.h"
#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/range.h"
#include "cache/common/read_result.h"
#include "cache/file_size_sink_with_source.h"
#include "cache/storage_file_fixture_for_testing.h"
#include "cluster_process.h"
#include "data_service.h"
#include "file/coded/coded_segment.h"
#include "file_model.h"
#include "io/file_segment.h"
#include "io/segment_fixture_for_testing.h"
#include "net/buffer_pool.h"
#include "raw_client_for_testing.h"
#include "threads/mutex.h"

namespace varnelo {

namespace {

// The library's give-up errors may carry no text; the errno is what the
// application would see, so a failure always names it.
std::string DescribeFailure(const std::exception& e) {
  const auto* posix = dynamic_cast<const PosixErrorException*>(&e);
  if (posix == nullptr) return e.what();
  return std::string(std::strerror(posix->posix_errno())) + ": " + e.what();
}

constexpr size_t kMaxProblems = 5;

// Transient faults of one call each; the client retries them all.
constexpr const char* kFaults[] = {
    "data-fault method=write error=IO_ERROR count=1",
    "data-fault method=read error=IO_ERROR count=1",
    "data-fault method=read corrupt_data=1 count=1",
    "data-fault method=read bad_crc=1 count=1",
    "data-fault method=getFileSize error=IO_ERROR count=1",
    "data-fault method=truncate error=IO_ERROR count=1",
    "data-fault method=syncFile error=IO_ERROR count=1",
};

// The data services' EC_LEASE timeout, short so that a lock whose unlock a
// device that was down never got holds the next writer up for seconds, not
// a minute (the lease holder renews halfway through so short a lease), and
// how much later than that a lock that nobody renews may still be seen (the
// observer's own round trips, a loaded machine).
constexpr std::chrono::milliseconds kLeaseTimeout(6000);
constexpr std::chrono::milliseconds kLeaseTimeoutSlack(10000);

// Open coding rows of a coded segment: few, so that rows are written back
// while others are still being filled.
constexpr int64_t kMaxOpenCodingRows = 5;

testing_segments::Geometry GeometryOf(const ExerciserOptions& options) {
  return {options.object_size, options.block_size, options.stripes,
          options.block_level, options.coding_stripes};
}

bool Coded(const ExerciserOptions& options) {
  return options.coding_stripes > 0;
}

}  // namespace

// What the metadata service knows of the file's size: the greatest record
// any writer's segment reported (a later truncate epoch first, then the
// larger size), which a coded segment fetches when its stripes cannot
// agree on one.
class FileExerciser::MetadataFile : public FileSizeSinkWithSource {
 public:
  bool MarkDirty() override { return false; }
  void HandleNewFileSizeRecord(int64_t, const FileSizeRecord& record) override {
    MutexLock lock(&mutex_);
    if (record.truncate_epoch() > epoch_ ||
        (record.truncate_epoch() == epoch_ &&
         record.logical_size_in_bytes() > size_)) {
      epoch_ = record.truncate_epoch();
      size_ = record.logical_size_in_bytes();
    }
  }
  void HandleNewCodingStripeFileSizeRecord(int64_t,
                                           const FileSizeRecord&) override {}

  // A truncate the metadata service carried out.
  void Truncate(int64_t size, int64_t epoch) {
    MutexLock lock(&mutex_);
    if (epoch >= epoch_) {
      epoch_ = epoch;
      size_ = size;
    }
  }
  void Fill(pbrpc::OSDWriteResponse* response) {
    MutexLock lock(&mutex_);
    response->set_size_in_bytes(size_);
    response->set_truncate_epoch(epoch_);
  }

 private:
  using FileSizeRecord = pbrpc::UpdateFileSizeRequest_FileSizeRecord;
  Mutex mutex_;
  int64_t size_ GUARDED_BY(mutex_) = 0;
  int64_t epoch_ GUARDED_BY(mutex_) = 0;
};

// The data service's own view of the stripes' leases, asked over a
// connection of the cluster's own client (checkLock as an owner that never
// locks: the answer names the holder, or echoes the question when there is
// none).
class FileExerciser::LeaseObserver {
 public:
  LeaseObserver(uint16_t port, const ExerciserOptions& options)
      : port_(port), stripes_(options.stripes + options.coding_stripes) {}

  // The holder of each stripe's lease ("" for none); throws when the
  // service does not answer, also after a fresh connection.
  std::vector<std::string> Holders() {
    std::vector<std::string> holders;
    for (int stripe = 0; stripe < stripes_; ++stripe)
      holders.push_back(Holder(stripe));
    return holders;
  }

 private:
  static constexpr char kObserver[] = "exerciser-observer";

  std::string Holder(int stripe) {
    osd::StorageServiceRequest request;
    request.set_storage_file_id(BaseSegment::StorageFileId(
        testing_segments::SegmentFile::kFileId, 0, stripe));
    request.set_device_id(stripe + 1);
    osd::Lock* lock = request.mutable_check_lock_request()->mutable_lock();
    lock->set_owner_id(kObserver);
    lock->set_offset(0);
    lock->set_length(-1);
    lock->set_exclusive(true);
    lock->set_lock_namespace(osd::Lock::EC_LEASE);
    // A crash or restart of the service ends the connection: one more try
    // on a new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (client_ == nullptr) client_ = cluster::RawClient::Connect(port_);
      if (client_ == nullptr) continue;
      if (client_->Send(
              cluster::RequestHeader(++call_id_, cluster::kStorageInterfaceId,
                                     cluster::kStorageCheckLockProcId),
              request.SerializeAsString())) {
        std::optional<cluster::Frame> frame =
            client_->ReadFrame(std::chrono::seconds(30));
        osd::StorageServiceResponse response;
        if (frame.has_value() && frame->header.call_id() == call_id_ &&
            frame->header.message_type() == pbrpc::RPC_RESPONSE_SUCCESS &&
            response.ParseFromString(frame->message)) {
          const std::string& owner =
              response.check_lock_response().lock().owner_id();
          return owner == kObserver ? std::string() : owner;
        }
        // A device that is down answers with an error: its lease is none
        // of our business until it is back.
        if (frame.has_value() && frame->header.call_id() == call_id_)
          return std::string();
      }
      client_.reset();
    }
    throw std::runtime_error(
        "the data service does not answer checkLock for stripe " +
        std::to_string(stripe));
  }

  const uint16_t port_;
  const int stripes_;
  std::unique_ptr<cluster::RawClient> client_;
  uint32_t call_id_ = 0;
};

// The cluster process as the exerciser's two threads use it. Devices go
// down for a stretch of wall-clock time: an operation that needs more
// stripes than are up waits for them (the coded segment's retry loop), so
// they come back on a thread of their own, not between operations. Every
// command goes through here, one at a time.
class FileExerciser::Cluster {
 public:
  explicit Cluster(cluster::ClusterProcess* process)
      : process_(process), thread_([this] { Keep(); }) {}
  ~Cluster() {
    {
      MutexLock lock(&mutex_);
      stop_ = true;
      cond_.NotifyAll();
    }
    thread_.join();
  }
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  void Control(const std::string& command) EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    process_->Control(command);
  }
  // The devices that are down stay down in the new process.
  void Restart() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    process_->Restart();
    for (const int device : down_)
      process_->Control("data-down " + std::to_string(device));
  }

  bool outage() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    return !down_.empty();
  }
  void StartOutage(const std::vector<int>& devices, int64_t milliseconds)
      EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    for (const int device : devices) {
      process_->Control("data-down " + std::to_string(device));
      down_.push_back(device);
    }
    until_ = std::chrono::steady_clock::now() +
             std::chrono::milliseconds(milliseconds);
    cond_.NotifyAll();
  }
  void EndOutage() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    EndOutageUnmutexed();
  }
  // What the thread that ends outages could not do.
  std::string error() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    return error_;
  }

 private:
  void EndOutageUnmutexed() REQUIRES(mutex_) {
    std::vector<int> down;
    down.swap(down_);
    for (const int device : down)
      process_->Control("data-up " + std::to_string(device));
  }

  void Keep() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    while (!stop_) {
      if (down_.empty()) {
        cond_.Wait(&lock);
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until_ - std::chrono::steady_clock::now());
      if (left.count() > 0) {
        cond_.WaitForMilliseconds(&lock, left.count());
        continue;
      }
      try {
        EndOutageUnmutexed();
      } catch (const std::exception& e) {
        if (error_.empty()) error_ = e.what();
      }
    }
  }

  cluster::ClusterProcess* const process_;
  Mutex mutex_;
  ConditionVariable cond_;
  std::vector<int> down_ GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point until_ GUARDED_BY(mutex_);
  std::string error_ GUARDED_BY(mutex_);
  bool stop_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// One open file of one client instance: the client (its own channels),
// the file's segment and its reopen cycle.
class FileExerciser::Session {
 public:
  // `name` is the client's name and, for a coded segment, the prefix of its
  // lease owner id; `metadata` outlives the session.
  Session(uint16_t port, const ExerciserOptions& options,
          const std::string& name, MetadataFile* metadata)
      : options_(options),
        name_(name),
        metadata_(metadata),
        client_(port, ClientOptions(options, name)),
        file_(&client_, GeometryOf(options), 1, Crypto(options)),
        factory_(client_.Factory(Crypto(options))),
        segment_length_(SegmentLength(options)) {}
  // A session still open drops what its caches hold unwritten, as a
  // client that goes away does; Close writes it back first.
  ~Session() {
    if (coded_ != nullptr) coded_->base_segment()->Close();
  }

  // Opens the file's segment (again): new storage files and caches. An
  // existing file learns its size from the stripes, given the size and
  // epoch that the metadata service would hand out.
  void Open(bool existing, int64_t file_size = 0, int64_t truncate_epoch = 0) {
    Close();
    if (Coded(options_)) {
      BuildCoded(existing);
    } else {
      file_.Build(0, segment_length_, existing);
    }
    if (existing) {
      bool stripes_wrong = false;
      bool second_flag = false;
      segment()->InitializeFileSize(file_size, truncate_epoch, false,
                                    &stripes_wrong, &second_flag);
    }
  }

  // Writes back what the caches hold, unsynced, as a closing file does.
  void Close() {
    if (segment() == nullptr) return;
    segment()->base_segment()->Flush();
    if (coded_ != nullptr) {
      closed_owners_.insert(coded()->ec_lease_holder()->GetOwnerId());
      coded_->base_segment()->Close();
      coded_.reset();
    } else {
      file_.Drop();
    }
  }

  FileSegment* segment() {
    return coded_ != nullptr ? coded_.get() : file_.segment();
  }
  // Null unless the segment is coded.
  CodedSegment* coded() {
    return coded_ != nullptr
               ? static_cast<CodedSegment*>(coded_->base_segment())
               : nullptr;
  }
  pbrpc::UpdateFileSizeRequest_FileSizeRecord SizeRecord() {
    return segment()->GetFileSizeRecord();
  }
  const std::string& name() const { return name_; }
  // Whether `owner` is the lease owner id of a coded segment this session
  // has closed: such an owner holds no lease any more.
  bool Closed(const std::string& owner) const {
    return closed_owners_.count(owner) > 0;
  }

 private:
  static BlockCryptoSource Crypto(const ExerciserOptions& options) {
    return options.encrypted ? testing_storage::TestCryptoSource() : nullptr;
  }

  static testing_storage::StorageClientOptions ClientOptions(
      const ExerciserOptions& options, const std::string& name) {
    testing_storage::StorageClientOptions client =
        testing_segments::SegmentClientOptions(
            GeometryOf(options), pbrpc::IoPolicy(), options.encrypted);
    client.name = name;
    // Enough attempts to ride out a crash or restart of the service, and
    // an injected error on top, without a pause between attempts: the
    // connection's own back-off after a reset, up to a second, passes in
    // attempts that fail at once.
    client.max_attempts = 1000;
    client.retry_delay_s = options.retry_delay_s;
    client.request_timeout_s = 60;
    client.direct = !options.caching;
    return client;
  }

  // Whole rows of objects over every data stripe, covering the largest
  // file.
  static int64_t SegmentLength(const ExerciserOptions& options) {
    const int64_t row = options.object_size * options.stripes;
    return (options.max_file_size + row - 1) / row * row;
  }

  // The coded segment of file F, built as the file layer builds it: the
  // stripes' storage files from the open's layout, the segment behind the
  // file's segment front, the front as the segment's size sink.
  void BuildCoded(bool existing) {
    const testing_segments::Geometry geometry = GeometryOf(options_);
    client_.Open(testing_storage::MakeLayout(
        testing_segments::StripeDevices(geometry, 1), 1, 1, 0,
        segment_length_));
    pbrpc::DistributionSchema schema;
    schema.set_data_stripe_count(options_.stripes);
    schema.set_code_stripe_count(options_.coding_stripes);
    schema.set_coding_method(pbrpc::DistributionSchema::REED_SOLOMON);
    schema.set_striping_method(options_.block_level
                                   ? pbrpc::DistributionSchema::BLOCK_LEVEL
                                   : pbrpc::DistributionSchema::OBJECT_LEVEL);
    auto coded = std::make_unique<CodedSegment>(
        name_, factory_, nullptr, testing_segments::SegmentFile::kFileId, 0,
        segment_length_, options_.object_size, options_.block_size, 1,
        kMaxOpenCodingRows, 1, schema, true, nullptr, 0, nullptr,
        [metadata = metadata_](pbrpc::OSDWriteResponse* response) {
          metadata->Fill(response);
        });
    CodedSegment* segment = coded.get();
    coded_ = std::make_unique<FileSegment>(
        testing_segments::SegmentFile::kFileId, 0, segment_length_,
        options_.object_size, options_.block_size, coded.release(), metadata_,
        [](const pbrpc::UpdateFileSizeRequest_FileSizeRecord&) {});
    segment->file_size_sink(coded_.get());
    FileSegment* front = coded_.get();
    segment->SetFileSizeRecordCallback(
        [front](const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) {
          front->UpdateLocalFileSize(record);
        });
    if (!existing) coded_->base_segment()->SetFileHasJustBeenCreated();
  }

  const ExerciserOptions options_;
  const std::string name_;
  MetadataFile* const metadata_;
  testing_storage::StorageClient client_;
  // A striped segment's file.
  testing_segments::SegmentFile file_;
  const BaseFileFactory factory_;
  const int64_t segment_length_;
  // A coded segment's front, when the segment is coded.
  std::unique_ptr<FileSegment> coded_;
  std::set<std::string> closed_owners_;
};

std::vector<std::string> FileExerciser::ClusterFlags(
    const std::string& directory, const ExerciserOptions& options) {
  std::vector<std::string> flags = {
      "--registry",
      "--data-lease-timeout-ms=" + std::to_string(kLeaseTimeout.count())};
  int devices = options.stripes + options.coding_stripes;
  if (options.through_handles) {
    devices *= options.replicas;
    flags.push_back("--metadata-service=" + directory);
    std::string layout =
        options.coding_stripes > 0
            ? "rs=" + std::to_string(options.stripes) + "+" +
                  std::to_string(options.coding_stripes)
            : (options.stripes > 1
                   ? "striped=" + std::to_string(options.stripes)
                   : "replicated=" + std::to_string(options.replicas));
    layout += ",object=" + std::to_string(options.object_size) +
              ",block=" + std::to_string(options.block_size);
    flags.push_back("--volume=" + std::string(kHandleExerciserVolume) + ":" +
                    layout);
  }
  // The volume keeps stripe i on devices i * replicas + 1 onwards; the
  // replicas of a stripe share their folder, as the data services keep
  // replicas the same.
  const int replicas =
      options.through_handles ? std::max(options.replicas, 1) : 1;
  for (int device = 1; device <= devices; ++device) {
    flags.push_back("--data-service=" + std::to_string(device) + ":" +
                    directory + "/" +
                    std::to_string((device - 1) / replicas + 1));
  }
  return flags;
}

FileExerciser::FileExerciser(cluster::ClusterProcess* cluster,
                             const ExerciserOptions& options)
    : cluster_(cluster), options_(options) {}

FileExerciser::~FileExerciser() = default;

ExerciserResult FileExerciser::Run() {
  if (options_.through_handles) return RunThroughHandles();
  ExerciserResult result;
  std::mt19937_64 random(options_.seed);
  auto uniform = [&](int64_t low, int64_t high) {  // [low, high]
    return std::uniform_int_distribution<int64_t>(low, high)(random);
  };
  const bool coded = Coded(options_);
  if (coded && !options_.block_level) {
    // Object-level coding is behind a switch; the exerciser is what it
    // waits for.
    SetGlobalConstantFromString("object_level_ec", "true");
  }
  const int all_stripes = options_.stripes + options_.coding_stripes;
  const int64_t max_size = options_.max_file_size;
  // Pieces up to a little over two objects: they cross objects, chunks
  // and stripes.
  const int64_t max_length = 2 * options_.object_size + options_.block_size;
  FileModel model(max_size);
  MetadataFile metadata;
  int64_t epoch = 0;
  int64_t op = 0;
  auto problem = [&](const std::string& text) {
    if (result.problems.size() < kMaxProblems) {
      result.problems.push_back("operation " + std::to_string(op) + ": " +
                                text);
    }
  };
  auto trace = [&](const std::string& text) {
    if (options_.trace)
      std::fprintf(stderr, "op %lld: %s\n", static_cast<long long>(op),
                   text.c_str());
  };
  auto pattern_for = [&] { return static_cast<AccessPattern>(uniform(0, 3)); };
  auto direct_for = [&] { return !options_.caching || uniform(0, 3) == 0; };

  const int writers = coded ? std::clamp(options_.writers, 1, 2) : 1;
  // One buffer pool per process, which the writers' clients share and
  // which outlives them.
  std::unique_ptr<ScopedGlobalBufferPool> pool;
  if (!ScopedGlobalBufferPool::IsActive())
    pool = std::make_unique<ScopedGlobalBufferPool>();
  std::vector<std::unique_ptr<Session>> sessions;
  for (int w = 0; w < writers; ++w) {
    sessions.push_back(std::make_unique<Session>(
        cluster_->tcp_port(), options_,
        std::string("exerciser-") + char('a' + w), &metadata));
  }
  size_t turn = 0;
  Session* session = sessions[0].get();
  // The model's name for the writer whose turn it is.
  auto writer = [&turn] { return static_cast<int>(turn); };
  std::optional<LeaseObserver> observer;
  if (coded) observer.emplace(cluster_->data_port(1), options_);

  Cluster cluster(cluster_);

  // A read checked against the model: the count may lie anywhere a crash
  // leaves the size, every byte counted must be one the model allows.
  auto check_read = [&](int64_t begin, int64_t length, bool direct,
                        AccessPattern pattern, const char* when) {
    std::string out(length, '\x77');
    ReadResultCollector collector(length, out.data());
    const int64_t count = testing_segments::ReadPieces(
        session->segment(), Range(begin, length), collector.GetView(),
        ReadOptions{.direct = direct, .pattern = pattern}, nullptr, [&] {
          // Counted as the file counts its pieces, against the size the
          // segment knows.
          return session->segment()
              ->GetFileSizeRecord()
              .logical_size_in_bytes();
        });
    const std::string wrong =
        model.ExplainRead(begin, length, count, out.data());
    if (!wrong.empty()) {
      ++result.mismatches;
      problem(std::string(when) + (direct ? " (direct" : " (cached") + " by " +
              session->name() + "): " + wrong);
    }
  };

  auto check_size = [&](const char* when) {
    const int64_t size = session->SizeRecord().logical_size_in_bytes();
    if (size != model.size()) {
      ++result.mismatches;
      problem(std::string("size after ") + when + " is " +
              std::to_string(size) + ", the model says " +
              std::to_string(model.size()));
    }
  };

  // A reopened file takes the size the data service reports, which a
  // crash may have cut short.
  auto reopen = [&](const char* when) {
    session->Open(/*existing=*/true, model.size(), epoch);
    model.Reopen(writer());
    const int64_t size = session->SizeRecord().logical_size_in_bytes();
    if (!model.AdoptSize(size)) {
      ++result.mismatches;
      problem(std::string("size after ") + when + " is " +
              std::to_string(size) + ", the model says " +
              std::to_string(model.min_size()) + " to " +
              std::to_string(model.size()));
    }
  };

  // The data service's leases: each stripe's is the writer's whose turn it
  // is, or nobody's. A writer that handed over its turn gave its lease
  // back with its flush, and one that reopened the file with its close (the
  // new open has an owner id of its own), but an unlock may still be on its
  // way, or may have been lost to a device that was down then (unlocks are not
  // repeated): such a lock stays until the data service's lease timeout.
  // It is no second lease as long as its owner does not believe that it
  // holds one (a closed one believes nothing), and it must not outlive the
  // timeout.
  std::map<std::string, std::chrono::steady_clock::time_point> lingering;
  auto check_leases = [&] {
    ++result.lease_checks;
    const std::string owner = session->coded()->ec_lease_holder()->GetOwnerId();
    const auto now = std::chrono::steady_clock::now();
    std::map<std::string, std::chrono::steady_clock::time_point> seen;
    for (const std::string& holder : observer->Holders()) {
      if (holder.empty() || holder == owner) continue;
      Session* other = nullptr;
      bool closed = false;
      for (const auto& s : sessions) {
        if (s.get() != session && s->coded() != nullptr &&
            s->coded()->ec_lease_holder()->GetOwnerId() == holder) {
          other = s.get();
        }
        closed = closed || s->Closed(holder);
      }
      if (other == nullptr && !closed) {
        ++result.lease_violations;
        problem("the data service has a stripe's lease with " + holder +
                ", no writer's, while it is " + session->name() + "'s turn (" +
                owner + ")");
        return;
      }
      if (other != nullptr &&
          other->coded()->ec_lease_holder()->HasValidLease()) {
        ++result.lease_violations;
        problem(other->name() +
                " believes that it holds the lease while it is " +
                session->name() + "'s turn");
        return;
      }
      const auto since = lingering.count(holder) > 0 ? lingering[holder] : now;
      seen[holder] = since;
      if (now - since > kLeaseTimeout + kLeaseTimeoutSlack) {
        ++result.lease_violations;
        problem("the data service keeps a stripe's lease with " + holder +
                " beyond its timeout while it is " + session->name() +
                "'s turn (" + owner + ")");
        return;
      }
    }
    lingering.swap(seen);
  };

  // What a sync of a plain segment may answer after crashes. It may fail
  // with EIO only when a crash came after a write of this open that no
  // sync attempt has covered since: nothing else can have lost data, so
  // any other failure tells the application of a loss that did not
  // happen. It must fail when such a write went unsynced straight to the
  // data service before the crash into an encrypted file, of which the
  // segment keeps no copy to send again. Of a plain file it keeps one: the
  // sync may send the write again and succeed, and the model then holds the
  // sync to the written bytes, which the reads that follow check.
  // A reopen starts new storage files, which know nothing of what the
  // last open wrote.
  bool wrote_since_sync = false;
  bool sent_unsynced_since_sync = false;
  bool sync_may_fail = false;
  bool sync_must_fail = false;

  try {
    session->Open(/*existing=*/false);
    for (op = 0; op < options_.operations && result.mismatches == 0 &&
                 result.lease_violations == 0;
         ++op) {
      ++result.operations;
      if (writers > 1 && uniform(0, 24) == 0) {
        // The writer gives its turn (and, with its flush, its lease) to
        // the other client instance, whose segment stays open meanwhile.
        session->segment()->base_segment()->Flush();
        turn = (turn + 1) % sessions.size();
        session = sessions[turn].get();
        ++result.writer_turns;
        trace("turn of " + session->name());
        if (session->segment() == nullptr) {
          reopen("the second writer's open");
        } else {
          // Two clients that take turns on a file order them with the
          // file's lock, and a lock taken makes the file read its coded
          // segments' state again, even one this writer created and never
          // asked: what this writer cached of rows that the other one
          // changed must go with that, not linger in its caches.
          session->segment()->UpdateEcStateAfterOtherWriters();
        }
      }
      const int64_t crash_weight =
          options_.restarts ? options_.crashes_per_mille : 0;
      const int64_t fault_weight = options_.faults ? 30 : 0;
      const int64_t outage_weight =
          coded && options_.outages ? options_.outages_per_mille : 0;
      const int64_t kind =
          uniform(0, 940 + crash_weight + fault_weight + outage_weight - 1);
      if (kind < 400) {
        ++result.writes;
        const int64_t begin = uniform(0, max_size - 1);
        const int64_t length =
            std::min(max_size - begin, uniform(1, max_length));
        std::string data(length, '\0');
        const char base = static_cast<char>(uniform(1, 255));
        for (int64_t i = 0; i < length; ++i)
          data[i] = static_cast<char>(base + i * 7);
        const bool sync = uniform(0, 9) == 0;
        const bool direct = direct_for();
        trace("write " + std::to_string(length) + " at " +
              std::to_string(begin) + (sync ? " sync" : "") +
              (direct ? " direct" : ""));
        testing_segments::WritePieces(
            session->segment(), Range(begin, length), data.data(),
            WriteOptions{
                .sync = sync, .direct = direct, .pattern = pattern_for()},
            nullptr);
        model.Write(begin, data, sync, writer());
        wrote_since_sync = true;
        sent_unsynced_since_sync =
            sent_unsynced_since_sync || (direct && !sync);
      } else if (kind < 750) {
        ++result.reads;
        const int64_t begin = uniform(0, max_size - 1);
        const int64_t length =
            std::min(max_size - begin, uniform(1, max_length));
        trace("read " + std::to_string(length) + " at " +
              std::to_string(begin));
        check_read(begin, length, direct_for(), pattern_for(), "read");
      } else if (kind < 800) {
        ++result.truncates;
        const int64_t new_size = uniform(0, max_size);
        epoch = std::max(epoch, session->SizeRecord().truncate_epoch()) + 1;
        trace("truncate to " + std::to_string(new_size));
        metadata.Truncate(new_size, epoch);
        session->segment()->Truncate(new_size, epoch);
        model.Truncate(new_size);
        check_size("truncate");
      } else if (kind < 870) {
        ++result.syncs;
        trace("sync");
        // A sync that cannot vouch for what a crash may have taken fails;
        // the application learns that the range is uncertain.
        bool synced = false;
        try {
          session->segment()->base_segment()->Sync();
          synced = true;
        } catch (const PosixErrorException& e) {
          if (e.posix_errno() != EIO) throw;
          ++result.failed_syncs;
        }
        if (synced) {
          model.Sync(writer());
        } else {
          model.SyncFailed(writer());
        }
        if (!coded && !synced && !sync_may_fail) {
          ++result.unexplained_syncs;
          problem(
              "a sync failed with EIO although no crash came after an unsynced "
              "write");
        }
        if (!coded && synced && sync_must_fail && options_.encrypted) {
          ++result.unexplained_syncs;
          problem(
              "a sync succeeded although a crash came after a write sent "
              "unsynced");
        }
        wrote_since_sync = sent_unsynced_since_sync = false;
        sync_may_fail = sync_must_fail = false;
      } else if (kind < 910) {
        ++result.flushes;
        trace("flush");
        session->segment()->base_segment()->Flush();
      } else if (kind < 940) {
        ++result.reopens;
        trace("reopen");
        reopen("reopen");
        wrote_since_sync = sent_unsynced_since_sync = false;
        sync_must_fail = false;
      } else if (kind < 940 + crash_weight) {
        // No sync first: what was written since the last one may be lost.
        if (model.has_pending()) ++result.unsynced_crashes;
        if (uniform(0, 7) == 0) {
          ++result.restarts;
          trace("restart");
          cluster.Restart();
        } else {
          ++result.crashes;
          trace("crash");
          cluster.Control("data-crash");
        }
        model.Crash();
        sync_may_fail = sync_may_fail || wrote_since_sync;
        sync_must_fail = sync_must_fail || sent_unsynced_since_sync;
      } else if (kind < 940 + crash_weight + fault_weight) {
        ++result.faults;
        const char* fault = kFaults[uniform(0, std::size(kFaults) - 1)];
        trace(fault);
        cluster.Control(fault);
      } else if (!cluster.outage()) {
        // One device down, or as many as the code can do without.
        const bool wide = options_.coding_stripes > 1 && uniform(0, 1) == 0;
        ++(wide ? result.wide_outages : result.outages);
        std::vector<int> devices(all_stripes);
        for (int d = 0; d < all_stripes; ++d) devices[d] = d + 1;
        std::shuffle(devices.begin(), devices.end(), random);
        devices.resize(wide ? options_.coding_stripes : 1);
        std::string names;
        for (const int device : devices) names += " " + std::to_string(device);
        trace("devices down:" + names);
        cluster.StartOutage(devices, uniform(300, 2500));
      }
      if (coded && writers > 1) check_leases();
      if (options_.trace && session->segment() != nullptr) {
        // A size that went wrong shows at the operation that made it so,
        // not at the read that meets it later.
        const auto record = session->SizeRecord();
        trace("size " + std::to_string(record.logical_size_in_bytes()) +
              " at epoch " + std::to_string(record.truncate_epoch()) +
              ", the model " + std::to_string(model.min_size()) + " to " +
              std::to_string(model.size()));
      }
    }
    cluster.EndOutage();
    if (result.mismatches == 0 && result.lease_violations == 0) {
      // Everything once more from the data service, after a last crash
      // that loses what was never synced.
      if (options_.restarts) {
        cluster.Control("data-crash");
        model.Crash();
      }
      reopen("the final reopen");
      for (int64_t begin = 0; begin < model.size() && result.mismatches == 0;
           begin += max_length) {
        check_read(begin, std::min(max_length, model.size() - begin),
                   /*direct=*/true, AccessPattern::kSequential,
                   "the final read");
      }
    }
    for (auto& s : sessions) s->Close();
  } catch (const std::exception& e) {
    ++result.failures;
    problem("failed: " + DescribeFailure(e));
  }
  try {
    sessions.clear();
  } catch (const std::exception& e) {
    ++result.failures;
    problem("closing failed: " + DescribeFailure(e));
  }
  try {
    cluster.EndOutage();
    cluster.Control("data-clear");
  } catch (const std::exception& e) {
    ++result.failures;
    problem(std::string("ending the outage failed: ") + e.what());
  }
  if (!cluster.error().empty()) {
    ++result.failures;
    problem("bringing devices up failed: " + cluster.error());
  }
  return result;
}

}  // namespace varnelo
