// Copyright the libvarnelo authors.

#include "util/status/nfs_status_page.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "base/string_utils.h"

namespace varnelo {

NfsStatusPage::NfsStatusPage() : StatusServerPage("/nfs", "NFS") {}

bool NfsStatusPage::IsHidden() { return true; }

std::string NfsStatusPage::ReadFileTail(const std::string& path,
                                        int64_t max_bytes) {
  std::string quoted = "\"" + path + "\"";
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return "Could not open file " + quoted;
  in.seekg(0, std::ios::end);
  int64_t size = static_cast<int64_t>(in.tellg());
  std::string out = quoted;
  if (size < 0) {
    // Not seekable: read from the start, still bounded.
    in.clear();
    size = 0;
    out += ", 0";
  } else if (size > max_bytes) {
    in.seekg(size - max_bytes);
    out +=
        ", last " + std::to_string(max_bytes) + " of " + std::to_string(size);
  } else {
    in.seekg(0);
    out += ", " + std::to_string(size);
  }
  out += " bytes:\n";
  // The file may grow while it is read (a log being written): read no more
  // than the tail that was announced.
  std::vector<char> buffer(static_cast<size_t>(max_bytes > 0 ? max_bytes : 0));
  in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  if (in.bad()) {
    return out + "Failed to read from file " + quoted + ": " + strerror(errno);
  }
  std::string tail(buffer.data(), static_cast<size_t>(in.gcount()));
  size_t start = 0;
  while (start < tail.size()) {
    size_t end = tail.find('\n', start);
    out += "\n";
    if (end == std::string::npos) {
      out += tail.substr(start);
      break;
    }
    out += tail.substr(start, end - start);
    start = end + 1;
  }
  out += "\n";
  return out;
}

std::string NfsStatusPage::GenerateStatusPage(const std::string& sub_path) {
  std::string html = "<h2>NFS Gateway - Ganesha Config and Log</h2>";
  html +=
      "<p><b>Note: </b>This status page only reads files from default paths. "
      "The files shown may not be the ones used by this actual instance  of "
      "the NFS gateway.</p>";
  // File contents are outside text.
  html += "<h3>Configuration file:</h3>\n<pre>" +
          HtmlEscape(ReadFileTail(kConfigPath, kTailBytes)) + "</pre>\n\n";
  html += "<h3>Log file:</h3>\n<pre>" +
          HtmlEscape(ReadFileTail(kLogPath, kTailBytes)) + "</pre>";
  return html;
}

}  // namespace varnelo
