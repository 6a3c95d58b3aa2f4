// Copyright the libvarnelo authors.

#include "util/status/status_server.h"

#include <nlohmann/json.hpp>

#include "base/string_utils.h"
#include "base/log.h"

namespace varnelo {
namespace {

// Splits "/uri/rest" into "/uri" and "/rest"; the sub-path is empty when
// the path has no second "/".
void SplitPath(const std::string& path, std::string* uri,
               std::string* sub_path) {
  size_t slash = path.empty() ? std::string::npos : path.find('/', 1);
  if (slash == std::string::npos) {
    *uri = path;
    sub_path->clear();
  } else {
    *uri = path.substr(0, slash);
    *sub_path = path.substr(slash);
  }
}

}  // namespace

StatusServer::StatusServer() = default;
StatusServer::~StatusServer() = default;

void StatusServer::Register(StatusServerPage* page) {
  VN_CHECK(page != nullptr);
  std::string uri = page->GetUri();
  VN_CHECK(!uri.empty() && uri[0] == '/')
      << "URI needs to start with /: " << uri;
  MutexLock lock(&mu_);
  auto item = pages_.emplace(uri, page);
  VN_CHECK(item.second || item.first->second == page)
      << "StatusServerPage URI already registered:" << uri;
}

bool StatusServer::RegisterIfNotAlreadyRegistered(StatusServerPage* page) {
  VN_CHECK(page != nullptr);
  std::string uri = page->GetUri();
  VN_CHECK(!uri.empty() && uri[0] == '/')
      << "URI needs to start with /: " << uri;
  MutexLock lock(&mu_);
  return pages_.emplace(uri, page).second;
}

void StatusServer::Unregister(StatusServerPage* page) {
  VN_CHECK(page != nullptr);
  std::string uri = page->GetUri();
  size_t erased;
  {
    MutexLock lock(&mu_);
    erased = pages_.erase(uri);
  }
  if (erased == 0) {
    VN_LOG(kLogError) << "StatusServerPage URI is not registered: " << uri;
    return;
  }
  // Renders that found the page before it left the map may still run.
  WriterLock wait_for_renders(&render_mu_);
}

void StatusServer::RegisterPages(const std::vector<StatusServerPage*>& pages) {
  for (StatusServerPage* page : pages) {
    if (page != nullptr) Register(page);
  }
}

void StatusServer::UnregisterPages(
    const std::vector<StatusServerPage*>& pages) {
  for (StatusServerPage* page : pages) {
    if (page != nullptr) Unregister(page);
  }
}

std::string StatusServer::HandleRequest(const std::string& path,
                                        std::string* content_type) {
  std::string uri;
  std::string sub_path;
  SplitPath(path, &uri, &sub_path);
  ReaderLock rendering(&render_mu_);
  StatusServerPage* page = nullptr;
  {
    MutexLock lock(&mu_);
    if (pages_.empty()) return "No pages registered";
    auto it = pages_.find(uri);
    if (it == pages_.end()) return uri + " not found";
    page = it->second;
  }
  if (page->IsDispatcher(sub_path)) {
    return page->DispatchRequest(sub_path.empty() ? "/" : sub_path,
                                 content_type);
  }
  PageFormat format = page->GetFormat(sub_path);
  if (content_type != nullptr) *content_type = ContentTypeOf(format);
  switch (format) {
    case kHtml:
      return page->GetHeader() + page->GenerateStatusPage(sub_path) +
             page->GetFooter();
    case kText:
      return page->GenerateText(sub_path);
    case kJson:
      return page->GenerateJson(sub_path);
    case kBinary:
      return page->GenerateBinary(sub_path);
    default:
      return std::string();
  }
}

std::string StatusServer::HandleHttpRequest(const std::string& path,
                                            std::string* content_type) {
  std::string uri;
  std::string sub_path;
  SplitPath(path, &uri, &sub_path);
  {
    MutexLock lock(&mu_);
    if (pages_.find(uri) == pages_.end()) return std::string();
  }
  return HandleRequest(path, content_type);
}

std::vector<StatusServerPage*> StatusServer::SnapshotPages() {
  MutexLock lock(&mu_);
  std::vector<StatusServerPage*> pages;
  pages.reserve(pages_.size());
  for (const auto& entry : pages_) pages.push_back(entry.second);
  return pages;
}

std::string StatusServer::GetMenuHtml(bool show_hidden) {
  std::string html = "<table>";
  for (StatusServerPage* page : SnapshotPages()) {
    if (page->IsHidden() && !show_hidden) continue;
    html += "<tr><td class='landing_menu_item'><a class='inverted' href=\"";
    html += page->GetUri();
    html += "\">";
    html += ReplaceAll(page->GetTitle(), " ", "&nbsp;");
    html += "</a></td></tr>";
  }
  html += "</table>";
  return html;
}

nlohmann::json StatusServer::GetPageListJson(bool include_hidden,
                                             bool listed_only) {
  nlohmann::json list = nlohmann::json::array();
  for (StatusServerPage* page : SnapshotPages()) {
    if (page->IsHidden() && !include_hidden) continue;
    if (!page->IsListedInJson() && listed_only) continue;
    list.push_back({{"path", page->GetUri()}});
  }
  return list;
}

NestedStatusServer::NestedStatusServer(StatusServer* nested,
                                       const std::string& uri,
                                       const std::string& title)
    : StatusServerPage(uri, title), nested_(nested) {}

bool NestedStatusServer::IsDispatcher(const std::string& sub_path) {
  return true;
}

std::string NestedStatusServer::DispatchRequest(const std::string& sub_path,
                                                std::string* content_type) {
  std::string type;
  std::string body = nested_->HandleRequest(sub_path, &type);
  if (content_type != nullptr) *content_type = type;
  if (type != "text/html") return body;
  return PrefixAbsoluteLinks(body, GetUri());
}

bool NestedStatusServer::IsHidden() { return true; }

}  // namespace varnelo
