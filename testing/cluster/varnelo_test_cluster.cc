// Copyright the libvarnelo authors.
//
// varnelo_test_cluster: the test cluster's RPC peer as a program of its
// own, for tests that need the peer in another process (to kill it, to
// restart it, to let it vanish).
//
// Every service listens on an endpoint of its own with I/O threads of its
// own, as the services of a cluster run as processes of their own: the
// program's endpoint (the ports below) serves the registry, the echoes
// and pings; the metadata service and each data device ("storage_device:
// ID") have one each, its pings taken over UDP on its TCP port's number.
// The registry resolves every service to its own endpoint, and the port
// file lists them all. Given a certificate and key, every endpoint also
// serves TLS on a port of its own, and the registry answers a resolve that
// reached it over TLS with the services' TLS ports (encrypted), one that
// came in plain with their plain ones: a client speaks TLS end to end or
// not at all.
//
//   --address=127.0.0.1   --tcp-port=0   --udp-port=0   --no-udp
//   --tls-port=0 --certificate=PEM --key=PEM   (TLS listens with both,
//                                    on every service's endpoint too)
//   --io-threads=2                   of the program's endpoint
//   --metadata-io-threads=2          of the metadata service's endpoint
//   --data-io-threads=3              of each data device's endpoint
//   --service-port=NAME=PORT         the TCP port of the service NAME
//                                    ("metadata" or "storage_device:ID";
//                                    default: one the system picks);
//                                    NAME.tls for its TLS port
//   --echo=INTERFACE:PROC            answer with the request unchanged
//   --access-key=ID:HEX_SECRET       check signatures made with this key
//   --fault=KEY=VALUE                a misbehaviour, see faults.h
//   --registry                       serve the registry's resolver, time
//                                    source and metrics sink
//                                    (test_registry.h)
//   --target=NAME=HOST:PORT          a TCP endpoint of NAME in the
//                                    registry's table (repeatable)
//   --time-offset-ms=N               the registry's clock minus ours
//   --data-service=ID:DIR            serve osd::StorageService for storage
//                                    device ID from the directory DIR
//                                    (repeatable; devices given the same
//                                    DIR share their data like replicas,
//                                    see data_service.h) on an endpoint
//                                    of its own; with --registry each
//                                    device is also the target
//                                    "storage_device:ID" at that endpoint
//   --data-fault=KEY=VALUE,...       a data-service misbehaviour (keys of
//                                    ParseDataFault in data_service.h,
//                                    separated by commas; repeatable)
//   --data-unsynced-limit-mb=N       unsynced writes kept in memory before
//                                    they are written out (default 256)
//   --data-lease-timeout-ms=N        an EC_LEASE lock lasts N ms of
//                                    cluster-global time after it was set
//                                    or renewed (default 60000); the
//                                    global time is the registry's clock
//                                    with --registry, else our wall clock
//                                    plus --time-offset-ms
//   --data-lock-timeout-ms=N         a POSIX, implicit or share-mode lock
//                                    lasts N ms of cluster-global time
//                                    after it was set or renewed (default
//                                    60000)
//   --data-lock-wait-ms=N            a lock request with wait_for_lock
//                                    waits up to N ms for another owner's
//                                    lock before EAGAIN (default 2000)
//   --metadata-service=DIR           serve the metadata service
//                                    (metadata_service.h) with its
//                                    namespace in DIR; its capabilities
//                                    are then checked by the data service
//   --volume=NAME[:LAYOUT][@ID,...]  a volume of the metadata service, its
//                                    uuid "uuid-NAME", its stripes on the
//                                    data service's devices (those listed
//                                    after "@", else all); LAYOUT as
//                                    ParseVolumeLayout reads it, e.g.
//                                    "replicated=3" or "rs=4+2,object=65536"
//                                    or "mapping=USE_NUMERIC_ID_FOR_UNKNOWN"
//                                    (repeatable); with --registry it is
//                                    registered and the target
//                                    "volume:uuid-NAME" at the metadata
//                                    service's endpoint. The data services
//                                    copy nothing from one replica to
//                                    another, so the devices of each
//                                    replica set must share one directory:
//                                    a volume whose replicas would keep
//                                    separate stores is refused at start
//   --capability-key=HEX             the key capabilities are signed with
//                                    (a fixed test key by default)
//   --capability-ttl-ms=N            capabilities expire N ms of global
//                                    time after they are issued
//                                    (default 600000)
//   --port-file=PATH                 written once listening: lines
//                                    tcp=, tls=, udp= (the program's
//                                    ports), one NAME=HOST:PORT per
//                                    service (registry, metadata,
//                                    storage_device:ID) and, with TLS,
//                                    NAME.tls=HOST:PORT for each but the
//                                    registry, then start_ms=
//   --control-stdin                  take commands from standard input,
//                                    one per line, answering "ok" or
//                                    "error: ..." on standard output:
//                                      fault KEY=VALUE ...   (adds faults
//                                                    on every endpoint)
//                                      clear                 (no faults)
//                                      reset                 (resets all
//                                                             connections)
//                                      target NAME HOST:PORT (--target)
//                                      untarget NAME         (NO_ENTITY)
//                                      time-offset MS
//                                      time-delay MS
//                                      script INTERFACE:PROC error TYPE
//                                      script INTERFACE:PROC redirect TARGET
//                                      script INTERFACE:PROC delay MS
//                                      script INTERFACE:PROC silent
//                                        (one scripted answer each, see
//                                         RpcPeer::Script; TYPE a number;
//                                         on each endpoint that serves
//                                         the interface)
//                                      data-fault KEY=VALUE ...
//                                                (adds a data-service fault)
//                                      data-clear (no data-service faults)
//                                      data-crash (loses every unsynced
//                                        write and resets all connections,
//                                        as a restart of the data service)
//                                      data-sync  (writes out every unsynced
//                                                 write)
//                                      data-corrupt DEVICE FILE OBJECT OFFSET
//                                        (flips a stored bit of the storage
//                                         file FILE's object, under its
//                                         unchanged checksum)
//                                      data-down DEVICE [silent]
//                                        (the device stays down: answers
//                                         DEVICE_NOT_AVAILABLE, or nothing
//                                         with "silent"; data-clear keeps it)
//                                      data-up DEVICE
//                                        (ends data-down and data-swap of
//                                         the device)
//                                      data-lose DEVICE FILE
//                                        (the storage file FILE is lost on
//                                         the device's store: its data goes,
//                                         requests get ENTITY_NOT_FOUND until
//                                         resetFileForEcRebuild or deleteFile)
//                                      data-forget-locks DEVICE FILE
//                                        (the device's store forgets the
//                                         POSIX, implicit and share-mode
//                                         locks of FILE)
//                                      data-swap DEVICE FILE OTHER
//                                        (the device answers requests for
//                                         FILE with storage file OTHER's
//                                         data and state)
//                                      metadata-fault KEY=VALUE ...
//                                        (a metadata-service fault, keys of
//                                         ParseMetadataFault)
//                                      metadata-clear
//                                      metadata-restart (reopens the
//                                        namespace, resets connections)
//                                      metadata-snapshot VOLUME NAME
//                                        (takes the volume's snapshot NAME,
//                                         read through .snapshots/NAME, and
//                                         freezes its files' data here)
//                                      registry-fault KEY=VALUE ...
//                                        (a fault of the registry's service,
//                                         volume and user calls)
//                                      registry-clear
//                                      registry-streaming 0|1 (0: the
//                                        mapping stream is INVALID_PROC_ID)
//                                      registry-setup KEY=VALUE ...
//                                        (the setupService answer:
//                                         cluster_uuid, failure_domain,
//                                         minimal_revision (of the metadata
//                                         service; 0 removes it),
//                                         constant=NAME:VALUE, repeatable;
//                                         no_constants=1 drops the earlier)
//                                    and exit at the end of the input.
//
// SIGTERM and SIGINT stop the peers and end the program with status 0.
// Once it listens, a line on standard error says what it serves where;
// when it stops, another says why. --help prints the flags, one a line.

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "data_service.h"
#include "metadata_service.h"
#include "control_words.h"
#include "registry/DIRTYPES.pb.h"
#include "registry_services.h"
#include "rpc_peer.h"
#include "test_registry.h"

