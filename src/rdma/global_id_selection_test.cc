// Copyright the libvarnelo authors.
//
// GID selection over scripted devices: which device, port and GID index is
// chosen without configuration, how each configured setting narrows it or
// is refused, and where a given GID is found.

#include "rdma/global_id_selection.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/log_capture_for_testing.h"

namespace varnelo {
namespace {

using test_support::LoggedBy;

struct ScriptedPort {
  bool active = true;
  int link_layer = IBV_LINK_LAYER_INFINIBAND;
  uint16_t lid = 7;
  std::vector<GlobalId> gids;
};

struct ScriptedDevice {
  std::string name;
  bool opens = true;
  std::vector<ScriptedPort> ports;
};

// The devices the scripted provider reports; one test at a time.
std::vector<ScriptedDevice>* g_devices = nullptr;

ScriptedDevice& DeviceOf(ibv_context* context) {
  return (*g_devices)[static_cast<size_t>(context->cmd_fd)];
}

ibv_context* OpenDevice(ibv_device* device) {
  for (size_t i = 0; i < g_devices->size(); ++i) {
    if ((*g_devices)[i].name != device->name || !(*g_devices)[i].opens)
      continue;
    auto* context = new ibv_context{};
    context->device = device;
    context->cmd_fd = static_cast<int>(i);
    return context;
  }
  return nullptr;
}

int CloseDevice(ibv_context* context) {
  delete context;
  return 0;
}

int QueryDevice(ibv_context* context, ibv_device_attr* attributes) {
  attributes->phys_port_cnt =
      static_cast<uint8_t>(DeviceOf(context).ports.size());
  return 0;
}

int QueryPort(ibv_context* context, uint8_t number, ibv_port_attr* attributes) {
  const ScriptedPort& port = DeviceOf(context).ports.at(number - 1);
  attributes->state = port.active ? IBV_PORT_ACTIVE : IBV_PORT_DOWN;
  attributes->link_layer = static_cast<uint8_t>(port.link_layer);
  attributes->gid_tbl_len = static_cast<int>(port.gids.size());
  attributes->lid = port.lid;
  return 0;
}

int QueryGid(ibv_context* context, uint8_t number, int index, ibv_gid* gid) {
  const ScriptedPort& port = DeviceOf(context).ports.at(number - 1);
  std::memcpy(gid->raw, port.gids.at(static_cast<size_t>(index)).data(), 16);
  return 0;
}

GlobalId GidOf(std::initializer_list<uint8_t> bytes) {
  uint8_t raw[16] = {};
  size_t i = 0;
  for (uint8_t byte : bytes) raw[i++] = byte;
  return GlobalId(raw);
}

// fe80::n, ::ffff:10.0.0.n, 2001:db8::n, an InfiniBand GID, the null GID.
GlobalId LinkLocal(uint8_t n) {
  return GidOf({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, n});
}
GlobalId Ipv4(uint8_t n) {
  return GidOf({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, n});
}
GlobalId Ipv6(uint8_t n) {
  return GidOf({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, n});
}
GlobalId Infiniband(uint8_t n) {
  return GidOf({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 2, 0xc9, 3, 0, 0x10, 0x20, n});
}
GlobalId Null() { return GidOf({}); }

ScriptedPort Roce(std::vector<GlobalId> gids, bool active = true) {
  ScriptedPort port;
  port.active = active;
  port.link_layer = IBV_LINK_LAYER_ETHERNET;
  port.lid = 0;
  port.gids = std::move(gids);
  return port;
}

ScriptedPort Ib(std::vector<GlobalId> gids, bool active = true) {
  ScriptedPort port;
  port.active = active;
  port.gids = std::move(gids);
  return port;
}

class GlobalIdSelectionTest : public testing::Test {
 protected:
  GlobalIdSelectionTest()
      : sysfs_(
            std::filesystem::temp_directory_path() /
            ("gid_selection_" + std::to_string(::getpid()) + "_" +
             testing::UnitTest::GetInstance()->current_test_info()->name())) {
    auto table = std::make_unique<IbVerbs>();
    table->ibv_open_device = OpenDevice;
    table->ibv_close_device = CloseDevice;
    table->ibv_query_device = QueryDevice;
    table->ibv_query_port = QueryPort;
    table->ibv_query_gid = QueryGid;
    IbVerbs::Install(std::move(table));
    g_devices = &devices_;
  }
  ~GlobalIdSelectionTest() override {
    g_devices = nullptr;
    IbVerbs::Install(nullptr);
    std::filesystem::remove_all(sysfs_);
  }

