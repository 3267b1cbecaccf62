// A certificate authority made while the tests run, for TLS tests against the fakes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelo::test {

/// A fresh CA (P-256 key, self-signed, valid from an hour ago for two days) whose
/// certificate and the certificates it issues are written as PEM files to a temporary
/// folder that is removed with the object. Not thread-safe.
class TestCertificateAuthority {
public:
    struct Issued {
        /// PEM: the server's certificate followed by the CA's.
        std::string certificateFile;
        /// PEM: the server's private key, unencrypted.
        std::string keyFile;
    };

    explicit TestCertificateAuthority(const std::string& commonName = "Kelo Test CA");
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    /// The CA's certificate as a PEM file: what a client is told to trust.
    [[nodiscard]] const std::string& certificateFile() const;

    /// A server certificate (serverAuth) signed by this CA whose subjectAltName lists
    /// `dnsNames` as DNS entries and `ipAddresses` as IP entries.
    Issued issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses = {});

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kelo::test
