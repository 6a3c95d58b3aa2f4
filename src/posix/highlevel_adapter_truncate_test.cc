// Copyright the libvarnelo authors.
//
// Truncation through HighlevelAdapter against the test cluster on
// loopback, on every layout the cluster serves: a replicated and a striped
// volume, coded 2 + 1 and 4 + 2, and each of them encrypted. A written
// file is cut (or extended) by path with nobody holding it open, by path
// while this client holds it open, and through the handle; every byte
// below the new size is read back, and the size is checked.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/common/read_result.h"
#include "cluster_process.h"
#include "file/file_handle.h"
#include "net/buffer_pool.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "scoped_temp_dir.h"
#include "threads/operation_context.h"

namespace varnelo {
namespace highlevel_adapter_truncate_test {
namespace {

// Small objects, so that a short file spans several rows of every coded
// layout: a row holds 32 KiB of data on 2 + 1 and 64 KiB on 4 + 2.
constexpr int64_t kObjectSize = 16384;
constexpr int64_t kBlockSize = 4096;
constexpr int64_t kFileSize = 5 * 32768 + 1234;

struct Layout {
  const char* volume;
  const char* layout;  // without the object size and the devices
  const char* devices;
  // Coded: the data stripe on device 1 can be read from the others.
  bool coded;
  // Coded with parity to spare: a cut goes on with that stripe away.
  bool spares_a_stripe;
};

void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.volume; }

// Stripes on stores of their own (1 to 6); replicas share one (7, 8).
constexpr Layout kLayouts[] = {
    {"replicated", "replicated=2", "7,8", false, false},
    {"striped", "striped=3", "1,2,3", false, false},
    {"coded21", "rs=2+1", "1,2,3", true, false},
    {"coded42", "rs=4+2", "1,2,3,4,5,6", true, true},
    {"replicated_enc", "replicated=2,encrypted=1", "7,8", false, false},
    {"striped_enc", "striped=3,encrypted=1", "1,2,3", false, false},
    {"coded21_enc", "rs=2+1,encrypted=1", "1,2,3", true, false},
    {"coded42_enc", "rs=4+2,encrypted=1", "1,2,3,4,5,6", true, true},
};

// The new sizes: nothing left, inside the first block, inside the first
// row, past it inside a later row, and beyond the end over several rows.
constexpr int64_t kInFirstBlock = 1000;
constexpr int64_t kInFirstRow = 3 * kBlockSize + 100;
constexpr int64_t kPastFirstRow = 100000;
constexpr int64_t kGrown = 3 * kFileSize + 7;
constexpr int64_t kSizes[] = {0, kInFirstBlock, kInFirstRow, kPastFirstRow,
                              kGrown};

enum class Way { kPathClosed, kPathWhileOpen, kHandle };

// A file nobody holds open is cut to every size; an open one, whose
// segments know their sizes, to fewer.
struct Cuts {
  Way way;
  std::vector<int64_t> sizes;
};
const Cuts kCuts[] = {
    {Way::kPathClosed, {std::begin(kSizes), std::end(kSizes)}},
    {Way::kHandle, {kInFirstBlock, kInFirstRow, kPastFirstRow, kGrown}},
    {Way::kPathWhileOpen, {kInFirstRow, kGrown}},
};

const char* NameOf(Way way) {
  switch (way) {
    case Way::kPathClosed:
      return "by path, closed";
    case Way::kPathWhileOpen:
      return "by path, held open";
    case Way::kHandle:
      return "through the handle";
  }
  return "";
}

char PatternAt(int64_t offset) {
  return static_cast<char>((offset * 7 + offset / 4093) | 1);
}

std::vector<std::string> ClusterFlags(
    const cluster::ScopedTempDir& metadata,
    const std::vector<cluster::ScopedTempDir>& stores) {
  std::vector<std::string> flags = {"--registry",
                                    "--metadata-service=" + metadata.path()};
  for (int device = 1; device <= 6; ++device) {
    flags.push_back("--data-service=" + std::to_string(device) + ":" +
                    stores[device - 1].path());
  }
  for (int device = 7; device <= 8; ++device) {
    flags.push_back("--data-service=" + std::to_string(device) + ":" +
                    stores[6].path());
  }
  for (const Layout& layout : kLayouts) {
    flags.push_back(std::string("--volume=") + layout.volume + ":" +
                    layout.layout + ",object=" + std::to_string(kObjectSize) +
                    "@" + layout.devices);
  }
  return flags;
}

// The cluster with a volume of every layout, the client that writes and
// cuts, and two more clients: what they read comes from the data services.
// The second one reads coded files with a data stripe away, from the
// parity that the cut left.
struct Clients {
  Clients() : cluster(ClusterFlags(metadata, stores)) {
    context.SetCaller(::getuid(), ::getgid(), ::getpid(), nullptr, 022);
    options.registry_addresses_ = {"127.0.0.1:" +
                                   std::to_string(cluster.tcp_port())};
    options.no_timesync = true;
    options.no_metric_pushes = true;
    options.no_statuspage_server = true;
    writer.StartClient();
    reader.StartClient();
    degraded_reader.StartClient();
  }
  ~Clients() {
    degraded_reader.Stop();
    reader.Stop();
    writer.Stop();
  }

