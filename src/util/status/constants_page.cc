// Copyright the libvarnelo authors.

#include "util/status/constants_page.h"

#include "base/global_constant.h"
#include "base/string_utils.h"

namespace varnelo {

GlobalConstantStatusPage::GlobalConstantStatusPage()
    : StatusServerPage("/constants", "Constants") {}

bool GlobalConstantStatusPage::IsHidden() { return true; }

std::string GlobalConstantStatusPage::GenerateStatusPage(
    const std::string& sub_path) {
  std::string html = "<h2>Constants</h2><table class='mainTable'>\n";
  html +=
      "<tr class='mainTable' style='font-weight: bold'><td>Constant</td>"
      "<td>Default value</td><td>Current value</td></tr>\n";
  for (GlobalConstantInterface* constant : *GetGlobalConstants()) {
    // Values may be set from options and by the registry.
    html += "<tr class='mainTable' style='";
    html += constant->IsDefault() ? "" : "font-weight: bold;";
    html += "'><td>" + HtmlEscape(constant->name()) + "</td><td>" +
            HtmlEscape(constant->DefaultValueToString()) + "</td><td>" +
            HtmlEscape(constant->ValueToString()) + "</td></tr>\n";
  }
  html += "</table>";
  return html;
}

}  // namespace varnelo
