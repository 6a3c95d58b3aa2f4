// Copyright the libvarnelo authors.
//
// The local data from which the client UUID is derived: the first readable
// file of a candidate list (the machine id, the cpuset of process 1) goes
// into a description text and, hashed, into a 64-bit seed.
//
// Thread-safety: stateless; the description and the seed belong to the
// caller.

#ifndef VARNELO_UTIL_OFT_CLIENT_IDENTITY_SOURCES_H_
#define VARNELO_UTIL_OFT_CLIENT_IDENTITY_SOURCES_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace varnelo {

class StringMetric;

// "/client/service/uuid_generation_base": the description text that went
// into the client UUID; "/client/service/uuid_seed": the seed in decimal.
// Both are registered when the library is loaded and set by the code that
// generates the client UUID.
StringMetric* UuidGenerationBaseMetric();
StringMetric* UuidSeedMetric();

// MurmurHash64A of the bytes with the given seed.
uint64_t MurmurHash64A(const void* data, size_t length, uint64_t seed);

// Opens the candidates in order; the first that opens ends the search. Its
// whole content, trimmed of blanks, tabs and newlines at both ends, is
// appended to *description as "<path>: <content>; " and its hash is mixed
// into *seed. False (nothing changed) when no candidate opens or the
// content is empty after trimming. A read error on the opened file throws
// std::system_error.
bool AddFirstReadableFile(const std::vector<std::string>& candidates,
                          std::ostream* description, uint64_t* seed);

}  // namespace varnelo

#endif  // VARNELO_UTIL_OFT_CLIENT_IDENTITY_SOURCES_H_
