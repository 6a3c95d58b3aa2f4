#include "rpc/common/secret_replace_printer.h"

#include <algorithm>

#include "pbrpc/PBRPC.pb.h"

namespace varnelo::rpc {

namespace gpb = google::protobuf;

bool IsSecretField(const gpb::FieldDescriptor& field) {
  if (field.options().GetExtension(pbrpc::is_secret)) {
    return true;
  }
  const std::string& name = field.full_name();
  return std::find(kExtraSecretFieldNames.begin(), kExtraSecretFieldNames.end(),
                   name) != kExtraSecretFieldNames.end();
}

void SecretReplacePrinter::PrintString(
    const std::string& value,
    gpb::TextFormat::BaseTextGenerator* generator) const {
  if (current_field_is_secret_) {
    FastFieldValuePrinter::PrintString(std::string(kSecretPlaceholder),
                                       generator);
  } else {
    FastFieldValuePrinter::PrintString(value, generator);
  }
}

void SecretReplacePrinter::PrintBytes(
    const std::string& value,
    gpb::TextFormat::BaseTextGenerator* generator) const {
  if (current_field_is_secret_) {
    FastFieldValuePrinter::PrintBytes(std::string(kSecretPlaceholder),
                                      generator);
  } else {
    FastFieldValuePrinter::PrintBytes(value, generator);
  }
}

void SecretReplacePrinter::PrintFieldName(
    const gpb::Message& message, int field_index, int field_count,
    const gpb::Reflection* reflection, const gpb::FieldDescriptor* field,
    gpb::TextFormat::BaseTextGenerator* generator) const {
  current_field_is_secret_ = IsSecretField(*field);
  FastFieldValuePrinter::PrintFieldName(message, field_index, field_count,
                                        reflection, field, generator);
}

void SecretReplacePrinter::PrintFieldName(
    const gpb::Message& message, const gpb::Reflection* reflection,
    const gpb::FieldDescriptor* field,
    gpb::TextFormat::BaseTextGenerator* generator) const {
  current_field_is_secret_ = IsSecretField(*field);
  FastFieldValuePrinter::PrintFieldName(message, reflection, field, generator);
}

std::string SecretReplacedDebugString(const gpb::Message& message,
                                      bool single_line) {
  gpb::TextFormat::Printer printer;
  // The printer takes ownership.
  printer.SetDefaultFieldValuePrinter(new SecretReplacePrinter());
  printer.SetSingleLineMode(single_line);
  printer.SetExpandAny(true);
  std::string text;
  printer.PrintToString(message, &text);
  return text;
}

std::string ToTextRedacted(const gpb::Message& message) {
  return SecretReplacedDebugString(message, /*single_line=*/false);
}

std::string ToShortTextRedacted(const gpb::Message& message) {
  std::string text = SecretReplacedDebugString(message, /*single_line=*/true);
  if (!text.empty() && text.back() == ' ') {
    text.pop_back();
  }
  return text;
}

}  // namespace varnelo::rpc
