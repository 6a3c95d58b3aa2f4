// Copyright the libvarnelo authors.

#include "util/logging/journald_logger.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <utility>

#include "base/version.h"

namespace varnelo {
namespace {

class SystemJournalWriter : public JournalWriter {
 public:
  void Send(const std::vector<std::string>& fields) override {
    std::vector<iovec> vectors(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      vectors[i].iov_base = const_cast<char*>(fields[i].data());
      vectors[i].iov_len = fields[i].size();
    }
    sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size()));
  }
};

}  // namespace

std::unique_ptr<JournalWriter> NewSystemJournalWriter() {
  return std::make_unique<SystemJournalWriter>();
}

JournaldLogger::JournaldLogger(const std::string& service_type,
                               const std::string& service_uuid,
                               const std::string& mount_point,
                               std::unique_ptr<JournalWriter> writer)
    : uuid_field_("VARNELO_SERVICE_UUID=" + service_uuid),
      mountpoint_field_("VARNELO_MOUNTPOINT=" + mount_point),
      type_field_("VARNELO_SERVICE_TYPE=" + service_type),
      identifier_field_("SYSLOG_IDENTIFIER=varnelo-" + service_type),
      writer_(writer ? std::move(writer) : NewSystemJournalWriter()) {}

std::string JournaldLogger::CategoryOf(const char* file) {
  const std::string name = file == nullptr ? "" : file;
  const size_t last = name.rfind('/');
  if (last == std::string::npos) return "unknown";
  const std::string directory = name.substr(0, last);
  const size_t before = directory.rfind('/');
  if (before == std::string::npos) return "unknown";
  return directory.substr(before + 1);
}

void JournaldLogger::Log(int level, const char* file, const char*, int,
                         const std::string&, const std::string& message,
                         const std::string& extra) {
  if (level >= kLogDebug) return;
  std::vector<std::string> fields;
  fields.reserve(13);
  fields.push_back("VARNELO_CATEGORY=" + CategoryOf(file));
  fields.push_back("MESSAGE=" + message);
  fields.push_back("PRIORITY=" + std::to_string(level));
  fields.push_back(mountpoint_field_);
  fields.push_back(uuid_field_);
  fields.push_back(type_field_);
  fields.push_back(identifier_field_);
  fields.push_back("VARNELO_VERSION=" + GetFullVersionString());
  fields.push_back("VARNELO_SHORT_VERSION=" + GetShortVersionString());
  fields.push_back("SOFTWARE=varnelo");
  fields.push_back("TID=" + std::to_string(GetLoggingThreadId()));
  if (!extra.empty()) fields.push_back("DUMPED_OBJECTS_JSON=" + extra);
  writer_->Send(fields);
}

}  // namespace varnelo
