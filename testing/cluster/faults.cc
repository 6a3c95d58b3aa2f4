// Copyright the libvarnelo authors.

#include "faults.h"

#include <charconv>
#include <functional>
#include <limits>
#include <map>

namespace varnelo::cluster {
namespace {

using Setter =
    std::function<bool(int64_t, Faults*, std::chrono::milliseconds*)>;

Setter Millis(std::chrono::milliseconds Faults::*field) {
  return [field](int64_t v, Faults* f, std::chrono::milliseconds*) {
    if (v < 0) {
      return false;
    }
    f->*field = std::chrono::milliseconds(v);
    return true;
  };
}

Setter Micros(std::chrono::microseconds Faults::*field) {
  return [field](int64_t v, Faults* f, std::chrono::milliseconds*) {
    if (v < 0) {
      return false;
    }
    f->*field = std::chrono::microseconds(v);
    return true;
  };
}

Setter Flag(bool Faults::*field) {
  return [field](int64_t v, Faults* f, std::chrono::milliseconds*) {
    if (v != 0 && v != 1) {
      return false;
    }
    f->*field = v == 1;
    return true;
  };
}

Setter Count(int32_t Faults::*field) {
  return [field](int64_t v, Faults* f, std::chrono::milliseconds*) {
    if (v < 0 || v > std::numeric_limits<int32_t>::max()) {
      return false;
    }
    f->*field = static_cast<int32_t>(v);
    return true;
  };
}

const std::map<std::string, Setter, std::less<>>& Setters() {
  static const auto* setters = new std::map<std::string, Setter, std::less<>>{
      {"delay_ms", Millis(&Faults::delay)},
      {"jitter_ms", Millis(&Faults::jitter)},
      {"silent", Flag(&Faults::silent)},
      {"corrupt_header_crc", Flag(&Faults::corrupt_header_crc)},
      {"corrupt_message_crc", Flag(&Faults::corrupt_message_crc)},
      {"unknown_call_id", Flag(&Faults::unknown_call_id)},
      {"dribble", Flag(&Faults::dribble)},
      {"dribble_gap_us", Micros(&Faults::dribble_gap)},
      {"coalesce", Count(&Faults::coalesce)},
      {"coalesce_wait_ms", Millis(&Faults::coalesce_wait)},
      {"reset_mid_frame", Flag(&Faults::reset_mid_frame)},
      {"interim", Count(&Faults::interim)},
      {"ping_silent", Flag(&Faults::ping_silent)},
      {"count",
       [](int64_t v, Faults* f, std::chrono::milliseconds*) {
         if (v < -1) {
           return false;
         }
         f->count = v;
         return true;
       }},
      {"keep_alive_ms",
       [](int64_t v, Faults*, std::chrono::milliseconds* keep_alive) {
         if (v < 0) {
           return false;
         }
         *keep_alive = std::chrono::milliseconds(v);
         return true;
       }},
  };
  return *setters;
}

}  // namespace

bool ParseFaultSetting(std::string_view setting, Faults* faults,
                       std::chrono::milliseconds* keep_alive,
                       std::string* error) {
  const size_t eq = setting.find('=');
  if (eq == std::string_view::npos) {
    *error = "expected key=value: " + std::string(setting);
    return false;
  }
  const std::string_view key = setting.substr(0, eq);
  const std::string_view text = setting.substr(eq + 1);
  const auto it = Setters().find(key);
  if (it == Setters().end()) {
    *error = "unknown fault: " + std::string(key);
    return false;
  }
  int64_t value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() ||
      !it->second(value, faults, keep_alive)) {
    *error = "bad value for " + std::string(key) + ": " + std::string(text);
    return false;
  }
  return true;
}

}  // namespace varnelo::cluster
