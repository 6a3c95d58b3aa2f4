// Copyright the libvarnelo authors.

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "net/buffer_pool.h"
#include "net/ssl_options.h"
#include "options/options.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc_peer.h"
#include "volume/answer_bytes_for_testing.h"
#include "threads/operation_context.h"
#include "volume/inode_operations.h"
#include "volume/recording_volume_for_testing.h"

namespace varnelo {
namespace inode_operations_hostile_test {
namespace {

using answer_bytes_for_testing::Field;
using answer_bytes_for_testing::LayoutBytes;

using cluster::Call;
using cluster::Reply;
using testing_inode::RecordingVolume;

constexpr uint32_t kPosix = 22001;
constexpr file_id_t kRoot{1};
const StatExclusions kAttributes{
    .posix_attrs = false, .xattrs = true, .acl = true};

pbrpc::Stat GoodStat(int64_t id) {
  pbrpc::Stat stat;
  stat.set_file_id(id);
  stat.mutable_posix_attrs()->set_mode(0100644);
  stat.mutable_posix_attrs()->set_nlinks(1);
  stat.mutable_system_attrs()->set_truncate_epoch(0);
  return stat;
}

std::string Cursor(int64_t directory, const std::string& bytes) {
  std::string cursor(8, '\0');
  for (int i = 0; i < 8; ++i)
    cursor[i] = static_cast<char>(directory >> (56 - 8 * i));
  return cursor + bytes;
}

// A metadata service on an in-process peer whose answers each case
// chooses, and inode operations that talk to it.
class HostileServiceTest : public ::testing::Test {
 public:
  HostileServiceTest()
      : peer_(PeerWithoutUdp()),
        factory_(RpcChannelFactory::CreateStandalone(
            NetworkClientTimeouts{5, 60}, SingleAttempt(),
            std::make_shared<rpc::SSLOptions>())) {}

  void SetUp() override {
    peer_.Register<pbrpc::ForgetRequest>(
        kPosix, 18,
        [this](const pbrpc::ForgetRequest& request, const Call& call) {
          std::lock_guard<std::mutex> lock(forgotten_mutex_);
          forgotten_.push_back(request.file_or_directory_id(0));
          forgetters_.push_back(
              call.header.request_header().delegation_credentials().username());
          return Reply::Success(pbrpc::ForgetResponse());
        });
    peer_.Start();
    factory_->Start();
    posix_ = std::make_unique<pbrpc::PosixFileService>(Channel().release());
    registry_ = std::make_unique<dir::VolumeRegistry>(Channel().release());
    context_.SetCaller(0, 0, 1, "hostile", 022);
    scope_ = std::make_unique<ScopedOperationContext>(&context_);
    ops_ = std::make_unique<InodeOperations>(
        &volume_, posix_.get(), registry_.get(), factory_.get(), "", "uuid-v",
        &options_, "not a tenant", nullptr);
  }
  void TearDown() override {
    ops_.reset();
    scope_.reset();
    factory_->Stop();
    peer_.Stop();
  }

  static cluster::PeerOptions PeerWithoutUdp() {
    cluster::PeerOptions options;
    options.udp = false;
    return options;
  }
  static RPCOptions SingleAttempt() {
    RPCOptions options;
    options.max_attempts = 1;
    options.request_timeout_s = 10;
    options.retry_delay_s = 1;
    return options;
  }
  std::unique_ptr<RpcChannel> Channel() {
    return factory_->CreateChannel(std::vector<std::string>{
        "direct:127.0.0.1:" + std::to_string(peer_.tcp_port())});
  }
  template <typename Request, typename Response>
  void Answer(uint32_t proc, Response response) {
    peer_.Register<Request>(kPosix, proc,
                            [response](const Request&, const Call&) {
                              return Reply::Success(response);
                            });
  }
  void AnswerReaddir(const pbrpc::ReaddirResponse& response) {
    Answer<pbrpc::ReaddirRequest>(11, response);
  }
  void List(const std::string& cursor = "") {
    ops_->ReadDirIncremental(0, kRoot, kAttributes, false, cursor, 0,
                             [](const pbrpc::DirectoryEntry&, int64_t, int64_t,
                                bool, const std::string&) { return true; });
  }

