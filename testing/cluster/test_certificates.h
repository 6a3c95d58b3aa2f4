// Copyright the libvarnelo authors.
//
// The TLS certificates of the test cluster, made at test time into a
// directory by make_test_certificates.sh with the openssl command.
//
// Thread-safety: plain values.

#ifndef VARNELO_TESTING_CLUSTER_TEST_CERTIFICATES_H_
#define VARNELO_TESTING_CLUSTER_TEST_CERTIFICATES_H_

#include <string>

namespace varnelo::cluster {

struct KeyPair {
  std::string certificate;  // PEM file
  std::string key;          // PEM file, unencrypted
};

struct TestCertificates {
  std::string ca;        // the CA clients trust
  KeyPair server;        // "localhost" and 127.0.0.1, signed by ca
  KeyPair wrong_host;    // signed by ca for another name only
  KeyPair expired;       // localhost and 127.0.0.1, expired
  std::string other_ca;  // a CA nobody trusts
  KeyPair untrusted;     // localhost and 127.0.0.1, signed by other_ca
};

// Runs the script into `dir`; throws std::runtime_error when it fails.
TestCertificates MakeTestCertificates(const std::string& dir);

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_TEST_CERTIFICATES_H_