  // The GID type file of one entry, as the kernel writes it.
  void SetGidType(const std::string& device, int port, int index,
                  const char* type) {
    const auto directory = sysfs_ / device / "ports" / std::to_string(port) /
                           "gid_attrs" / "types";
    std::filesystem::create_directories(directory);
    std::ofstream(directory / std::to_string(index)) << type << "\n";
  }

  std::unique_ptr<GlobalIdSelection> Select(
      int port = RdmaConfig::PORT_UNSPECIFIED,
      int gid_index = RdmaConfig::GID_INDEX_UNSPECIFIED,
      const std::string& device = "") {
    verbs_devices_.assign(devices_.size(), ibv_device{});
    list_.clear();
    for (size_t i = 0; i < devices_.size(); ++i) {
      std::snprintf(verbs_devices_[i].name, sizeof(verbs_devices_[i].name),
                    "%s", devices_[i].name.c_str());
      list_.push_back(&verbs_devices_[i]);
    }
    list_.push_back(nullptr);
    auto selection = std::make_unique<GlobalIdSelection>(
        list_.data(),
        RdmaConfig(true, device, port, gid_index, FlowLabelConfig()),
        sysfs_.string());
    selection->AutoSelectConfiguration();
    return selection;
  }

  static std::string Chosen(const GlobalIdSelection& selection) {
    if (!selection.success()) return "error: " + selection.error();
    const ChosenConfiguration chosen = selection.chosen_confiuration();
    return std::string(chosen.device->name) + " port " +
           std::to_string(chosen.port) + " index " +
           std::to_string(chosen.gid_index);
  }