  ScopedGlobalBufferPool buffer_pool;
  cluster::ScopedTempDir metadata;
  std::vector<cluster::ScopedTempDir> stores =
      std::vector<cluster::ScopedTempDir>(7);
  cluster::ClusterProcess cluster;
  OperationContext context;
  ScopedOperationContext scope{&context};
  FuseOptions options;
  HighlevelAdapter writer{"truncate_writer", &options,
                          HighlevelAdapter::kClientServiceType, nullptr,
                          nullptr};
  HighlevelAdapter reader{"truncate_reader", &options,
                          HighlevelAdapter::kClientServiceType, nullptr,
                          nullptr};
  HighlevelAdapter degraded_reader{"truncate_degraded_reader", &options,
                                   HighlevelAdapter::kClientServiceType,
                                   nullptr, nullptr};
};

// One set of clients for the layouts' tests: each writes files of its own.
class HighlevelAdapterTruncateTest : public ::testing::TestWithParam<Layout> {
 protected:
  static void SetUpTestSuite() { clients_ = new Clients(); }
  static void TearDownTestSuite() {
    delete clients_;
    clients_ = nullptr;
  }

  // What `adapter` reads of the file at `path` opened anew.
  void ExpectContentOpened(HighlevelAdapter* adapter, const std::string& path,
                           int64_t size) {
    FileHandle* handle = nullptr;
    ASSERT_EQ(0, adapter->open(path.c_str(), O_RDONLY, &handle,
                               HighlevelAdapter::OpenOptions()));
    ExpectContent(adapter, handle, size);
    EXPECT_EQ(0, adapter->release(0, &handle));
  }

  // A file of kFileSize bytes of the pattern, left open for reading and
  // writing.
  FileHandle* WriteFile(const std::string& path) {
    FileHandle* handle = nullptr;
    bool created = false;
    EXPECT_EQ(0, writer_.create(path.c_str(), 0644, O_RDWR | O_CREAT, &handle,
                                &created));
    if (handle == nullptr) return nullptr;
    std::vector<char> data(kFileSize);
    for (int64_t i = 0; i < kFileSize; ++i) data[i] = PatternAt(i);
    EXPECT_EQ(kFileSize, writer_.write(data.data(), data.size(), 0, false,
                                       handle, nullptr));
    EXPECT_EQ(0, writer_.fsync(handle, false));
    return handle;
  }

  // Reads the whole file through `handle`, a little past `size`, and
  // checks that it ends at `size`, keeps the pattern below the old end and
  // reads zeros past it.
  void ExpectContent(HighlevelAdapter* adapter, FileHandle* handle,
                     int64_t size) {
    const int64_t asked = size + 3 * kBlockSize;
    std::vector<char> back(asked, 'x');
    int64_t got = 0;
    while (got < asked) {
      const int64_t piece = std::min<int64_t>(asked - got, 65536);
      ReadResultCollector collector(piece, back.data() + got);
      const int n =
          adapter->read(collector.root_view(), piece, got, handle, nullptr);
      ASSERT_GE(n, 0);
      got += n;
      if (n < piece) break;
    }
    EXPECT_EQ(size, got);
    int64_t wrong = 0;
    int64_t first_wrong = -1;
    for (int64_t i = 0; i < std::min(got, size); ++i) {
      const char want = i < kFileSize ? PatternAt(i) : '\0';
      if (back[i] != want) {
        if (first_wrong < 0) first_wrong = i;
        ++wrong;
      }
    }
    EXPECT_EQ(0, wrong) << "first wrong byte at " << first_wrong;
  }

