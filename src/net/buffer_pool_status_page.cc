// Copyright the libvarnelo authors.

#include "net/buffer_pool_status_page.h"

#include <sstream>

#include "base/no_destructor.h"

namespace varnelo {

namespace {

void AppendCell(std::ostringstream* html, const std::string& value) {
  *html << "<td>" << value << "</td>";
}

void AppendCell(std::ostringstream* html, int64_t value) {
  *html << "<td>" << value << "</td>";
}

}  // namespace

BufferPoolStatusPage* BufferPoolStatusPage::Get() {
  static NoDestructor<BufferPoolStatusPage> page;
  return page.get();
}

BufferPoolStatusPage::BufferPoolStatusPage()
    : StatusServerPage("/buffers", "Buffer Pools") {}

BufferPoolStatusPage::~BufferPoolStatusPage() = default;

std::string BufferPoolStatusPage::GenerateStatusPage(
    const std::string& sub_path) {
  return RenderBufferPoolTable(GetBufferPool()->GetStatistics());
}

std::string RenderBufferPoolTable(
    const std::vector<BufferPoolStatistics>& rows) {
  std::ostringstream html;
  html << "<table style=\"width: 30%;text-align: right; white-space:nowrap; "
          "font-family: monospace\">"
       << "<tr><td>buffer size</td><td>free in pool</td><td>numRequests</td>"
          "<td>creates</td><td>deletes</td><td>in use</td></tr>";
  // Every cell is a number or one of the pool's own size texts: nothing
  // from outside reaches the page.
  for (const BufferPoolStatistics& row : rows) {
    html << "<tr>";
    AppendCell(&html, row.size);
    if (row.free == -1) {
      AppendCell(&html, "unpooled");
    } else {
      AppendCell(&html, row.free);
    }
    AppendCell(&html, row.requests);
    AppendCell(&html, row.creates);
    AppendCell(&html, row.deletes);
    AppendCell(&html, row.in_use);
    html << "</tr>";
  }
  html << "</table>";
  return html.str();
}

}  // namespace varnelo