namespace varnelo::cluster {
namespace {

struct ProgramOptions {
  PeerOptions peer;
  std::vector<std::pair<uint32_t, uint32_t>> echo;
  std::vector<std::pair<std::string, std::string>> access_keys;
  Faults faults;
  std::chrono::milliseconds keep_alive{0};
  std::string port_file;
  bool control_stdin = false;
  bool registry = false;
  std::vector<std::pair<std::string, std::string>> targets;  // name, host:port
  int64_t time_offset_ms = 0;
  std::vector<std::pair<int64_t, std::string>> data_devices;  // id, dir
  std::vector<DataFault> data_faults;
  DataStoreOptions data_store;
  std::string metadata_directory;
  struct VolumeFlag {
    std::string name;
    VolumeLayout layout;
    std::vector<int64_t> devices;  // empty: every data device
  };
  std::vector<VolumeFlag> volumes;
  std::string capability_key = "varnelo test cluster capability key";
  int64_t capability_ttl_ms = 600000;
  int metadata_io_threads = 2;
  int data_io_threads = 3;
  std::map<std::string, uint16_t> service_ports;  // name -> TCP port
};

// The endpoints of the program: its own peer first, then one per service.
struct Endpoint {
  std::string name;  // as in the port file and the registry's targets
  std::unique_ptr<RpcPeer> peer;
};

constexpr std::string_view kMetadataEndpoint = "metadata";

std::string DeviceEndpointName(int64_t device) {
  return "storage_device:" + std::to_string(device);
}

// The services of one program and their endpoints; null when not served.
struct Services {
  TestRegistry* registry = nullptr;
  RegistryServices* registry_services = nullptr;
  DataService* data = nullptr;
  MetadataService* metadata = nullptr;
  // Every endpoint, the program's own first.
  std::vector<RpcPeer*> peers;
  RpcPeer* metadata_peer = nullptr;
  std::vector<RpcPeer*> data_peers;

