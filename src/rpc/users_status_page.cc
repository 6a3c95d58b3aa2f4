// Copyright the libvarnelo authors.

#include "rpc/users_status_page.h"

#include <map>
#include <sstream>

#include "base/string_utils.h"
#include "rpc/access_key_repository.h"

namespace varnelo {
namespace {

constexpr char kNoneRegistered[] = "<p><i>None registered</i></p>";

template <typename Key>
void WriteKeyTable(const std::map<Key, AccessKey>& keys,
                   const char* first_column, std::ostringstream& out) {
  if (keys.empty()) {
    out << kNoneRegistered;
    return;
  }
  out << "<table class='mainTable'>\n"
      << "<tr class='mainTable' style='font-weight: bold'>"
      << "<td>" << first_column << "</td>"
      << "<td>access key id</td>"
      << "</tr>\n";
  for (const auto& [bound_to, key] : keys) {
    std::ostringstream name;
    name << bound_to;
    out << "<tr class='mainTable' style=''>"
        << "<td>" << HtmlEscape(name.str()) << "</td>"
        << "<td>" << HtmlEscape(key.key_id) << "</td>"
        << "</tr>\n";
  }
  out << "</table>\n";
}

}  // namespace

UsersStatusPage::UsersStatusPage()
    : UsersStatusPage(&AccessKeyRepository::Get()) {}

UsersStatusPage::UsersStatusPage(AccessKeyRepository* repository)
    : StatusServerPage("/users", "Users"), repository_(repository) {}

std::string UsersStatusPage::GenerateStatusPage(const std::string& sub_path) {
  std::ostringstream out;
  out << "<h2>Access keys</h2>";

  out << "<h3>Users bound to access key (<i>user</i> scope)</h3>"
      << "<p>The following local users are bound to an access key and "
      << "will act as the associated user. Users can check their effective "
      << "identity with <i>vninfo whoami</i>. "
      << "All other users are subject to IP-based or certificate-based "
      << "authentication, if configured."
      << "</p>";
  WriteKeyTable(repository_->GetUserAccessKeys(), "uid", out);

  out << "<h3>Access contexts bound to access key (<i>context</i> scope)</h3>"
      << "<p>The following mount handles exist and are bound to access keys. "
      << "They are effective when accessing the mount point as "
      << " &lt;handle&gt;@&lt;volume-uuid&gt;. "
      << "This should only be used if all users are trusted."
      << "</p>";
  WriteKeyTable(repository_->GetContextAccessKeys(), "handle", out);

  out << "<h3>Global access key (<i>client</i> scope)</h3>"
      << "<p>"
      << "All access from this machine on this client is bound to the "
      << "following access key (if no other user-specific key is set). "
      << "This should only be used if all users on this machine are trusted, "
         "if"
      << " other users are allowed to access this mount point "
      << "(<i>allow_other</i>)."
      << "</p>";
  const std::string client_key_id = repository_->GetClientAccessKeyId();
  if (client_key_id.empty()) {
    out << kNoneRegistered;
  } else {
    out << "<p>Access key id for all uids:" << HtmlEscape(client_key_id)
        << "</p>";
  }
  return out.str();
}

}  // namespace varnelo
