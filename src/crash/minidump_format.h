// Copyright the libvarnelo authors.
//
// The records of the minidump file format that the crash dumps use, laid
// out byte for byte as the format defines them (little-endian, packed; the
// sizes are checked below). Only the records that the writer emits are
// here.

#ifndef VARNELO_CRASH_MINIDUMP_FORMAT_H_
#define VARNELO_CRASH_MINIDUMP_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace varnelo::minidump {

constexpr uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr uint32_t kVersion = 0xa793;

// Stream types.
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kMiscInfoStream = 15;

// System information values.
constexpr uint16_t kCpuArchitectureAmd64 = 9;
// The platform id that readers of the format take for Linux.
constexpr uint32_t kPlatformLinux = 0x8201;

// Context flags of the x86-64 thread context.
constexpr uint32_t kContextAmd64 = 0x00100000;
constexpr uint32_t kContextControl = kContextAmd64 | 0x1;
constexpr uint32_t kContextInteger = kContextAmd64 | 0x2;
constexpr uint32_t kContextSegments = kContextAmd64 | 0x4;
constexpr uint32_t kContextFloatingPoint = kContextAmd64 | 0x8;

constexpr uint32_t kMiscInfoProcessId = 0x1;

#pragma pack(push, 4)

struct LocationDescriptor {
  uint32_t data_size;
  uint32_t rva;
};

struct MemoryDescriptor {
  uint64_t start_of_memory_range;
  LocationDescriptor memory;
};

struct Header {
  uint32_t signature;
  uint32_t version;
  uint32_t stream_count;
  uint32_t stream_directory_rva;
  uint32_t checksum;
  uint32_t time_date_stamp;
  uint64_t flags;
};

struct Directory {
  uint32_t stream_type;
  LocationDescriptor location;
};

struct SystemInfo {
  uint16_t processor_architecture;
  uint16_t processor_level;
  uint16_t processor_revision;
  uint8_t number_of_processors;
  uint8_t product_type;
  uint32_t major_version;
  uint32_t minor_version;
  uint32_t build_number;
  uint32_t platform_id;
  uint32_t csd_version_rva;  // a String: the kernel's uname text
  uint16_t suite_mask;
  uint16_t reserved2;
  // x86: vendor id (12 bytes), version information, feature information,
  // extended AMD features.
  uint32_t vendor_id[3];
  uint32_t version_information;
  uint32_t feature_information;
  uint32_t amd_extended_cpu_features;
};

struct Thread {
  uint32_t thread_id;
  uint32_t suspend_count;
  uint32_t priority_class;
  uint32_t priority;
  uint64_t teb;
  MemoryDescriptor stack;
  LocationDescriptor thread_context;
};

struct VersionInfo {
  uint32_t signature;
  uint32_t struct_version;
  uint32_t file_version_hi;
  uint32_t file_version_lo;
  uint32_t product_version_hi;
  uint32_t product_version_lo;
  uint32_t file_flags_mask;
  uint32_t file_flags;
  uint32_t file_os;
  uint32_t file_type;
  uint32_t file_subtype;
  uint32_t file_date_hi;
  uint32_t file_date_lo;
};

// The CodeView record of an ELF module: this signature, then the bytes of
// its build id note.
constexpr uint32_t kCvSignatureElf = 0x4270454c;  // "LEpB" in the file
// Longer build ids (the linker's are 20 bytes) are left out.
constexpr size_t kMaxBuildIdBytes = 64;

struct Module {
  uint64_t base_of_image;
  uint32_t size_of_image;
  uint32_t checksum;
  uint32_t time_date_stamp;
  uint32_t module_name_rva;  // a String
  VersionInfo version_info;
  LocationDescriptor cv_record;
  LocationDescriptor misc_record;
  uint64_t reserved0;
  uint64_t reserved1;
};

struct ExceptionRecord {
  uint32_t exception_code;   // the signal number
  uint32_t exception_flags;  // the signal's si_code
  uint64_t exception_record;
  uint64_t exception_address;
  uint32_t number_parameters;
  uint32_t unused_alignment;
  uint64_t exception_information[15];
};

struct ExceptionStream {
  uint32_t thread_id;
  uint32_t alignment;
  ExceptionRecord exception_record;
  LocationDescriptor thread_context;
};

struct MiscInfo {
  uint32_t size_of_info;
  uint32_t flags1;
  uint32_t process_id;
  uint32_t process_create_time;
  uint32_t process_user_time;
  uint32_t process_kernel_time;
};

struct Uint128 {
  uint64_t low;
  uint64_t high;
};

struct ContextAmd64 {
  uint64_t p1_home, p2_home, p3_home, p4_home, p5_home, p6_home;
  uint32_t context_flags;
  uint32_t mx_csr;
  uint16_t cs, ds, es, fs, gs, ss;
  uint32_t eflags;
  uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
  uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rip;
  uint8_t float_save[512];  // the fxsave image
  Uint128 vector_register[26];
  uint64_t vector_control;
  uint64_t debug_control;
  uint64_t last_branch_to_rip;
  uint64_t last_branch_from_rip;
  uint64_t last_exception_to_rip;
  uint64_t last_exception_from_rip;
};

#pragma pack(pop)

static_assert(sizeof(Header) == 32);
static_assert(sizeof(Directory) == 12);
static_assert(sizeof(SystemInfo) == 56);
static_assert(sizeof(Thread) == 48);
static_assert(sizeof(Module) == 108);
static_assert(sizeof(ExceptionStream) == 168);
static_assert(sizeof(MiscInfo) == 24);
static_assert(sizeof(MemoryDescriptor) == 16);
static_assert(sizeof(ContextAmd64) == 1232);

}  // namespace varnelo::minidump

#endif  // VARNELO_CRASH_MINIDUMP_FORMAT_H_