  // The endpoints that serve the interface.
  std::vector<RpcPeer*> PeersFor(uint32_t interface_id) const {
    if (interface_id == kStorageInterfaceId && !data_peers.empty()) {
      return data_peers;
    }
    if ((interface_id == kPosixFileInterfaceId ||
         interface_id == kMrcInterfaceId ||
         interface_id == kMrcManagementInterfaceId) &&
        metadata_peer != nullptr) {
      return {metadata_peer};
    }
    return {peers.front()};
  }
};

constexpr char kUsage[] =
    "Usage: varnelo_test_cluster [FLAG]...\n"
    "A test cluster on loopback: registry, metadata service and data\n"
    "services, each only when asked for.\n"
    "\n"
    "  --registry                 serve the registry (clients start here)\n"
    "  --metadata-service=DIR     serve the metadata service, namespace in "
    "DIR\n"
    "  --volume=NAME[:LAYOUT][@ID,...]\n"
    "                             a volume, e.g. v:replicated=3 or c:rs=2+1,\n"
    "                             on the devices listed after @ (default "
    "all);\n"
    "                             the devices of a replica set share one DIR\n"
    "  --data-service=ID:DIR      serve storage device ID from DIR\n"
    "  --address=IP               listen address (127.0.0.1)\n"
    "  --tcp-port=N               TCP port of the registry (0: any free one)\n"
    "  --udp-port=N               UDP port (0: any free one)\n"
    "  --no-udp                   no UDP\n"
    "  --tls-port=N               TLS port, with --certificate and --key\n"
    "  --certificate=PEM          server certificate chain for TLS\n"
    "  --key=PEM                  private key for TLS\n"
    "  --io-threads=N             network threads of the registry's port (2)\n"
    "  --metadata-io-threads=N    network threads of the metadata service\n"
    "  --data-io-threads=N        network threads of each data device\n"
    "  --service-port=NAME=PORT   a service's TCP port (metadata, "
    "storage_device:ID;\n"
    "                             NAME.tls: its TLS port)\n"
    "  --echo=INTERFACE:PROC      answer that call with its request\n"
    "  --access-key=ID:HEX        check signatures made with this key\n"
    "  --fault=KEY=VALUE          a misbehaviour of the peer (faults.h)\n"
    "  --target=NAME=HOST:PORT    an endpoint in the registry's table\n"
    "  --time-offset-ms=N         the registry's clock minus ours\n"
    "  --data-fault=KEY=VALUE,... a data-service misbehaviour\n"
    "  --data-unsynced-limit-mb=N unsynced writes kept in memory (256)\n"
    "  --data-lease-timeout-ms=N  lifetime of an EC_LEASE lock (60000)\n"
    "  --data-lock-timeout-ms=N   lifetime of a byte-range lock (60000)\n"
    "  --data-lock-wait-ms=N      wait for another owner's lock (2000)\n"
    "  --capability-key=HEX       key that signs capabilities\n"
    "  --capability-ttl-ms=N      lifetime of a capability (600000)\n"
    "  --port-file=PATH           write the ports of every service there\n"
    "  --control-stdin            commands on standard input; ends with it\n"
    "  --help                     this text\n"
    "\n"
    "What make demo starts (stop it with Ctrl-C):\n"
    "  mkdir -p /tmp/vc/meta /tmp/vc/1 /tmp/vc/2 /tmp/vc/3 /tmp/vc/r\n"
    "  varnelo_test_cluster --registry --tcp-port=7861 \\\n"
    "    --metadata-service=/tmp/vc/meta --data-service=1:/tmp/vc/1 \\\n"
    "    --data-service=2:/tmp/vc/2 --data-service=3:/tmp/vc/3 \\\n"
    "    --data-service=4:/tmp/vc/r --data-service=5:/tmp/vc/r \\\n"
    "    --data-service=6:/tmp/vc/r \\\n"
    "    --volume=replicated:replicated=3@4,5,6 --volume=coded:rs=2+1@1,2,3\n";

// Raises the descriptor limit as far as allowed and gives each store's
// open files (an object's, or a state log: one descriptor each) its share
// of it (OpenFilesPerStore): the rest covers the connections, logs, the
// metadata service's database and the files a store opens for a moment;
// should they need more still, the stores' caches close idle files to make
// room (descriptor_cache.h).
size_t OpenObjectFilesPerStore(
    const std::vector<std::pair<int64_t, std::string>>& devices) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::set<std::string> stores;
  for (const auto& [id, directory] : devices) stores.insert(directory);
  return OpenFilesPerStore(stores.size());
}

// "a, b and c".
std::string JoinedAsList(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      text += i + 1 == items.size() ? " and " : ", ";
    }
    text += items[i];
  }
  return text;
}

std::string DeviceList(const std::vector<int64_t>& devices) {
  std::vector<std::string> ids;
  for (const int64_t id : devices) ids.push_back(std::to_string(id));
  return JoinedAsList(ids);
}

// The volume of `flag` on its devices, or why it cannot be served: a
// device it names is not served, or the devices of one of its replica
// sets keep separate stores. The data services copy nothing from one
// replica to another; only a store the replicas share keeps them the same,
// and a replica that never saw a write would otherwise be read after a
// failover to it. Without data services the volume names device 1.
std::string VolumeOnDevices(const ProgramOptions::VolumeFlag& flag,
                            const DataService* data, Volume* volume) {
  std::vector<int64_t> devices = flag.devices;
  if (data == nullptr) {
    if (devices.empty()) devices = {1};
  } else {
    const std::vector<int64_t> served = data->devices();
    if (devices.empty()) devices = served;
    for (const int64_t id : devices) {
      if (std::find(served.begin(), served.end(), id) == served.end()) {
        return "no --data-service serves device " + std::to_string(id);
      }
    }
  }
  *volume = MakeVolume(flag.name, flag.layout, devices);
  if (data == nullptr) return "";
  for (const pbrpc::Segment& segment :
       volume->storage.file_layout().segment()) {
    for (int stripe = 0; stripe < segment.stripe_size(); ++stripe) {
      const pbrpc::ReplicaSet& replicas = segment.stripe(stripe);
      std::vector<int64_t> ids(replicas.device_id().begin(),
                               replicas.device_id().end());
      for (const int64_t id : ids) {
        if (data->store(id) != data->store(ids.front())) {
          return "the replicas of stripe " + std::to_string(stripe) +
                 " are on devices " + DeviceList(ids) +
                 ", which keep separate stores, and the test data services "
                 "do not copy data between replicas; give those devices one "
                 "directory (--data-service=ID:DIR with the same DIR)";
        }
      }
    }
  }
  return "";
}

// "HOST:PORT" split at its last colon.
bool ParseHostPort(std::string_view text, std::string* host, uint16_t* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return false;
  }
  *host = std::string(text.substr(0, colon));
  return ParseNumber(text.substr(colon + 1), port);
}

bool ParseHex(std::string_view hex, std::string* bytes) {
  if (hex.size() % 2 != 0) {
    return false;
  }
  bytes->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    const auto [end, ec] =
        std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    if (ec != std::errc() || end != hex.data() + i + 2) {
      return false;
    }
    bytes->push_back(static_cast<char>(value));
  }
  return true;
}

