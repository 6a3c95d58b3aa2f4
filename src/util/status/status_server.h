// Copyright the libvarnelo authors.
//
// The registry of status pages by URI and the dispatcher that turns a
// request path into a page's output.
//
// The registry does not own the pages: whoever registers a page keeps it
// alive until it has unregistered it. Unregister returns only when no
// request is rendering a page of this server any more, so the page may be
// destroyed right after it, while the server goes on serving.
//
// Thread-safety: every method may be called from any thread; the map is
// guarded by mu_, which is never held while a page renders, so a page may
// call back into its server (the landing page asks for the menu). Renders
// hold render_mu_ shared; Unregister takes it exclusively to wait for them,
// so a page must not unregister pages of its own server while rendering.

#ifndef VARNELO_UTIL_STATUS_STATUS_SERVER_H_
#define VARNELO_UTIL_STATUS_STATUS_SERVER_H_

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "threads/reader_writer_mutex.h"
#include "base/status_server_page.h"

namespace varnelo {

class StatusServer {
 public:
  StatusServer();
  ~StatusServer();

  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Adds the page under its URI, which must begin with "/". Registering a
  // different page under a taken URI is a programming error.
  void Register(StatusServerPage* page);
  // Adds the page unless its URI is taken; true when it was added.
  bool RegisterIfNotAlreadyRegistered(StatusServerPage* page);
  // Removes the entry under the page's URI, whichever page it holds.
  void Unregister(StatusServerPage* page);
  // Register or Unregister every non-null page, in order.
  void RegisterPages(const std::vector<StatusServerPage*>& pages);
  void UnregisterPages(const std::vector<StatusServerPage*>& pages);

  // Answers a request path (query string already removed). Sets
  // *content_type from the page's format; leaves it unchanged for unknown
  // pages, which answer the URI followed by " not found". An empty body
  // means "nothing to show" (the HTTP layer answers 404). Exceptions of
  // the page pass through.
  std::string HandleRequest(const std::string& path, std::string* content_type);

  // The request handler for the HTTP server: like HandleRequest, but an
  // unknown page (or an empty registry) gives an empty body, which the
  // HTTP server answers with 404.
  std::string HandleHttpRequest(const std::string& path,
                                std::string* content_type);

  // The landing menu: a table with one link per page.
  std::string GetMenuHtml(bool show_hidden);
  // [{"path": uri}, ...] of the pages.
  nlohmann::json GetPageListJson(bool include_hidden, bool listed_only);

 private:
  std::vector<StatusServerPage*> SnapshotPages();

  Mutex mu_;
  std::map<std::string, StatusServerPage*> pages_ GUARDED_BY(mu_);
  // Held shared by every render; see the class comment.
  ReaderWriterMutex render_mu_ ACQUIRED_BEFORE(mu_);
};

// Serves a whole other status server below its own URI. Absolute links of
// the nested HTML pages are rewritten to stay below that URI: under
// "/client", href="/rpc" becomes href="/client/rpc".
//
// The nested server is not owned and must outlive the page.
class NestedStatusServer : public StatusServerPage {
 public:
  NestedStatusServer(StatusServer* nested, const std::string& uri,
                     const std::string& title);

  bool IsDispatcher(const std::string& sub_path) override;
  std::string DispatchRequest(const std::string& sub_path,
                              std::string* content_type) override;
  bool IsHidden() override;

 private:
  StatusServer* const nested_;
};

}  // namespace varnelo

#endif  // VARNELO_UTIL_STATUS_STATUS_SERVER_H_
