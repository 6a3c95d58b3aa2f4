// Copyright the libvarnelo authors.
//
// The page "/jemalloc" ("Jemalloc Statistics"): the diagnostic messages the
// memory allocator reported, kept in a ring of the last 128 KiB, followed by
// the allocator's statistics report.
//
// The library is not linked with jemalloc, so the report is the fixed text
// "jemalloc is not linked" and no allocator calls the message hook; the
// ring and the hook are kept so that the page keeps its layout whichever
// allocator the process runs with.
//
// The page made last receives the hook's messages; destroying it leaves no
// receiver, after which the hook drops every message.
//
// Thread-safety: none. Appends and rendering are not synchronised; that is
// sound only while nothing calls the hook, as in this library. Binding a
// real allocator's hook needs a guard first.

#ifndef VARNELO_CRASH_JEMALLOC_STATUS_PAGE_H_
#define VARNELO_CRASH_JEMALLOC_STATUS_PAGE_H_

#include <cstdint>
#include <string>

#include "base/status_server_page.h"

namespace varnelo {

class JemallocStatusPage : public StatusServerPage {
 public:
  static constexpr uint64_t kMessageRingBytes = 128 * 1024;

  // Becomes the receiver of the allocator's messages and installs the hook.
  JemallocStatusPage();
  ~JemallocStatusPage() override;

  // Plain text for every sub-path.
  PageFormat GetFormat(const std::string& sub_path) override;
  std::string GenerateText(const std::string& sub_path) override;
  // Listed only in the full menu of the internal pages.
  bool IsHidden() override;

  // Appends `text` (up to its first NUL) to the ring; an over-long text
  // keeps only its last kMessageRingBytes bytes.
  void AppendMessage(const char* text);

  uint64_t write_pos() const { return write_pos_; }

 private:
  char messages_[kMessageRingBytes];
  uint64_t write_pos_;
};

// The allocator's message hook: (context, NUL-terminated text). Null until a
// page is made; then it appends to the current page and ignores the context.
using AllocatorMessageHook = void (*)(void* context, const char* text);
AllocatorMessageHook GetAllocatorMessageHook();

// The write callback that the statistics printer is given: appends `text` to
// the std::string that `context` points to.
void AppendToString(void* context, const char* text);

// The allocator's statistics printer: reports by calling `write` one or more
// times. Without jemalloc it calls it once with "jemalloc is not linked".
void PrintAllocatorStatistics(void (*write)(void* context, const char* text),
                              void* context, const char* options);

}  // namespace varnelo

#endif  // VARNELO_CRASH_JEMALLOC_STATUS_PAGE_H_
