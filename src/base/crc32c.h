// Copyright the libvarnelo authors.
//
// CRC-32C (Castagnoli, as in iSCSI): initial value 0xFFFFFFFF and final
// complement. RPC checksum records and some on-disk block checksums use it,
// so the values must match the standard bit for bit.
//
// The routine that does the work is set once during static initialisation.
// It is ISA-L's crc32_iscsi, which dispatches on the processor by itself and
// beats the library's own SSE4.2 + PCLMULQDQ routine (Crc32cAccelerated)
// both with and without AVX-512; a processor without SSE4.2 or PCLMULQDQ
// is reported once at Info level.
//
// Thread-safety: every function may be called from any thread.

#ifndef VARNELO_BASE_CRC32C_H_
#define VARNELO_BASE_CRC32C_H_

#include <cstdint>

namespace varnelo {

// The contract of ISA-L's crc32_iscsi: runs the CRC-32C register over len
// bytes, with no inversion on either side.
using Crc32cRoutine = uint32_t (*)(const unsigned char* data, int len,
                                   uint32_t crc_register);

// Lengths often come from a peer's message or a file: a negative len
// throws VarneloException in Crc32c, Crc32cExtend and Crc32cWithZeroPadding.

// The standard CRC-32C of len bytes; 0 for len 0.
uint32_t Crc32c(const void* data, int32_t len);

// Continues a finished CRC-32C, so that
// Crc32cExtend(Crc32c(A), B) == Crc32c(A followed by B).
uint32_t Crc32cExtend(uint32_t previous, const void* data, int32_t len);

// The CRC-32C of the data followed by zero_bytes zero bytes (none when
// zero_bytes <= 0).
uint32_t Crc32cWithZeroPadding(const void* data, int32_t len,
                               int32_t zero_bytes);

// True when the processor has SSE4.2 and PCLMULQDQ.
bool HasCrc32cAcceleration();

// The library's own accelerated register update (routine contract above):
// full 4 KiB blocks go through the CRC instruction and carry-less folding,
// the rest through crc32_iscsi. Only call it when HasCrc32cAcceleration().
uint32_t Crc32cAccelerated(const unsigned char* data, int len,
                           uint32_t crc_register);

// ISA-L's routine behind the routine contract, bypassing the start-up choice.
uint32_t Crc32cIsal(const unsigned char* data, int len, uint32_t crc_register);

// Picks the routine for this processor; runs once at static
// initialisation and returns the routine it installed.
Crc32cRoutine SelectCrc32cImplementation();

// The routine in force.
Crc32cRoutine GetCrc32cImplementation();

}  // namespace varnelo

#endif  // VARNELO_BASE_CRC32C_H_