  std::filesystem::path sysfs_;
  std::vector<ScriptedDevice> devices_;
  std::vector<ibv_device> verbs_devices_;
  std::vector<ibv_device*> list_;
};

TEST_F(GlobalIdSelectionTest, NothingUsable) {
  auto none = Select();
  EXPECT_EQ(Chosen(*none), "error: No ibverbs device found.");
  EXPECT_EQ(none->ToString().find(" * "), std::string::npos);

  devices_ = {
      {"mlx5_0", true, {Ib({Infiniband(1)}, false), Roce({Ipv4(1)}, false)}}};
  auto down = Select();
  EXPECT_EQ(Chosen(*down),
            "error: There is no active port on any ibverbs device.");
  const std::string report = down->ToString();
  EXPECT_NE(report.find("      not active, LID: 7, link layer: Infiniband"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("      not active, LID: 0, link layer: Ethernet"),
            std::string::npos);
  EXPECT_EQ(report.find("GID index"), std::string::npos);
}

// The default without configuration, by the preference order.
TEST_F(GlobalIdSelectionTest, DefaultPrefersInfinibandThenRoceV2RoutableIpv4) {
  devices_ = {{"roce0", true, {Roce({Ipv4(1)})}},
              {"ib0", true, {Ib({Null(), Infiniband(9)})}}};
  EXPECT_EQ(Chosen(*Select()), "ib0 port 1 index 1");

  devices_ = {
      {"roce0", true, {Roce({LinkLocal(1), LinkLocal(1), Ipv4(1), Ipv4(1)})}}};
  SetGidType("roce0", 1, 0, "IB/RoCE v1");
  SetGidType("roce0", 1, 1, "RoCE v2");
  SetGidType("roce0", 1, 2, "IB/RoCE v1");
  SetGidType("roce0", 1, 3, "RoCE v2");
  EXPECT_EQ(Chosen(*Select()), "roce0 port 1 index 3");

  devices_ = {{"roce1", true, {Roce({Ipv6(9), Ipv6(3)})}}};
  SetGidType("roce1", 1, 0, "RoCE v2");
  SetGidType("roce1", 1, 1, "RoCE v2");
  EXPECT_EQ(Chosen(*Select()), "roce1 port 1 index 1") << "the smaller GID";

  // Unreadable type files: every entry counts as version 1, so the
  // routable IPv4 entry wins over the link-local one.
  devices_ = {{"roce2", true, {Roce({LinkLocal(1), Ipv4(2)})}}};
  EXPECT_EQ(Chosen(*Select()), "roce2 port 1 index 1");
}

TEST_F(GlobalIdSelectionTest, ConfiguredSettingsNarrowOrAreRefused) {
  devices_ = {
      {"ib0",
       true,
       {Ib({Infiniband(1)}), Ib({Infiniband(2), Null(), Null(), Null()})}},
      {"broken", false, {}}};
  struct Case {
    const char* name;
    int port;
    int gid_index;
    const char* device;
    std::string expected;
  } cases[] = {
      {"nothing", -1, -1, "", "ib0 port 1 index 0"},
      {"port 2", 2, -1, "", "ib0 port 2 index 0"},
      {"null entry by index", 2, 3, "", "ib0 port 2 index 3"},
      {"unknown device", -1, -1, "mlx9",
       "error: Device mlx9 specified in config was not found."},
      {"port beyond the device", 3, -1, "",
       "error: Port 3 was specified in config, but device ib0 has only 2 "
       "ports."},
      {"index beyond the table", 2, 5, "",
       "error: GID index 5 was specified in config, but device ib0 port 2 has "
       "only 4 "
       "GIDs."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<GlobalIdSelection> selection;
    const std::string log =
        LoggedBy([&] { selection = Select(c.port, c.gid_index, c.device); });
    EXPECT_EQ(Chosen(*selection), c.expected);
    // The device that cannot be opened: one line, listed without ports.
    EXPECT_NE(log.find("Couldn't get context for broken"), std::string::npos)
        << log;
    const std::string report = selection->ToString();
    EXPECT_NE(report.find("Device broken\n\n"), std::string::npos);
    if (*c.device != '\0') {
      EXPECT_EQ(report.find("[Chosen]"), std::string::npos) << report;
    }
  }
}

TEST_F(GlobalIdSelectionTest, ReportMarksDefaultsAndHints) {
  devices_ = {
      {"ib0", true, {Ib({Infiniband(1)}), Ib({Infiniband(2), Infiniband(3)})}}};
  auto selection = Select(2, 1);
  ASSERT_EQ(Chosen(*selection), "ib0 port 2 index 1");
  const std::string report = selection->ToString();
  EXPECT_EQ(report.rfind("Selected device ib0 port 2 GID index 1 value ", 0),
            0u)
      << report;
  EXPECT_NE(report.find("[Chosen][From Config]GID index 1"), std::string::npos);
  EXPECT_NE(report.find("[Default]GID index 0"), std::string::npos);
  // Port 2's own best entry: marked, and no index hint is needed for it.
  const size_t port_default = report.find("[Default for port 2]GID index 0");
  ASSERT_NE(port_default, std::string::npos) << report;
  const std::string block = report.substr(
      port_default, report.find("\n\n", port_default) - port_default);
  EXPECT_NE(block.find("rdma.port=2"), std::string::npos) << block;
  EXPECT_EQ(block.find("rdma.gid_index="), std::string::npos) << block;
}

TEST_F(GlobalIdSelectionTest, SelectByGidFindsWhereAGidLives) {
  devices_ = {{"roce0", true, {Roce({Ipv4(5), Ipv4(5)}), Roce({Ipv4(6)})}},
              {"roce1", true, {Roce({Ipv4(6)})}},
              {"ib0", true, {Ib({Infiniband(4)})}},
              {"roce2", true, {Roce({Infiniband(4)})}}};
  auto selection = Select();
  struct Case {
    const char* name;
    GlobalId gid;
    int link_layer;
    std::string expected;
    const char* logged;  // nullptr: nothing
  } cases[] = {
      {"consecutive indexes of one port", Ipv4(5), GlobalIdSelection::ETHERNET,
       "roce0 port 1 index 1", nullptr},
      {"same version on two ports", Ipv4(6), GlobalIdSelection::ETHERNET,
       "roce0 port 2 index 0", "Identical GID"},
      {"InfiniBand GID also on a RoCE port", Infiniband(4),
       GlobalIdSelection::INFINIBAND, "ib0 port 1 index 0",
       "while looking for Infiniband"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log =
        LoggedBy([&] { selection->SelectByGid(c.gid, c.link_layer); });
    EXPECT_EQ(Chosen(*selection), c.expected);
    if (c.logged == nullptr) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
  }
  selection->SelectByGid(Ipv6(1), GlobalIdSelection::ETHERNET);
  EXPECT_FALSE(selection->success());
}

}  // namespace
}  // namespace varnelo