bool ParseFlag(std::string_view arg, ProgramOptions* o, std::string* error) {
  const size_t eq = arg.find('=');
  const std::string_view name = arg.substr(0, eq);
  const std::string_view value =
      eq == std::string_view::npos ? std::string_view() : arg.substr(eq + 1);
  const size_t colon = value.find(':');
  if (name == "--address") {
    o->peer.address = std::string(value);
  } else if (name == "--tcp-port") {
    return ParseNumber(value, &o->peer.tcp_port);
  } else if (name == "--udp-port") {
    return ParseNumber(value, &o->peer.udp_port);
  } else if (name == "--no-udp") {
    o->peer.udp = false;
  } else if (name == "--tls-port") {
    return ParseNumber(value, &o->peer.tls_port);
  } else if (name == "--certificate") {
    o->peer.certificate_chain_file = std::string(value);
  } else if (name == "--key") {
    o->peer.private_key_file = std::string(value);
  } else if (name == "--io-threads") {
    return ParseNumber(value, &o->peer.io_threads) && o->peer.io_threads > 0;
  } else if (name == "--metadata-io-threads") {
    return ParseNumber(value, &o->metadata_io_threads) &&
           o->metadata_io_threads > 0;
  } else if (name == "--data-io-threads") {
    return ParseNumber(value, &o->data_io_threads) && o->data_io_threads > 0;
  } else if (name == "--service-port") {
    const size_t split = value.rfind('=');
    uint16_t port = 0;
    if (split == std::string_view::npos || split == 0 ||
        !ParseNumber(value.substr(split + 1), &port)) {
      return false;
    }
    o->service_ports[std::string(value.substr(0, split))] = port;
  } else if (name == "--echo" && colon != std::string_view::npos) {
    std::pair<uint32_t, uint32_t> ids;
    o->echo.push_back(ids);
    return ParseNumber(value.substr(0, colon), &o->echo.back().first) &&
           ParseNumber(value.substr(colon + 1), &o->echo.back().second);
  } else if (name == "--access-key" && colon != std::string_view::npos) {
    std::string secret;
    o->access_keys.emplace_back(std::string(value.substr(0, colon)), "");
    return ParseHex(value.substr(colon + 1), &o->access_keys.back().second);
  } else if (name == "--fault") {
    return ParseFaultSetting(value, &o->faults, &o->keep_alive, error);
  } else if (name == "--registry") {
    o->registry = true;
  } else if (name == "--target") {
    const size_t split = value.find('=');
    std::string host;
    uint16_t port = 0;
    if (split == std::string_view::npos ||
        !ParseHostPort(value.substr(split + 1), &host, &port)) {
      return false;
    }
    o->targets.emplace_back(std::string(value.substr(0, split)),
                            std::string(value.substr(split + 1)));
  } else if (name == "--time-offset-ms") {
    return ParseNumber(value, &o->time_offset_ms);
  } else if (name == "--data-service" && colon != std::string_view::npos &&
             colon + 1 < value.size()) {
    int64_t id = 0;
    if (!ParseNumber(value.substr(0, colon), &id)) {
      return false;
    }
    o->data_devices.emplace_back(id, std::string(value.substr(colon + 1)));
  } else if (name == "--data-fault") {
    o->data_faults.emplace_back();
    return ParseDataFault(value, &o->data_faults.back(), error);
  } else if (name == "--data-unsynced-limit-mb") {
    int64_t mb = 0;
    if (!ParseNumber(value, &mb) || mb < 0 || mb > (int64_t{1} << 30)) {
      return false;
    }
    o->data_store.max_unsynced_bytes = mb << 20;
  } else if (name == "--data-lease-timeout-ms") {
    return ParseNumber(value, &o->data_store.lease_timeout_ms) &&
           o->data_store.lease_timeout_ms > 0;
  } else if (name == "--data-lock-timeout-ms") {
    return ParseNumber(value, &o->data_store.lock_timeout_ms) &&
           o->data_store.lock_timeout_ms > 0;
  } else if (name == "--data-lock-wait-ms") {
    return ParseNumber(value, &o->data_store.lock_wait_ms) &&
           o->data_store.lock_wait_ms >= 0;
  } else if (name == "--metadata-service" && !value.empty()) {
    o->metadata_directory = std::string(value);
  } else if (name == "--volume" && !value.empty()) {
    ProgramOptions::VolumeFlag volume;
    std::string_view rest = value;
    const size_t at = rest.find('@');
    if (at != std::string_view::npos) {
      std::string_view ids = rest.substr(at + 1);
      rest = rest.substr(0, at);
      while (true) {
        const size_t comma = ids.find(',');
        int64_t id = 0;
        if (!ParseNumber(ids.substr(0, comma), &id)) {
          *error = "expected device ids after @, separated by commas";
          return false;
        }
        volume.devices.push_back(id);
        if (comma == std::string_view::npos) break;
        ids = ids.substr(comma + 1);
      }
    }
    const size_t layout_colon = rest.find(':');
    volume.name = std::string(rest.substr(0, layout_colon));
    if (volume.name.empty() ||
        !ParseVolumeLayout(layout_colon == std::string_view::npos
                               ? std::string_view()
                               : rest.substr(layout_colon + 1),
                           &volume.layout)) {
      return false;
    }
    o->volumes.push_back(std::move(volume));
  } else if (name == "--capability-key") {
    return ParseHex(value, &o->capability_key) && !o->capability_key.empty();
  } else if (name == "--capability-ttl-ms") {
    return ParseNumber(value, &o->capability_ttl_ms) &&
           o->capability_ttl_ms > 0;
  } else if (name == "--port-file") {
    o->port_file = std::string(value);
  } else if (name == "--control-stdin") {
    o->control_stdin = true;
  } else {
    return false;
  }
  return true;
}

// The suffix of a service's name that names its TLS endpoint, in the port
// file and in --service-port.
constexpr char kTlsSuffix[] = ".tls";

