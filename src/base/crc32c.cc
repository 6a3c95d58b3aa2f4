// Copyright the libvarnelo authors.

#include "base/crc32c.h"

#include <cpuid.h>
#include <immintrin.h>
#include <isa-l/crc.h>

#include <atomic>
#include <cstring>

#include "base/crc_zero_extend.h"
#include "base/exceptions.h"
#include "base/log.h"

namespace varnelo {
namespace {

constexpr int kBlockSize = 4096;
// crc32_iscsi is the always-valid starting point: a CRC taken by another
// static initialiser before ours runs gets the same value, just slower.
std::atomic<Crc32cRoutine> g_routine{&Crc32cIsal};

// The instruction lanes and the folding lanes below are independent, so the
// processor overlaps the CRC unit with the carry-less multiplier.
constexpr int kLaneWords = 91;    // lanes A and B: bytes 0..727, 728..1455
constexpr int kLaneCWords = 90;   // lane C: bytes 1456..2175
constexpr int kFoldStart = 2176;  // bytes 2176..4095 are folded
constexpr int kFoldRounds = 29;

// Powers of x modulo the CRC-32C polynomial, bit-reflected, for the
// distances the lanes are moved over.
constexpr uint64_t kFold64Low = 0x740EEF02;
constexpr uint64_t kFold64High = 0x9E4ADDF8;
constexpr uint64_t kFold16Low = 0xF20C0DFE;
constexpr uint64_t kFold16High = 0x493C7D27;
constexpr uint64_t kFold32Low = 0x3DA6D0CB;
constexpr uint64_t kFold32High = 0xBA4FC28E;
constexpr uint64_t kShiftA = 0x155AD968;
constexpr uint64_t kShiftB = 0x2E7D11A7;
constexpr uint64_t kShiftC = 0xF48642E9;

__attribute__((target("sse4.2,pclmul"))) inline uint64_t LoadWord(
    const unsigned char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof(word));
  return word;
}

__attribute__((target("sse4.2,pclmul"))) inline __m128i Fold(
    __m128i x, __m128i constants) {
  // constants holds the multiplier for the low half in its low 64 bits and
  // the one for the high half in its high 64 bits.
  return _mm_xor_si128(_mm_clmulepi64_si128(x, constants, 0x00),
                       _mm_clmulepi64_si128(x, constants, 0x11));
}

__attribute__((target("sse4.2,pclmul"))) inline uint64_t ClmulLow(uint64_t a,
                                                                  uint64_t b) {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_clmulepi64_si128(
      _mm_cvtsi64_si128(static_cast<long long>(a)),
      _mm_cvtsi64_si128(static_cast<long long>(b)), 0x00)));
}

