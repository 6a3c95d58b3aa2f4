// Copyright the libvarnelo authors.
//
// What the crash handler (BreakPad) asks of the upload of the dumps of
// earlier crashes, which it owns. The upload (MinidumpUpload) is made from
// the handler's configured dump directory and the first value of the
// switch, and handed to the handler with BreakPad::SetMinidumpUpload; from
// then on BreakPad::SetUploadEnabled reaches it, and it is destroyed with
// the handler, before the signal handlers are given back.
//
// Thread-safety: SetUploadEnabled may be called from any thread at any
// time.

#ifndef VARNELO_CRASH_MINIDUMP_UPLOAD_INTERFACE_H_
#define VARNELO_CRASH_MINIDUMP_UPLOAD_INTERFACE_H_

namespace varnelo {

class MinidumpUploadInterface {
 public:
  virtual ~MinidumpUploadInterface() = default;
  // Switches uploading on or off; the next dump handled sees the value.
  virtual void SetUploadEnabled(bool enabled) = 0;
};

}  // namespace varnelo

#endif  // VARNELO_CRASH_MINIDUMP_UPLOAD_INTERFACE_H_