// The services' endpoints as the port file lists them: the registry at the
// program's endpoint, then each service's own (and its TLS one).
std::vector<std::pair<std::string, uint16_t>> ServiceEndpoints(
    const std::vector<Endpoint>& endpoints, bool registry) {
  std::vector<std::pair<std::string, uint16_t>> services;
  if (registry) {
    services.emplace_back("registry", endpoints.front().peer->tcp_port());
  }
  for (size_t i = 1; i < endpoints.size(); ++i) {
    services.emplace_back(endpoints[i].name, endpoints[i].peer->tcp_port());
    if (endpoints[i].peer->tls_port() != 0) {
      services.emplace_back(endpoints[i].name + kTlsSuffix,
                            endpoints[i].peer->tls_port());
    }
  }
  return services;
}

bool WritePortFile(const std::string& path, const std::string& address,
                   const std::vector<Endpoint>& endpoints, bool registry) {
  const RpcPeer& peer = *endpoints.front().peer;
  // Written aside and renamed, so a reader never sees half of it.
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary);
    out << "tcp=" << peer.tcp_port() << "\ntls=" << peer.tls_port()
        << "\nudp=" << peer.udp_port() << "\n";
    for (const auto& [name, port] : ServiceEndpoints(endpoints, registry)) {
      out << name << "=" << address << ":" << port << "\n";
    }
    out << "start_ms=" << peer.service_start_ms() << "\n";
    if (!out.flush()) {
      return false;
    }
  }
  return rename(temporary.c_str(), path.c_str()) == 0;
}

// The registry's and the scripts' commands; empty when `command` is none
// of them.
std::string RunRegistryCommand(const std::string& command,
                               std::istringstream* words,
                               const Services& services) {
  TestRegistry* const registry = services.registry;
  if (command == "script") {
    std::string ids;
    std::string kind;
    *words >> ids >> kind;
    const size_t colon = ids.find(':');
    uint32_t interface_id = 0;
    uint32_t proc_id = 0;
    if (colon == std::string::npos ||
        !ParseNumber(std::string_view(ids).substr(0, colon), &interface_id) ||
        !ParseNumber(std::string_view(ids).substr(colon + 1), &proc_id)) {
      return "error: expected INTERFACE:PROC";
    }
    std::string argument;
    *words >> argument;
    const auto script = [&](const Reply& reply) {
      for (RpcPeer* peer : services.PeersFor(interface_id)) {
        peer->Script(interface_id, proc_id, {reply});
      }
      return "ok";
    };
    if (kind == "silent") {
      return script(Reply::None());
    }
    if (kind == "redirect" && !argument.empty()) {
      return script(Reply::Redirect(argument));
    }
    int64_t number = 0;
    if (!ParseNumber(argument, &number)) {
      return "error: bad script " + kind + " " + argument;
    }
    if (kind == "delay") {
      return script(Reply::Pass().WithDelay(std::chrono::milliseconds(number)));
    }
    if (kind == "error" && pbrpc::ErrorType_IsValid(static_cast<int>(number))) {
      return script(Reply::Error(static_cast<pbrpc::ErrorType>(number),
                                 "scripted error"));
    }
    return "error: bad script " + kind + " " + argument;
  }
  if (registry == nullptr) {
    return "";
  }
  std::string argument;
  if (command == "target") {
    std::string name;
    std::string host;
    uint16_t port = 0;
    *words >> name >> argument;
    if (!ParseHostPort(argument, &host, &port)) {
      return "error: expected NAME HOST:PORT";
    }
    registry->AddEndpoint(name, host, port);
    return "ok";
  }
  if (command == "untarget") {
    *words >> argument;
    registry->RemoveTarget(argument);
    return "ok";
  }
  if (command == "time-offset" || command == "time-delay") {
    int64_t ms = 0;
    *words >> argument;
    if (!ParseNumber(argument, &ms)) {
      return "error: expected milliseconds";
    }
    if (command == "time-offset") {
      registry->SetTimeOffset(std::chrono::milliseconds(ms));
    } else {
      registry->SetTimeDelay(std::chrono::milliseconds(ms));
    }
    return "ok";
  }
  return "";
}