 protected:
  std::unique_ptr<ScopedGlobalBufferPool> pool_ =
      ScopedGlobalBufferPool::IsActive()
          ? nullptr
          : std::make_unique<ScopedGlobalBufferPool>();
  cluster::RpcPeer peer_;
  std::unique_ptr<RpcChannelFactory> factory_;
  std::unique_ptr<pbrpc::PosixFileService> posix_;
  std::unique_ptr<dir::VolumeRegistry> registry_;
  Options options_;
  RecordingVolume volume_;
  OperationContext context_;
  std::unique_ptr<ScopedOperationContext> scope_;
  std::unique_ptr<InodeOperations> ops_;
  std::vector<std::string> Forgetters() {
    std::lock_guard<std::mutex> lock(forgotten_mutex_);
    return forgetters_;
  }
  std::vector<int64_t> Forgotten() {
    std::lock_guard<std::mutex> lock(forgotten_mutex_);
    return forgotten_;
  }

  std::mutex forgotten_mutex_;
  std::vector<int64_t> forgotten_;
  std::vector<std::string> forgetters_;
};

// Answers the library cannot use are errors of the operation: the process
// goes on, and nothing of the answer is cached.
TEST_F(HostileServiceTest, UnusableAnswersAreErrors) {
  struct Case {
    const char* what;
    std::function<void(HostileServiceTest*)> answer;
    std::function<void(InodeOperations*)> operation;
  };
  const std::vector<Case> cases = {
      {"getattr stat without file id",
       [](HostileServiceTest* t) {
         pbrpc::GetAttrResponse response;
         response.mutable_stat()->mutable_posix_attrs()->set_mode(0100644);
         t->Answer<pbrpc::GetAttrRequest>(2, response);
       },
       [](InodeOperations* ops) {
         pbrpc::Stat stat;
         ops->GetAttr(0, file_id_t{5}, &stat, nullptr, nullptr, nullptr);
       }},
      {"lookup stat without file id",
       [](HostileServiceTest* t) {
         pbrpc::LookupResponse response;
         response.mutable_stat()->mutable_posix_attrs()->set_mode(0100644);
         t->Answer<pbrpc::LookupRequest>(17, response);
       },
       [](InodeOperations* ops) { ops->Lookup(0, kRoot, "x"); }},
      {"mkdir without a stat",
       [](HostileServiceTest* t) {
         t->Answer<pbrpc::MkdirRequest>(4, pbrpc::MkdirResponse());
       },
       [](InodeOperations* ops) {
         pbrpc::Stat stat;
         ops->MakeDirectory(0, kRoot, "d", 0755, 0, &stat);
       }},
      {"symlink without a stat",
       [](HostileServiceTest* t) {
         t->Answer<pbrpc::SymlinkRequest>(7, pbrpc::SymlinkResponse());
       },
       [](InodeOperations* ops) {
         pbrpc::Stat stat;
         ops->Symlink(0, kRoot, "s", "t", &stat);
       }},
      {"open without a file storage descriptor",
       [](HostileServiceTest* t) {
         pbrpc::openResponse response;
         *response.mutable_stat() = GoodStat(9);
         t->Answer<pbrpc::CreateOrOpenRequest>(10, response);
       },
       [](InodeOperations* ops) {
         pbrpc::Stat stat;
         ops->OpenByName(0, kRoot, "f", pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY, false,
                         0, 0, {}, &stat, nullptr);
       }},
      {"extended attribute without a value",
       [](HostileServiceTest* t) {
         pbrpc::ListXattrResponse response;
         response.add_xattrs()->set_name("user.a");
         t->Answer<pbrpc::ListXattrRequest>(15, response);
       },
       [](InodeOperations* ops) {
         std::string value;
         ops->GetXAttr(0, file_id_t{5}, "user.a", &value);
       }},
      {"readdir cursor shorter than a file id",
       [](HostileServiceTest* t) {
         pbrpc::ReaddirResponse response;
         response.add_entries()->set_name("..");
         response.set_iteration_cursor("short");
         t->AnswerReaddir(response);
       },
       [](InodeOperations*) {}},
      {"readdir names out of order",
       [](HostileServiceTest* t) {
         pbrpc::ReaddirResponse response;
         response.add_entries()->set_name("b");
         response.add_entries()->set_name("a");
         t->AnswerReaddir(response);
       },
       [](InodeOperations*) {}},
      {"readdir without entries but with a cursor",
       [](HostileServiceTest* t) {
         pbrpc::ReaddirResponse response;
         response.set_iteration_cursor(Cursor(1, "more"));
         t->AnswerReaddir(response);
       },
       [](InodeOperations*) {}},
      {"readdir without entries from the beginning",
       [](HostileServiceTest* t) {
         t->AnswerReaddir(pbrpc::ReaddirResponse());
       },
       [](InodeOperations*) {}},
  };
  for (const Case& c : cases) {
    c.answer(this);
    const bool listing = std::string(c.what).starts_with("readdir");
    EXPECT_THROW(listing ? List() : c.operation(ops_.get()), VarneloException)
        << c.what;
  }
}

// Answers whose size the service chose beyond what was asked for, or
// beyond what the library could ever use, fail the call before they are
// parsed: no memory in proportion to them is taken.
TEST_F(HostileServiceTest, AnswersBeyondWhatWasAskedForAreRefusedUnparsed) {
  // A listing of 3 entries, answered with 3 and with 4.
  auto entries = [](int count) {
    pbrpc::ReaddirResponse response;
    for (int i = 0; i < count; ++i) {
      pbrpc::DirectoryEntry* entry = response.add_entries();
      entry->set_name(std::string(1, static_cast<char>('a' + i)));
      *entry->mutable_stbuf() = GoodStat(10 + i);
    }
    return response;
  };
  // Past the cache, which keeps what the previous answer listed.
  auto list = [this](int32_t limit) {
    int delivered = 0;
    ops_->ReadDirIncremental(
        0, kRoot, kAttributes, true, "", limit,
        [&delivered](const pbrpc::DirectoryEntry&, int64_t, int64_t, bool,
                     const std::string&) { return ++delivered > 0; });
    return delivered;
  };
  AnswerReaddir(entries(3));
  EXPECT_EQ(list(3), 3);
  AnswerReaddir(entries(4));
  try {
    list(3);
    ADD_FAILURE() << "a listing took more entries than it asked for";
  } catch (const VarneloException& e) {
    EXPECT_THAT(e.what(),
                ::testing::HasSubstr("more than 3 directory entries"));
  }
  // A million entries for a chunk of the configured size.
  std::string million;
  for (int i = 0; i < 1000000; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "n%07d", i);
    million += Field(pbrpc::ReaddirResponse::kEntriesFieldNumber,
                     Field(pbrpc::DirectoryEntry::kNameFieldNumber, name));
  }
  peer_.Register(kPosix, 11, [&million](Call&) { return Reply::Raw(million); });
  EXPECT_THROW(list(0), VarneloException);

