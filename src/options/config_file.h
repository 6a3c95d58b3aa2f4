// Copyright the libvarnelo authors.
//
// The configuration-file syntax of the client: one option per line,
//
//   # a comment (only when "#" is the line's first character)
//   registry = regA,regB
//   no-timesync
//   <ca>
//   -----BEGIN CERTIFICATE-----
//   ...
//   -----END CERTIFICATE-----
//   </ca>
//
// "key = value" gives "--key=value", a bare key gives "--key" (a switch),
// and the lines between "<name>" and "</name>" are joined exactly as read,
// without separators, into the one argument "--name=<lines>".
//
// Thread-safety: the functions keep no state.

#ifndef VARNELO_OPTIONS_CONFIG_FILE_H_
#define VARNELO_OPTIONS_CONFIG_FILE_H_

#include <string>
#include <vector>

namespace varnelo {

// The arguments of a configuration file's text. Throws std::invalid_argument
// or std::runtime_error with the reason: a line beginning with "=", text
// after a tag, a closing tag that does not match, a block without its
// closing tag. Reasons that would quote the content of a block holding a
// secret (a key, a PKCS#12 bundle or a passphrase) show it redacted.
std::vector<std::string> ConfigFileToArguments(const std::string& text);

// Whether the option of this name holds a secret that is never shown.
bool IsSecretOption(const std::string& name);

}  // namespace varnelo

#endif  // VARNELO_OPTIONS_CONFIG_FILE_H_
