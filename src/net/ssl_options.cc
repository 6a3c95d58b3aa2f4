// Copyright the libvarnelo authors.

#include "net/ssl_options.h"

#include <utility>

#include <boost/regex.hpp>

namespace varnelo::rpc {

namespace {

constexpr size_t kPemLineLength = 64;

}  // namespace

SSLOptions::SSLOptions()
    : SSLOptions(false, "", "", "", "", "", "", "", "", "", "", false) {}

SSLOptions::SSLOptions(bool enabled, std::string ca_file,
                       std::string cert_file, std::string key_file,
                       std::string key_passphrase, std::string pkcs12_file,
                       std::string pkcs12_passphrase,
                       const std::string& ca_pem, const std::string& cert_pem,
                       const std::string& key_pem, std::string pkcs12_base64,
                       bool negotiate_mode)
    : enabled_(enabled),
      ca_file_(std::move(ca_file)),
      cert_file_(std::move(cert_file)),
      key_file_(std::move(key_file)),
      key_passphrase_(std::move(key_passphrase)),
      pkcs12_file_(std::move(pkcs12_file)),
      pkcs12_passphrase_(std::move(pkcs12_passphrase)),
      cert_pem_(NormalizePem(cert_pem)),
      key_pem_(NormalizePem(key_pem)),
      pkcs12_base64_(std::move(pkcs12_base64)),
      negotiate_mode_(negotiate_mode) {
  if (!ca_pem.empty()) ca_pems_.push_back(NormalizePem(ca_pem));
}

SSLOptions::~SSLOptions() = default;

bool SSLOptions::enabled() const {
  MutexLock lock(&mu_);
  return enabled_;
}

bool SSLOptions::negotiate_mode() const {
  MutexLock lock(&mu_);
  return negotiate_mode_;
}

void SSLOptions::SetPemSources(std::vector<std::string> ca_pems,
                               std::string cert_pem, std::string key_pem,
                               std::string pkcs12_base64) {
  MutexLock lock(&mu_);
  ca_pems_ = std::move(ca_pems);
  cert_pem_ = std::move(cert_pem);
  key_pem_ = std::move(key_pem);
  pkcs12_base64_ = std::move(pkcs12_base64);
}

std::ostream& operator<<(std::ostream& os, const SSLOptions& options) {
  return os << "SSLOptions{enabled=" << (options.enabled() ? 1 : 0)
            << ", negotiate_mode=" << (options.negotiate_mode() ? 1 : 0)
            << "}";
}

std::string NormalizePem(const std::string& text) {
  // Boost's matcher is not recursive, so a long one-line bundle cannot
  // exhaust the stack as std::regex would.
  static const boost::regex kOneLinePem(
      "(-----BEGIN [A-Za-z0-9 ]*-----)([^\n]*)(-----END [A-Za-z0-9 ]*-----)");
  boost::smatch match;
  if (!boost::regex_match(text, match, kOneLinePem)) return text;
  const std::string body = match[2].str();
  std::string pem = match[1].str() + "\n";
  for (size_t at = 0; at < body.size(); at += kPemLineLength) {
    pem += body.substr(at, kPemLineLength);
    pem += '\n';
  }
  pem += match[3].str();
  return pem;
}

}  // namespace varnelo::rpc
