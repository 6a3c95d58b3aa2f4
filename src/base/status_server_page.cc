// Copyright the libvarnelo authors.

#include "base/status_server_page.h"

#include "base/no_destructor.h"

namespace varnelo {
namespace {

const char kCss[] =
    "body { font-family: Helvetica, Arial, sans-serif; }\n"
    "h1 { font-family: Calibri, Arial, sans-serif; font-size: 36px; "
    "color: #194b7d; }\n"
    "table.mainTable { border: none; font-size: 14px; "
    "border-bottom: 1px solid #DDDDDD; border-collapse: collapse; }\n"
    "table.mainTable tr:nth-child(even) { background-color: #DDDDDD; }\n"
    "table.mainTable tr:nth-child(odd) { background-color: white; }\n"
    "table.mainTable td, table.mainTable th { text-align: left; "
    "padding: 5px; }\n"
    "table.mainTable tr { vertical-align: top; }\n"
    "table { border: none; font-size: 14px; }\n"
    "pre { font-family: \"Courir, monospace\"; }\n"
    "td.landing_menu_item { background-color: #194b7d; padding: 10px; }\n"
    "a.inverted:link, a.inverted:visited, a.inverted:hover, "
    "a.inverted:active { font-size: 16px; font-weight: bold; "
    "color: #ebebeb; background-color: #194b7d; text-decoration: none; }\n"
    ".rpc_title { font-weight: bold; font-size: small; }\n"
    ".rpc_content { padding-left: 2em; margin-bottom: 2em; "
    "font-size: smaller; }\n"
    ".rpc_content td { vertical-align: top; }\n"
    ".rpc_protobuf { transition: 0.5s; white-space: nowrap; "
    "display: inline-block; }\n";

constexpr char kLinkStart[] = "href=\"/";

}  // namespace

const char* ContentTypeOf(PageFormat format) {
  switch (format) {
    case kHtml:
      return "text/html";
    case kText:
      return "text/plain";
    case kJson:
      return "application/json";
    case kBinary:
      break;
  }
  return "application/octet-stream";
}

StatusServerPage::StatusServerPage(const std::string& uri,
                                   const std::string& title)
    : uri_(uri), title_(title) {}

StatusServerPage::~StatusServerPage() = default;

bool StatusServerPage::IsDispatcher(const std::string& sub_path) {
  return false;
}

std::string StatusServerPage::DispatchRequest(const std::string& sub_path,
                                              std::string* content_type) {
  if (content_type != nullptr) *content_type = "text/plain";
  return "DispatchRequest used but not implemented";
}

std::string StatusServerPage::GetHeader() {
  std::string title = GetTitle();
  std::string header = "<html><head><title>";
  header += title;
  header += " &middot; Varnelo</title><style>";
  header += GetCss();
  header += "</style></head><body><h1>Varnelo &middot; Client &middot; ";
  header += title;
  header += "</h1>\n";
  return header;
}

std::string StatusServerPage::GetFooter() { return "</body></html>"; }

std::string StatusServerPage::GetTitle() { return title_; }

std::string StatusServerPage::GetUri() { return uri_; }

std::string StatusServerPage::GetCss() { return DefaultCss(); }

PageFormat StatusServerPage::GetFormat(const std::string& sub_path) {
  return kHtml;
}

std::string StatusServerPage::GenerateStatusPage(const std::string& sub_path) {
  return std::string();
}

std::string StatusServerPage::GenerateText(const std::string& sub_path) {
  return std::string();
}

std::string StatusServerPage::GenerateJson(const std::string& sub_path) {
  return std::string();
}

std::string StatusServerPage::GenerateBinary(const std::string& sub_path) {
  return std::string();
}

bool StatusServerPage::IsHidden() { return false; }

bool StatusServerPage::IsListedInJson() { return true; }

const std::string& StatusServerPage::DefaultCss() {
  static const NoDestructor<std::string> css(kCss);
  return *css;
}

std::string PrefixAbsoluteLinks(const std::string& html,
                                const std::string& prefix) {
  constexpr size_t kKeep = sizeof(kLinkStart) - 2;  // up to the quote
  std::string out;
  out.reserve(html.size());
  size_t from = 0;
  for (size_t at = html.find(kLinkStart); at != std::string::npos;
       at = html.find(kLinkStart, from)) {
    out.append(html, from, at + kKeep - from);
    out += prefix;
    from = at + kKeep;
  }
  out.append(html, from, std::string::npos);
  return out;
}

}  // namespace varnelo