  // Open answers: the layout comes as a second descriptor, which the parser
  // merges into the first.
  pbrpc::openResponse open;
  *open.mutable_stat() = GoodStat(9);
  pbrpc::FileAccessCapability* capability =
      open.mutable_file_storage_descriptor()->mutable_access_capability();
  capability->set_global_file_id("uuid-v:9");
  capability->set_access_mode(pbrpc::FileAccessCapability::READ_ONLY);
  capability->add_allowed_device_id(1);
  open.mutable_file_storage_descriptor()->mutable_file_layout()->set_version(1);
  const std::string open_bytes = open.SerializeAsString();
  auto descriptor_with = [](const std::string& layout) {
    return Field(
        pbrpc::openResponse::kFileStorageDescriptorFieldNumber,
        Field(pbrpc::FileStorageDescriptor::kFileLayoutFieldNumber, layout));
  };
  struct Case {
    const char* what;
    std::string answer;
    const char* refusal;  // null: the open goes on
  };
  const Case cases[] = {
      {"1024 stripes", open_bytes + descriptor_with(LayoutBytes(1, 1024)),
       nullptr},
      {"1025 stripes in a segment",
       open_bytes + descriptor_with(LayoutBytes(1, 1025)),
       "more than 1024 layout stripes in one entry"},
      {"a million stripes",
       open_bytes + descriptor_with(LayoutBytes(1, 1000000)),
       "more than 1024 layout stripes"},
      {"65536 segments", open_bytes + descriptor_with(LayoutBytes(65536, 0)),
       nullptr},
      {"65537 segments", open_bytes + descriptor_with(LayoutBytes(65537, 0)),
       "more than 65536 layout segments"},
      {"a million segments",
       open_bytes + descriptor_with(LayoutBytes(1000000, 1)),
       "more than 65536 layout segments"},
      {"65 segments of 1024 stripes",
       open_bytes + descriptor_with(LayoutBytes(65, 1024)),
       "more than 65536 layout stripes"},
      {"segments split over two descriptors",
       open_bytes + descriptor_with(LayoutBytes(40000, 0)) +
           descriptor_with(LayoutBytes(40000, 0)),
       "more than 65536 layout segments"},
      {"a segment cut short",
       open_bytes + descriptor_with(LayoutBytes(2, 3)).substr(0, 12),
       "malformed"},
  };
  for (const Case& c : cases) {
    peer_.Register(kPosix, 10,
                   [answer = c.answer](Call&) { return Reply::Raw(answer); });
    pbrpc::Stat stat;
    try {
      ops_->OpenByName(0, kRoot, "f", pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY, false,
                       0, 0, {}, &stat, nullptr);
      EXPECT_EQ(c.refusal, nullptr) << c.what << ": opened";
    } catch (const VarneloException& e) {
      ASSERT_NE(c.refusal, nullptr) << c.what << ": " << e.what();
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.refusal)) << c.what;
    }
  }
}