// The data service's commands; empty when `command` is none of them.
std::string RunDataCommand(const std::string& command,
                           std::istringstream* words, DataService* data) {
  if (command.rfind("data-", 0) != 0) {
    return "";
  }
  if (data == nullptr) {
    return "error: no data service";
  }
  if (command == "data-fault") {
    std::string rest;
    std::getline(*words, rest);
    DataFault fault;
    std::string error;
    if (!ParseDataFault(rest, &fault, &error)) {
      return "error: " + error;
    }
    data->AddFault(std::move(fault));
    return "ok";
  }
  if (command == "data-clear") {
    data->ClearFaults();
    return "ok";
  }
  if (command == "data-crash") {
    data->Crash();
    return "ok";
  }
  if (command == "data-sync") {
    for (const int64_t device : data->devices()) {
      data->store(device)->SyncAll();
    }
    return "ok";
  }
  if (command == "data-corrupt") {
    int64_t device = 0;
    std::string file;
    int64_t object = 0;
    int64_t offset = 0;
    *words >> device >> file >> object >> offset;
    DataStore* store = data->store(device);
    if (!*words || store == nullptr) {
      return "error: expected DEVICE FILE OBJECT OFFSET";
    }
    try {
      if (!store->CorruptStoredByte(file, object, offset)) {
        return "error: no such stored byte";
      }
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
    return "ok";
  }
  if (command == "data-down" || command == "data-up") {
    int64_t device = 0;
    std::string mode;
    *words >> device;
    if (!*words || data->store(device) == nullptr) {
      return "error: expected a DEVICE served here";
    }
    *words >> mode;
    if (command == "data-up") {
      data->SetDeviceUp(device);
    } else if (mode.empty() || mode == "silent") {
      data->SetDeviceDown(device, mode == "silent");
    } else {
      return "error: expected DEVICE [silent]";
    }
    return "ok";
  }
  if (command == "data-lose") {
    int64_t device = 0;
    std::string file;
    *words >> device >> file;
    if (!*words) {
      return "error: expected DEVICE FILE";
    }
    try {
      if (!data->LoseFile(device, file)) {
        return "error: no device " + std::to_string(device);
      }
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
    return "ok";
  }
  if (command == "data-forget-locks") {
    int64_t device = 0;
    std::string file;
    *words >> device >> file;
    if (!*words || data->store(device) == nullptr) {
      return "error: expected DEVICE FILE";
    }
    data->store(device)->ForgetLocks(file);
    return "ok";
  }
  if (command == "data-swap") {
    int64_t device = 0;
    std::string file;
    std::string other;
    *words >> device >> file >> other;
    if (!*words || data->store(device) == nullptr) {
      return "error: expected DEVICE FILE OTHER";
    }
    data->RedirectFile(device, file, other);
    return "ok";
  }
  return "error: unknown command " + command;
}

// Has the data services refuse every change of the storage files a
// snapshot freezes, as a writer that holds one of them open must learn
// that it would write into the snapshot: "ok", or which ones are not
// served here. The snapshot is taken either way; an error of a data
// service's store takes none.
std::string FreezeAtDataServices(const std::vector<FrozenStorageFile>& files,
                                 DataService* data) {
  std::set<int64_t> elsewhere;
  for (const FrozenStorageFile& file : files) {
    DataStore* store = data == nullptr ? nullptr : data->store(file.device);
    if (store == nullptr) {
      elsewhere.insert(file.device);
      continue;
    }
    osd::StorageServiceRequest request;
    request.set_storage_file_id(file.storage_file_id);
    *request.mutable_on_disk_format() = file.on_disk_format;
    request.mutable_freeze_file_request();
    store->FreezeFile(request);
  }
  if (!elsewhere.empty()) {
    return "error: the snapshot is taken, but its files on the devices " +
           DeviceList({elsewhere.begin(), elsewhere.end()}) +
           " are not frozen: no data service here serves them";
  }
  return "ok";
}

// The metadata service's and the registry's service, volume and user
// commands; empty when `command` is none of them.
std::string RunMetadataCommand(const std::string& command,
                               std::istringstream* words,
                               const Services& services) {
  const bool metadata = command.rfind("metadata-", 0) == 0;
  const bool registry = command.rfind("registry-", 0) == 0;
  if (!metadata && !registry) {
    return "";
  }
  if (metadata && services.metadata == nullptr) {
    return "error: no metadata service";
  }
  if (registry && services.registry_services == nullptr) {
    return "error: no registry";
  }
  if (command == "metadata-fault" || command == "registry-fault") {
    std::string rest;
    std::getline(*words, rest);
    MetadataFault fault;
    std::string error;
    if (!ParseMetadataFault(rest, &fault, &error)) {
      return "error: " + error;
    }
    if (metadata) {
      services.metadata->AddFault(std::move(fault));
    } else {
      services.registry_services->AddFault(std::move(fault));
    }
    return "ok";
  }
  if (command == "metadata-clear") {
    services.metadata->ClearFaults();
    return "ok";
  }
  if (command == "registry-clear") {
    services.registry_services->ClearFaults();
    return "ok";
  }
  if (command == "metadata-restart") {
    try {
      services.metadata->Restart();
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
    return "ok";
  }
  if (command == "metadata-snapshot") {
    std::string volume;
    std::string name;
    std::string extra;
    if (!(*words >> volume >> name) || *words >> extra) {
      return "error: expected metadata-snapshot VOLUME NAME";
    }
    try {
      std::string outcome;
      services.metadata->TakeSnapshot(
          volume, name, [&](const std::vector<FrozenStorageFile>& files) {
            outcome = FreezeAtDataServices(files, services.data);
          });
      return outcome;
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }
  if (command == "registry-setup") {
    dir::SetupServiceResponse answer =
        services.registry_services->setup_answer();
    std::string word;
    while (*words >> word) {
      const size_t eq = word.find('=');
      const std::string key = word.substr(0, eq);
      const std::string value =
          eq == std::string::npos ? "" : word.substr(eq + 1);
      int64_t revision = 0;
      if (key == "cluster_uuid") {
        answer.set_cluster_uuid(value);
      } else if (key == "failure_domain") {
        answer.set_failure_domain_path(value);
      } else if (key == "minimal_revision" && ParseNumber(value, &revision)) {
        answer.clear_minimal_revision();
        if (revision > 0) {
          auto* minimal = answer.add_minimal_revision();
          minimal->set_service_type(dir::METADATA_SERVICE);
          minimal->set_revision(revision);
        }
      } else if (key == "constant" && value.find(':') != std::string::npos) {
        auto* constant = answer.add_global_constant();
        constant->set_name(value.substr(0, value.find(':')));
        constant->set_value(value.substr(value.find(':') + 1));
      } else if (key == "no_constants" && value == "1") {
        answer.clear_global_constant();
      } else {
        return "error: bad registry-setup setting " + word;
      }
    }
    services.registry_services->SetSetupAnswer(std::move(answer));
    return "ok";
  }
  if (command == "registry-streaming") {
    std::string value;
    *words >> value;
    if (value != "0" && value != "1") {
      return "error: expected 0 or 1";
    }
    services.registry_services->SetStreamingSupported(value == "1");
    return "ok";
  }
  return "error: unknown command " + command;
}

std::string RunCommand(const std::string& line, const Services& services) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  std::string answer = RunRegistryCommand(command, &words, services);
  if (answer.empty()) {
    answer = RunDataCommand(command, &words, services.data);
  }
  if (answer.empty()) {
    answer = RunMetadataCommand(command, &words, services);
  }
  if (!answer.empty()) {
    return answer;
  }
  if (command == "clear") {
    for (RpcPeer* peer : services.peers) {
      peer->SetFaults(Faults());
      peer->SetKeepAliveInterval(std::chrono::milliseconds(0));
    }
    return "ok";
  }
  if (command == "reset") {
    for (RpcPeer* peer : services.peers) {
      peer->ResetConnections();
    }
    return "ok";
  }
  if (command != "fault") {
    return "error: unknown command " + command;
  }
  // Every endpoint has the same faults: those of the program's own.
  Faults faults = services.peers.front()->faults();
  std::chrono::milliseconds keep_alive(-1);
  std::string setting;
  std::string error;
  while (words >> setting) {
    if (!ParseFaultSetting(setting, &faults, &keep_alive, &error)) {
      return "error: " + error;
    }
  }
  for (RpcPeer* peer : services.peers) {
    peer->SetFaults(faults);
    if (keep_alive.count() >= 0) {
      peer->SetKeepAliveInterval(keep_alive);
    }
  }
  return "ok";
}

// The line that tells whoever started the program what it serves where.
std::string ServingLine(const ProgramOptions& options,
                        const std::vector<Endpoint>& endpoints,
                        const Services& services) {
  const auto at = [&](std::string_view name) {
    for (const Endpoint& endpoint : endpoints) {
      if (endpoint.name == name) {
        std::string where = " at " + options.peer.address + ":" +
                            std::to_string(endpoint.peer->tcp_port());
        if (!name.empty() && endpoint.peer->tls_port() != 0) {
          where += " (TLS at port " +
                   std::to_string(endpoint.peer->tls_port()) + ")";
        }
        return where;
      }
    }
    return std::string();
  };
  std::vector<std::string> served;
  if (services.registry != nullptr) {
    served.push_back("the registry" + at(""));
  }
  if (services.metadata != nullptr) {
    std::vector<std::string> volumes;
    for (const Volume& volume : services.metadata->volumes()) {
      volumes.push_back(volume.name);
    }
    served.push_back((volumes.empty()
                          ? "the metadata service without a volume"
                          : "the metadata service with volume" +
                                std::string(volumes.size() > 1 ? "s " : " ") +
                                JoinedAsList(volumes)) +
                     at(kMetadataEndpoint));
  }
  if (services.data != nullptr) {
    for (const int64_t device : services.data->devices()) {
      served.push_back("data service " + std::to_string(device) +
                       at(DeviceEndpointName(device)));
    }
  }
  if (served.empty()) {
    served.push_back("no service (see --help) at " + options.peer.address +
                     ":" + std::to_string(endpoints.front().peer->tcp_port()));
  }
  std::string line = "varnelo_test_cluster: serving " + JoinedAsList(served);
  if (endpoints.front().peer->tls_port() != 0) {
    line +=
        ", TLS at port " + std::to_string(endpoints.front().peer->tls_port());
  }
  if (services.registry == nullptr) {
    line += "; without --registry no client can start against it";
  }
  return line;
}

// Waits for a signal or, with control, for commands until the input ends;
// returns why it stopped.
std::string Serve(int signal_fd, bool control, const Services& services) {
  std::string input;
  while (true) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, control ? 2 : 1, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::string("waiting failed: ") + std::strerror(errno);
    }
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      if (read(signal_fd, &info, sizeof(info)) != sizeof(info)) {
        return "a stop signal";
      }
      const char* name = sigabbrev_np(static_cast<int>(info.ssi_signo));
      return name == nullptr ? "a stop signal" : "SIG" + std::string(name);
    }
    if (!control || fds[1].revents == 0) {
      continue;
    }
    char buffer[4096];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return "its control input (--control-stdin) closed";
    }
    input.append(buffer, static_cast<size_t>(n));
    size_t newline;
    while ((newline = input.find('\n')) != std::string::npos) {
      const std::string answer = RunCommand(input.substr(0, newline), services);
      input.erase(0, newline + 1);
      std::cout << answer << std::endl;
    }
  }
}

