// Copyright the libvarnelo authors.

#include "crash/jemalloc_status_page.h"

#include <algorithm>
#include <cstring>

namespace varnelo {
namespace {

JemallocStatusPage* current_jemalloc_page = nullptr;
AllocatorMessageHook allocator_message_hook = nullptr;

void AppendJemallocMessage(void* /*context*/, const char* text) {
  if (current_jemalloc_page == nullptr) return;
  current_jemalloc_page->AppendMessage(text);
}

// The bytes of [begin, end) up to the first zero byte.
std::string UpToZero(const char* begin, const char* end) {
  return std::string(begin, std::find(begin, end, '\0'));
}

}  // namespace

JemallocStatusPage::JemallocStatusPage()
    : StatusServerPage("/jemalloc", "Jemalloc Statistics"), write_pos_(0) {
  std::memset(messages_, 0, sizeof(messages_));
  current_jemalloc_page = this;
  allocator_message_hook = &AppendJemallocMessage;
}

JemallocStatusPage::~JemallocStatusPage() {
  if (current_jemalloc_page == this) current_jemalloc_page = nullptr;
}

PageFormat JemallocStatusPage::GetFormat(const std::string& /*sub_path*/) {
  return kText;
}

bool JemallocStatusPage::IsHidden() { return true; }

void JemallocStatusPage::AppendMessage(const char* text) {
  if (text == nullptr) return;
  size_t left = std::strlen(text);
  while (left > 0) {
    const size_t n = std::min<size_t>(kMessageRingBytes - write_pos_, left);
    std::memcpy(messages_ + write_pos_, text, n);
    text += n;
    left -= n;
    write_pos_ = (write_pos_ + n) % kMessageRingBytes;
  }
}

std::string JemallocStatusPage::GenerateText(const std::string& /*sub_path*/) {
  std::string statistics;
  PrintAllocatorStatistics(&AppendToString, &statistics, "a");
  // Until the ring first wraps, the part from write_pos_ on is still zero.
  const std::string newer = UpToZero(messages_, messages_ + write_pos_);
  const std::string older =
      UpToZero(messages_ + write_pos_, messages_ + kMessageRingBytes);
  return "Jemalloc diagnostic messages:\n=============================\n\n" +
         older + newer +
         "\n\n\nJemalloc Statistics:\n====================\n\n" + statistics;
}

AllocatorMessageHook GetAllocatorMessageHook() {
  return allocator_message_hook;
}

void AppendToString(void* context, const char* text) {
  static_cast<std::string*>(context)->append(text);
}

void PrintAllocatorStatistics(void (*write)(void* context, const char* text),
                              void* context, const char* /*options*/) {
  write(context, "jemalloc is not linked");
}

}  // namespace varnelo
