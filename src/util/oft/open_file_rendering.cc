// Copyright the libvarnelo authors.

#include "util/oft/open_file_rendering.h"

#include <memory>
#include <tuple>
#include <utility>

#include "base/log.h"
#include "base/string_utils.h"

namespace varnelo {
namespace {

std::string KeyText(const std::string& key) { return key; }
std::string KeyText(const std::pair<std::string, int>& key) {
  return "{" + key.first + ", " + std::to_string(key.second) + "}";
}
std::string KeyText(const std::tuple<std::string, int, int>& key) {
  return "{" + std::get<0>(key) + ", " + std::to_string(std::get<1>(key)) +
         ", " + std::to_string(std::get<2>(key)) + "}";
}

const char* const kLevelColumns[] = {
    "Total",         "Throughput",    "IOPS",   "File open/s",
    "File create/s", "File delete/s", "stat/s", "readdir/s"};

std::string BoldCell(const std::string& text) {
  return "<td style='font-weight: bold'>" + text + "</td>";
}

}  // namespace

template <typename K, typename V>
std::string OpenFileRendering::RenderLevel(const std::string& label,
                                           OpenFileMaps::LevelMap<K, V>* map) {
  std::string rows;
  int count = 0;
  map->Iterate([&](std::shared_ptr<V>* entry, const K& key) {
    const std::shared_ptr<V>& node = *entry;
    VN_CHECK(node != nullptr);
    ++count;
    std::string key_text = KeyText(key);
    std::string name = node->name();
    rows += "<tr class=\"mainTable\"><td>" + HtmlEscape(key_text);
    if (name != key_text) rows += " (" + HtmlEscape(name) + ")";
    rows += "</td>";
    rows += "<td>" +
            PrintByteSize(node->GetTotal(HierarchicalCounter::kBytes), 2) +
            "</td>";
    rows += "<td>" +
            PrintByteSize(node->GetRate(HierarchicalCounter::kBytes), 2) +
            "</td>";
    for (int k :
         {HierarchicalCounter::kIoOperations, HierarchicalCounter::kOpens,
          HierarchicalCounter::kCreates, HierarchicalCounter::kDeletes,
          HierarchicalCounter::kStats, HierarchicalCounter::kReaddirs}) {
      rows += "<td>" + std::to_string(node->GetRate(k)) + "</td>";
    }
    rows += "<td>" + std::to_string(node->GetOpenCount()) + "</td></tr>\n";
  });
  if (count == 0) return std::string();
  std::string table = "<table class=\"mainTable\"><tr>";
  table += BoldCell(label + " (" + std::to_string(count) + ")");
  for (const char* column : kLevelColumns) table += BoldCell(column);
  table += BoldCell("Open files") + "</tr>\n";
  return table + rows + "</table>";
}

std::string OpenFileRendering::RenderLevels() {
  return "<h2>Volumes</h2>\n" + RenderLevel("Volume", &maps_->volumes()) +
         "<p>\n" + "<h2>Users</h2>\n" + RenderLevel("User", &maps_->users()) +
         "<p>\n" + "<h2>Processes</h2>\n" +
         RenderLevel("Process", &maps_->processes()) + "<p>\n" +
         "<h2>Directories</h2>\n" +
         RenderLevel("Name/inode", &maps_->directories()) + "<p>\n";
}

std::string OpenFileRendering::RenderFiles(int64_t now_realtime_ms,
                                           int64_t now_steady_ms) {
  std::string table = "<table class=\"mainTable\"><tr>";
  for (const char* column :
       {"File ID", "Application Mode", "Effective IO settings", "IO",
        "Access Capability"}) {
    table += BoldCell(column);
  }
  table +=
      "<td style='font-weight: bold' title=\"fh=FileHandle s#=stream\">"
      "Workload Pattern</td></tr>\n";
  int rows = 0;
  maps_->files().Iterate(
      [&](OpenFileMaps::FilePointer* entry, const std::string&) {
        const OpenFileMaps::FilePointer& file = *entry;
        VN_CHECK(file != nullptr);
        MutexLock file_lock(file->mutex());
        if (file->GetOpenCount() == 0) return;
        ++rows;
        table += file->RenderRowUnmutexed(now_realtime_ms, now_steady_ms);
      });
  table += "</table>";
  return "<h2>Files</h2>\n<b>Open files</b>: " + std::to_string(rows) + table;
}

std::string OpenFileRendering::RenderJson() {
  std::string out = "{\"files\": [";
  bool first = true;
  maps_->files().Iterate(
      [&](OpenFileMaps::FilePointer* entry, const std::string&) {
        const OpenFileMaps::FilePointer& file = *entry;
        VN_CHECK(file != nullptr);
        MutexLock file_lock(file->mutex());
        if (file->GetOpenCount() == 0) return;
        if (!first) out += ",";
        first = false;
        out += file->ToJsonUnmutexed();
      });
  out += "]}";
  return out;
}

std::string OpenFileRendering::ExtraCss() {
  return "table.pattern_detector_table td {\n  padding-top: 0px;\n"
         "  padding-bottom: 0px;\n}";
}

}  // namespace varnelo