int Main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << kUsage;
    return 2;
  }
  ProgramOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help") {
      std::cout << kUsage;
      return 0;
    }
    std::string error;
    if (!ParseFlag(argv[i], &options, &error)) {
      std::cerr << "varnelo_test_cluster: bad flag " << argv[i]
                << (error.empty() ? "" : ": ") << error
                << " (--help lists the flags)\n";
      return 2;
    }
  }
  // Blocked before the I/O threads start, so that they inherit the mask
  // and the signals reach the signalfd only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);

  // The program's own endpoint, then one per service.
  std::vector<Endpoint> endpoints;
  endpoints.push_back({"", std::make_unique<RpcPeer>(options.peer)});
  const auto add_endpoint = [&](std::string name, int io_threads) {
    // The certificate and key stay: with them, the service serves TLS as
    // the program's endpoint does, on a port of its own.
    PeerOptions service = options.peer;
    service.udp_port = 0;
    service.udp_on_tcp_port = true;
    service.io_threads = io_threads;
    const auto port_of_name = [&](const std::string& key) -> uint16_t {
      const auto port = options.service_ports.find(key);
      return port == options.service_ports.end() ? 0 : port->second;
    };
    service.tcp_port = port_of_name(name);
    service.tls_port = port_of_name(name + kTlsSuffix);
    endpoints.push_back({std::move(name), std::make_unique<RpcPeer>(service)});
    return endpoints.back().peer.get();
  };
  RpcPeer& peer = *endpoints.front().peer;
  for (const auto& [interface_id, proc_id] : options.echo) {
    peer.RegisterEcho(interface_id, proc_id);
  }
  std::unique_ptr<TestRegistry> registry;
  if (options.registry) {
    registry = std::make_unique<TestRegistry>(&peer);
    for (const auto& [target, address] : options.targets) {
      std::string host;
      uint16_t port = 0;
      ParseHostPort(address, &host, &port);
      registry->AddEndpoint(target, host, port);
    }
    registry->SetTimeOffset(std::chrono::milliseconds(options.time_offset_ms));
  }
  Services services;
  std::unique_ptr<DataService> data;
  if (!options.data_devices.empty()) {
    // Lock timeouts follow the cluster's global time.
    if (registry) {
      options.data_store.global_time_ms = [r = registry.get()] {
        return r->GlobalTimeMs();
      };
    } else {
      options.data_store.global_time_ms = [offset = options.time_offset_ms] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() +
               offset;
      };
    }
    options.data_store.open_object_files =
        OpenObjectFilesPerStore(options.data_devices);
    // Its methods are served on the devices' endpoints only.
    RpcPeer* const first =
        add_endpoint(DeviceEndpointName(options.data_devices.front().first),
                     options.data_io_threads);
    data = std::make_unique<DataService>(first, options.data_store);
    services.data_peers.push_back(first);
    for (size_t i = 0; i < options.data_devices.size(); ++i) {
      const auto& [id, directory] = options.data_devices[i];
      data->AddDevice(id, directory);
      RpcPeer* const own = i == 0 ? first
                                  : add_endpoint(DeviceEndpointName(id),
                                                 options.data_io_threads);
      if (i > 0) {
        services.data_peers.push_back(own);
      }
      data->ServeOn(own, id);
    }
    for (const DataFault& fault : options.data_faults) {
      data->AddFault(fault);
    }
  }
  std::unique_ptr<RegistryServices> registry_services;
  if (registry) {
    registry_services = std::make_unique<RegistryServices>(&peer);
  }
  std::unique_ptr<MetadataService> metadata;
  if (!options.metadata_directory.empty()) {
    MetadataServiceOptions metadata_options;
    metadata_options.directory = options.metadata_directory;
    metadata_options.capability_key = options.capability_key;
    metadata_options.capability_ttl_ms = options.capability_ttl_ms;
    if (registry) {
      metadata_options.global_time_ms = [r = registry.get()] {
        return r->GlobalTimeMs();
      };
    } else {
      metadata_options.global_time_ms = options.data_store.global_time_ms;
    }
    services.metadata_peer = add_endpoint(std::string(kMetadataEndpoint),
                                          options.metadata_io_threads);
    try {
      metadata = std::make_unique<MetadataService>(services.metadata_peer,
                                                   metadata_options);
      for (const ProgramOptions::VolumeFlag& flag : options.volumes) {
        Volume volume;
        const std::string refusal = VolumeOnDevices(flag, data.get(), &volume);
        if (!refusal.empty()) {
          std::cerr << "varnelo_test_cluster: cannot serve volume " << flag.name
                    << ": " << refusal << "\n";
          return 2;
        }
        metadata->AddVolume(volume);
      }
    } catch (const std::exception& e) {
      std::cerr << "varnelo_test_cluster: " << e.what() << "\n";
      return 1;
    }
    if (data) {
      data->RequireCapabilities(options.capability_key);
    }
  }
  for (Endpoint& endpoint : endpoints) {
    for (const auto& [id, secret] : options.access_keys) {
      endpoint.peer->AddAccessKey(id, secret);
    }
    endpoint.peer->SetFaults(options.faults);
    endpoint.peer->SetKeepAliveInterval(options.keep_alive);
    services.peers.push_back(endpoint.peer.get());
  }
  // The services' own endpoints first: the registry learns their ports
  // before its endpoint (the program's, the first) answers anybody, so no
  // client that comes back after a restart hears "no such target" for a
  // service that is only about to be registered.
  const auto start = [](Endpoint& endpoint) {
    try {
      endpoint.peer->Start();
    } catch (const std::exception& e) {
      std::cerr << "varnelo_test_cluster: " << e.what() << "\n";
      return false;
    }
    return true;
  };
  for (size_t i = 1; i < endpoints.size(); ++i) {
    if (!start(endpoints[i])) return 1;
  }
  const auto peer_of = [&](std::string_view name) -> const RpcPeer* {
    for (const Endpoint& endpoint : endpoints) {
      if (endpoint.name == name) {
        return endpoint.peer.get();
      }
    }
    return nullptr;
  };
  // The target's plain endpoint and, when the service serves TLS, its TLS
  // one.
  const auto add_target = [&](const std::string& target,
                              std::string_view endpoint_name) {
    const RpcPeer* const service = peer_of(endpoint_name);
    registry->AddEndpoint(target, options.peer.address, service->tcp_port());
    if (service->tls_port() != 0) {
      registry->AddTlsEndpoint(target, options.peer.address,
                               service->tls_port());
    }
  };
  if (registry && data) {
    for (const int64_t device : data->devices()) {
      add_target(DeviceEndpointName(device), DeviceEndpointName(device));
    }
  }
  if (registry && metadata) {
    for (const Volume& volume : metadata->volumes()) {
      registry_services->SetVolume({volume.uuid, volume.name, "", ""});
      add_target("volume:" + volume.uuid, kMetadataEndpoint);
    }
  }
  if (!start(endpoints.front())) return 1;
  if (!options.port_file.empty() &&
      !WritePortFile(options.port_file, options.peer.address, endpoints,
                     registry != nullptr)) {
    std::cerr << "varnelo_test_cluster: cannot write " << options.port_file
              << "\n";
    return 1;
  }
  services.registry = registry.get();
  services.registry_services = registry_services.get();
  services.data = data.get();
  services.metadata = metadata.get();
  std::cerr << ServingLine(options, endpoints, services) << std::endl;
  const std::string reason = Serve(signal_fd, options.control_stdin, services);
  std::cerr << "varnelo_test_cluster: stopping: " << reason << std::endl;
  for (Endpoint& endpoint : endpoints) {
    endpoint.peer->Stop();
  }
  close(signal_fd);
  return 0;
}

}  // namespace
}  // namespace varnelo::cluster

int main(int argc, char** argv) { return varnelo::cluster::Main(argc, argv); }
