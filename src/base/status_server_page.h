// Copyright the libvarnelo authors.
//
// The base of every diagnostic page of the embedded status web server.
//
// A page has a URI (beginning with "/") and a title, both fixed at
// construction, and answers a request for its URI followed by a sub-path
// (possibly empty) in one of four formats. The status server asks the page:
//
//   1. IsDispatcher(sub_path): when true, DispatchRequest answers the whole
//      request and sets the content type itself.
//   2. Otherwise GetFormat(sub_path) picks the format: kHtml renders
//      GetHeader() + GenerateStatusPage() + GetFooter(), kText GenerateText(),
//      kJson GenerateJson(), kBinary GenerateBinary().
//
// Pages render text that comes from outside (file names, user names, log
// lines); every such text must pass through HtmlEscape before it lands in
// HTML, since the pages are served without login.
//
// Thread-safety: the base operations read only constant data. Derived pages
// may be rendered on the HTTP server's thread while other threads update
// what they show, so they lock their own data.

#ifndef VARNELO_BASE_STATUS_SERVER_PAGE_H_
#define VARNELO_BASE_STATUS_SERVER_PAGE_H_

#include <string>

namespace varnelo {

// What StatusServerPage::GetFormat picks for a request.
enum PageFormat : int {
  kHtml = 0,
  kText = 1,
  kJson = 2,
  kBinary = 3,
};

// "text/html", "text/plain", "application/json" or
// "application/octet-stream".
const char* ContentTypeOf(PageFormat format);

class StatusServerPage {
 public:
  StatusServerPage(const std::string& uri, const std::string& title);
  virtual ~StatusServerPage();

  StatusServerPage(const StatusServerPage&) = delete;
  StatusServerPage& operator=(const StatusServerPage&) = delete;

  // True when DispatchRequest answers the request for this sub-path.
  virtual bool IsDispatcher(const std::string& sub_path);
  // Answers a whole request and sets *content_type.
  virtual std::string DispatchRequest(const std::string& sub_path,
                                      std::string* content_type);

  virtual std::string GetHeader();
  virtual std::string GetFooter();
  virtual std::string GetTitle();
  virtual std::string GetUri();
  virtual std::string GetCss();

  // Pages that offer JSON answer kJson for "/json".
  virtual PageFormat GetFormat(const std::string& sub_path);
  virtual std::string GenerateStatusPage(const std::string& sub_path);
  virtual std::string GenerateText(const std::string& sub_path);
  virtual std::string GenerateJson(const std::string& sub_path);
  virtual std::string GenerateBinary(const std::string& sub_path);

  // Hidden pages are left out of the public menu and page list.
  virtual bool IsHidden();
  // False keeps the page out of the landing page's JSON page list.
  virtual bool IsListedInJson();

  // The style sheet shared by all pages.
  static const std::string& DefaultCss();

 private:
  const std::string uri_;
  const std::string title_;
};

// Inserts prefix before the "/" of every href="/ in html.
std::string PrefixAbsoluteLinks(const std::string& html,
                                const std::string& prefix);

}  // namespace varnelo

#endif  // VARNELO_BASE_STATUS_SERVER_PAGE_H_
