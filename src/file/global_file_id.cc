// Copyright the libvarnelo authors.

#include "file/global_file_id.h"

#include <charconv>
#include <system_error>

#include "base/exceptions.h"

namespace varnelo {

int64_t ExtractFileIdFromGlobalFileId(const std::string& global_file_id) {
  const size_t colon = global_file_id.find(':');
  VN_THROW_UNLESS(colon != std::string::npos,
                  "Invalid global file id: " << global_file_id);
  const char* begin = global_file_id.data() + colon + 1;
  const char* end = global_file_id.data() + global_file_id.size();
  int64_t file_id = 0;
  const std::from_chars_result parsed = std::from_chars(begin, end, file_id);
  VN_THROW_UNLESS(begin != end && parsed.ec == std::errc() && parsed.ptr == end,
                  "Invalid global file id: " << global_file_id);
  return file_id;
}

std::string ExtractVolumeUuidFromGlobalFileId(
    const std::string& global_file_id) {
  return global_file_id.substr(0, global_file_id.find(':'));
}

}  // namespace varnelo