TEST_F(HostileServiceTest, AServiceCursorStartingWithNulIsACacheMiss) {
  pbrpc::ReaddirResponse response;
  *response.add_entries()->mutable_stbuf() = GoodStat(1);
  response.mutable_entries(0)->set_name("..");
  *response.add_entries()->mutable_stbuf() = GoodStat(1);
  response.mutable_entries(1)->set_name(".");
  response.set_iteration_cursor(Cursor(1, std::string("\0\x01", 2)));
  AnswerReaddir(response);
  std::string next;
  ops_->ReadDirIncremental(
      0, kRoot, kAttributes, false, "", 0,
      [&next](const pbrpc::DirectoryEntry&, int64_t, int64_t, bool last,
              const std::string& continuation) {
        if (last) next = continuation;
        return true;
      });
  ASSERT_EQ(next, std::string("\0\x01", 2));
  pbrpc::ReaddirResponse end;
  *end.add_entries()->mutable_stbuf() = GoodStat(3);
  end.mutable_entries(0)->set_name("z");
  AnswerReaddir(end);
  std::vector<std::string> names;
  ops_->ReadDirIncremental(0, kRoot, kAttributes, false, next, 0,
                           [&names](const pbrpc::DirectoryEntry& entry, int64_t,
                                    int64_t, bool, const std::string&) {
                             names.push_back(entry.name());
                             return true;
                           });
  EXPECT_EQ(names, std::vector<std::string>{"z"});
}

// The new version of a file comes with the stat of the metadata service's
// open answer: one that names the old file again is an error of the call.
TEST_F(HostileServiceTest, ANewVersionUnderTheOldFileIdIsAnError) {
  EXPECT_THROW(ops_->AbsorbNewSnapshot(file_id_t{5}, GoodStat(5)),
               VarneloException);
  EXPECT_NO_THROW(ops_->AbsorbNewSnapshot(file_id_t{5}, GoodStat(6)));
}

TEST_F(HostileServiceTest, RenameAndUnlinkForgetOnlyFilesThatExist) {
  // A rename that replaced nothing names no target: there is nothing to
  // forget, not file id 0.
  pbrpc::RenameResponse renamed;
  *renamed.mutable_stat() = GoodStat(7);
  renamed.set_timestamp_rename_s(100);
  Answer<pbrpc::RenameRequest>(8, renamed);
  ops_->Rename(0, kRoot, "a", kRoot, "b", {});
  EXPECT_TRUE(Forgotten().empty());

  // A replaced target is forgotten with the caller's credentials.
  renamed.set_target_file_id_to_forget(8);
  Answer<pbrpc::RenameRequest>(8, renamed);
  ops_->Rename(0, kRoot, "b", kRoot, "c", {});
  EXPECT_EQ(Forgotten(), std::vector<int64_t>{8});

  // An unlink answer without a stat names no file to forget.
  Answer<pbrpc::UnlinkRequest>(5, pbrpc::UnlinkResponse());
  ops_->Unlink(0, kRoot, "c", 0, 0, false);
  EXPECT_EQ(Forgotten(), std::vector<int64_t>{8});
}

TEST_F(HostileServiceTest, TheForgetAfterRmdirActsForTheCaller) {
  pbrpc::RmdirResponse removed;
  removed.set_directory_id(12);
  removed.set_timestamp_s(100);
  Answer<pbrpc::RmdirRequest>(6, removed);
  OperationContext nobody;
  nobody.SetCaller(65534, 65534, 1, "nobody", 022);
  {
    ScopedOperationContext scope(&nobody);
    EXPECT_EQ(ops_->DeleteDirectory(0, kRoot, "d"), file_id_t{12});
  }
  ops_.reset();  // waits for the background forget
  EXPECT_EQ(Forgotten(), std::vector<int64_t>{12});
  EXPECT_EQ(Forgetters(), std::vector<std::string>{"nobody"});
}

}  // namespace
}  // namespace inode_operations_hostile_test
}  // namespace varnelo
