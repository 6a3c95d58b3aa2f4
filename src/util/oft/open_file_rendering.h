// Copyright the libvarnelo authors.
//
// The HTML and JSON of the open-file table's page "/oft": a table per
// level of the usage hierarchy (volumes, users, processes, directories),
// the table of open files, and the JSON list of open files ("/oft/json").
// Names, paths and lock owners come from applications: every such text is
// escaped (HTML) or made valid UTF-8 (JSON).
//
// Thread-safety: the renderer holds no state of its own; it walks the maps
// with their stripe locks and takes each file record's mutex for its row.
// The caller holds the analysis lock while rendering levels, so that no
// analysis run is seen half done.

#ifndef VARNELO_UTIL_OFT_OPEN_FILE_RENDERING_H_
#define VARNELO_UTIL_OFT_OPEN_FILE_RENDERING_H_

#include <cstdint>
#include <string>

#include "util/oft/open_file_maps.h"

namespace varnelo {

class OpenFileRendering {
 public:
  explicit OpenFileRendering(OpenFileMaps* maps) : maps_(maps) {}

  // The four level tables, each under its heading.
  std::string RenderLevels();
  // "<h2>Files</h2>", the count of open files and their table.
  std::string RenderFiles(int64_t now_realtime_ms, int64_t now_steady_ms);
  // {"files": [...]}: the open files.
  std::string RenderJson();
  // What the page adds to the common style sheet.
  static std::string ExtraCss();

 private:
  template <typename K, typename V>
  std::string RenderLevel(const std::string& label,
                          OpenFileMaps::LevelMap<K, V>* map);

  OpenFileMaps* const maps_;
};

}  // namespace varnelo

#endif  // VARNELO_UTIL_OFT_OPEN_FILE_RENDERING_H_