  int64_t SizeOf(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(0, writer_.getattr(path.c_str(), &st)) << path;
    return st.st_size;
  }

  static Clients* clients_;
  HighlevelAdapter& writer_ = clients_->writer;
  HighlevelAdapter& reader_ = clients_->reader;
  HighlevelAdapter& degraded_reader_ = clients_->degraded_reader;
};

Clients* HighlevelAdapterTruncateTest::clients_ = nullptr;

TEST_P(HighlevelAdapterTruncateTest, KeepsEveryByteBelowTheNewSize) {
  const Layout& layout = GetParam();
  int file = 0;
  for (const Cuts& cuts : kCuts) {
    const Way way = cuts.way;
    for (const int64_t size : cuts.sizes) {
      SCOPED_TRACE(std::string(layout.volume) + ", " + NameOf(way) + ", to " +
                   std::to_string(size));
      const std::string path =
          std::string("/") + layout.volume + "/f" + std::to_string(++file);
      FileHandle* handle = WriteFile(path);
      ASSERT_NE(nullptr, handle);
      switch (way) {
        case Way::kPathClosed:
          ASSERT_EQ(0, writer_.release(0, &handle));
          EXPECT_EQ(0, writer_.truncate(path.c_str(), size));
          break;
        case Way::kPathWhileOpen:
          EXPECT_EQ(0, writer_.truncate(path.c_str(), size));
          ExpectContent(&writer_, handle, size);
          ASSERT_EQ(0, writer_.release(0, &handle));
          break;
        case Way::kHandle:
          EXPECT_EQ(0, writer_.ftruncate(size, handle));
          ExpectContent(&writer_, handle, size);
          ASSERT_EQ(0, writer_.release(0, &handle));
          break;
      }
      EXPECT_EQ(size, SizeOf(path));
      // Another client reads what the cut left, and so does one that
      // decodes a coded file's first data stripe from the others.
      ExpectContentOpened(&reader_, path, size);
      if (layout.coded) {
        clients_->cluster.Control("data-down 1");
        ExpectContentOpened(&degraded_reader_, path, size);
        clients_->cluster.Control("data-up 1");
      }
    }
  }
}

std::string NameOfLayout(const ::testing::TestParamInfo<Layout>& info) {
  return info.param.volume;
}

INSTANTIATE_TEST_SUITE_P(Layouts, HighlevelAdapterTruncateTest,
                         ::testing::ValuesIn(kLayouts), NameOfLayout);

// The coded layouts whose cuts go on with a data stripe away.
class HighlevelAdapterTruncateAwayTest : public HighlevelAdapterTruncateTest {};

// Cut by path while the first data stripe is away: what the others hold
// tells the segment's size. It reads back with the stripe away and, the
// stripe back (it missed the cut), from every stripe.
TEST_P(HighlevelAdapterTruncateAwayTest, KeepsEveryByteBelowTheNewSize) {
  const Layout& layout = GetParam();
  int file = 0;
  for (const int64_t size : kSizes) {
    SCOPED_TRACE(std::string(layout.volume) + ", to " + std::to_string(size));
    const std::string path =
        std::string("/") + layout.volume + "/away" + std::to_string(++file);
    FileHandle* handle = WriteFile(path);
    ASSERT_NE(nullptr, handle);
    ASSERT_EQ(0, writer_.release(0, &handle));
    clients_->cluster.Control("data-down 1");
    EXPECT_EQ(0, writer_.truncate(path.c_str(), size));
    ExpectContentOpened(&degraded_reader_, path, size);
    clients_->cluster.Control("data-up 1");
    EXPECT_EQ(size, SizeOf(path));
    ExpectContentOpened(&reader_, path, size);
  }
}

std::vector<Layout> LayoutsThatSpareAStripe() {
  std::vector<Layout> layouts;
  for (const Layout& layout : kLayouts) {
    if (layout.spares_a_stripe) layouts.push_back(layout);
  }
  return layouts;
}

INSTANTIATE_TEST_SUITE_P(Layouts, HighlevelAdapterTruncateAwayTest,
                         ::testing::ValuesIn(LayoutsThatSpareAStripe()),
                         NameOfLayout);

}  // namespace
}  // namespace highlevel_adapter_truncate_test
}  // namespace varnelo