// The bytewise CRC-32C register update over exactly 4096 bytes.
__attribute__((target("sse4.2,pclmul"))) uint32_t Crc32cBlock4096(
    uint32_t crc_register, const unsigned char* block) {
  const unsigned char* a_ptr = block;
  const unsigned char* b_ptr = block + kLaneWords * 8;
  const unsigned char* c_ptr = block + 2 * kLaneWords * 8;
  uint64_t a = crc_register;
  uint64_t b = 0;
  uint64_t c = 0;

  const unsigned char* fold_ptr = block + kFoldStart;
  __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fold_ptr));
  __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fold_ptr + 16));
  __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fold_ptr + 32));
  __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fold_ptr + 48));
  const __m128i fold64 = _mm_set_epi64x(kFold64High, kFold64Low);

  for (int round = 0; round < kFoldRounds; ++round) {
    for (int i = 0; i < 3; ++i) {
      a = _mm_crc32_u64(a, LoadWord(a_ptr));
      b = _mm_crc32_u64(b, LoadWord(b_ptr));
      c = _mm_crc32_u64(c, LoadWord(c_ptr));
      a_ptr += 8;
      b_ptr += 8;
      c_ptr += 8;
    }
    fold_ptr += 64;
    x0 = _mm_xor_si128(
        Fold(x0, fold64),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(fold_ptr)));
    x1 = _mm_xor_si128(
        Fold(x1, fold64),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(fold_ptr + 16)));
    x2 = _mm_xor_si128(
        Fold(x2, fold64),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(fold_ptr + 32)));
    x3 = _mm_xor_si128(
        Fold(x3, fold64),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(fold_ptr + 48)));
  }
  for (int i = kFoldRounds * 3; i < kLaneWords; ++i) {
    a = _mm_crc32_u64(a, LoadWord(a_ptr));
    b = _mm_crc32_u64(b, LoadWord(b_ptr));
    a_ptr += 8;
    b_ptr += 8;
  }
  for (int i = kFoldRounds * 3; i < kLaneCWords; ++i) {
    c = _mm_crc32_u64(c, LoadWord(c_ptr));
    c_ptr += 8;
  }

  const __m128i fold16 = _mm_set_epi64x(kFold16High, kFold16Low);
  const __m128i fold32 = _mm_set_epi64x(kFold32High, kFold32Low);
  x1 = _mm_xor_si128(x1, Fold(x0, fold16));
  x3 = _mm_xor_si128(x3, _mm_xor_si128(Fold(x1, fold32), Fold(x2, fold16)));

  const uint64_t low = static_cast<uint64_t>(_mm_cvtsi128_si64(x3));
  const uint64_t high = static_cast<uint64_t>(_mm_extract_epi64(x3, 1));
  const uint64_t merged =
      ClmulLow(a, kShiftA) ^ ClmulLow(b, kShiftB) ^ ClmulLow(c, kShiftC) ^ high;
  return static_cast<uint32_t>(_mm_crc32_u64(_mm_crc32_u64(0, low), merged));
}

}  // namespace

uint32_t Crc32cIsal(const unsigned char* data, int len, uint32_t crc_register) {
  if (len <= 0) {
    return crc_register;
  }
  // ISA-L only reads the buffer; its prototype lacks the const.
  return crc32_iscsi(const_cast<unsigned char*>(data), len, crc_register);
}

uint32_t Crc32cAccelerated(const unsigned char* data, int len,
                           uint32_t crc_register) {
  while (len >= kBlockSize) {
    crc_register = Crc32cBlock4096(crc_register, data);
    data += kBlockSize;
    len -= kBlockSize;
  }
  return Crc32cIsal(data, len, crc_register);
}

bool HasCrc32cAcceleration() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
    return false;
  }
  return (ecx & bit_SSE4_2) != 0 && (ecx & bit_PCLMUL) != 0;
}

Crc32cRoutine SelectCrc32cImplementation() {
  if (!HasCrc32cAcceleration()) {
    VN_LOG(kLogInfo)
        << "CPU does not support sse4.2 or pclmul for CRC32 acceleration";
  }
  // ISA-L's own dispatch picks a routine for these instructions (and a
  // 512-bit carry-less one where there is AVX-512) that is faster than
  // Crc32cAccelerated (crc_bench), so it does the bulk in every case.
  const Crc32cRoutine routine = &Crc32cIsal;
  g_routine.store(routine, std::memory_order_relaxed);
  return routine;
}

Crc32cRoutine GetCrc32cImplementation() {
  return g_routine.load(std::memory_order_relaxed);
}

namespace {
// Chosen while the library loads, so that the note about a processor
// without the instructions is logged once at start rather than inside the
// first checksum of some data path.
[[maybe_unused]] const Crc32cRoutine g_selected_at_load =
    SelectCrc32cImplementation();
}  // namespace

uint32_t Crc32c(const void* data, int32_t len) {
  return Crc32cExtend(0, data, len);
}

uint32_t Crc32cExtend(uint32_t previous, const void* data, int32_t len) {
  VN_THROW_UNLESS(len >= 0, "negative CRC length " << len);
  return ~GetCrc32cImplementation()(static_cast<const unsigned char*>(data),
                                    len, ~previous);
}

uint32_t Crc32cWithZeroPadding(const void* data, int32_t len,
                               int32_t zero_bytes) {
  return crc_internal::ExtendWithZeros(Crc32c(data, len), zero_bytes,
                                       Crc32cExtend);
}

}  // namespace varnelo
