// Protobuf text rendering that never shows secrets.
//
// Every protobuf text that the library logs or shows goes through the
// functions below; the library never uses the runtime's own debug text,
// which prints every value in clear.

#ifndef VARNELO_RPC_COMMON_SECRET_REPLACE_PRINTER_H_
#define VARNELO_RPC_COMMON_SECRET_REPLACE_PRINTER_H_

#include <array>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

namespace varnelo::rpc {

// Printed, in quotes, in place of the value of a secret string or bytes field.
inline constexpr std::string_view kSecretPlaceholder =
    "-----SECRET_REMOVED-----";

// Fields that hold secrets although their schema does not mark them
// `is_secret`. The wire schemas are shared with the services and stay as
// they are, so the printer redacts these by full field name
// (package.Message.Nested.field). To redact another such field, add its
// full name here; a name that no compiled schema declares is harmless.
inline constexpr std::array<std::string_view, 3> kExtraSecretFieldNames = {
    // A pre-signed URL: whoever reads it can read the file.
    "varnelo.pbrpc.CurrentExternalUrl.url",
    "varnelo.pbrpc.db.SystemConfiguration.KeystoneConfig.admin_password",
    "varnelo.dir.db.SharedSecrets.SharedSecret.shared_secret",
};

// True when the field's values must not be shown: its schema sets the field
// option `is_secret`, or its full name is in kExtraSecretFieldNames.
bool IsSecretField(const google::protobuf::FieldDescriptor& field);

// A value printer for TextFormat::Printer that prints the string and bytes
// values of secret fields (IsSecretField) as the quoted kSecretPlaceholder,
// also when they are empty, and everything else as the base class does.
//
// It remembers whether the field whose name was printed last is secret, so
// one instance must serve one printing call at a time. Not thread-safe;
// SecretReplacedDebugString makes a fresh instance per call.
class SecretReplacePrinter
    : public google::protobuf::TextFormat::FastFieldValuePrinter {
 public:
  SecretReplacePrinter() = default;
  SecretReplacePrinter(const SecretReplacePrinter&) = delete;
  SecretReplacePrinter& operator=(const SecretReplacePrinter&) = delete;

  void PrintString(const std::string& value,
                   google::protobuf::TextFormat::BaseTextGenerator* generator)
      const override;
  void PrintBytes(const std::string& value,
                  google::protobuf::TextFormat::BaseTextGenerator* generator)
      const override;
  void PrintFieldName(const google::protobuf::Message& message, int field_index,
                      int field_count,
                      const google::protobuf::Reflection* reflection,
                      const google::protobuf::FieldDescriptor* field,
                      google::protobuf::TextFormat::BaseTextGenerator*
                          generator) const override;
  void PrintFieldName(const google::protobuf::Message& message,
                      const google::protobuf::Reflection* reflection,
                      const google::protobuf::FieldDescriptor* field,
                      google::protobuf::TextFormat::BaseTextGenerator*
                          generator) const override;

 private:
  // The printer's hooks are const; the secrecy of the field being printed
  // is per-call scratch state.
  mutable bool current_field_is_secret_ = false;
};

// The protobuf text format of `message` with secrets replaced. Multi-line,
// or single-line when `single_line` is true; a single-line text keeps the
// blank that the printer writes after the last field.
std::string SecretReplacedDebugString(const google::protobuf::Message& message,
                                      bool single_line);

// Multi-line redacted text, one field per line.
std::string ToTextRedacted(const google::protobuf::Message& message);

// Single-line redacted text for log lines, without a trailing blank.
std::string ToShortTextRedacted(const google::protobuf::Message& message);

}  // namespace varnelo::rpc

#endif  // VARNELO_RPC_COMMON_SECRET_REPLACE_PRINTER_H_
