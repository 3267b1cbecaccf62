// A certificate authority made while the tests run, through OpenSSL's EVP and X509 APIs.
#include "fakes/TestCertificateAuthority.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace kelo::test {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using KeyPointer = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertificatePointer = std::unique_ptr<X509, CertificateFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("TestCertificateAuthority: ") + what + " failed");
}

KeyPointer makeKey() {
    KeyPointer key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    const int added = X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    check(added == 1, "adding an extension");
}

CertificatePointer makeCertificate(EVP_PKEY* key, const std::string& commonName, long serial) {
    CertificatePointer certificate(X509_new());
    check(certificate != nullptr, "X509_new");
    X509* raw = certificate.get();
    check(X509_set_version(raw, 2) == 1, "version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(raw), serial) == 1, "serial");
    check(X509_gmtime_adj(X509_getm_notBefore(raw), -3600) != nullptr, "notBefore");
    check(X509_gmtime_adj(X509_getm_notAfter(raw), 2L * 24 * 3600) != nullptr, "notAfter");
    check(X509_set_pubkey(raw, key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(raw);
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
          "subject");
    return certificate;
}

void writeCertificate(std::FILE* file, X509* certificate) {
    check(PEM_write_X509(file, certificate) == 1, "writing a certificate");
}

std::FILE* openForWriting(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    check(file != nullptr, "opening a PEM file");
    return file;
}

}  // namespace

struct TestCertificateAuthority::State {
    std::filesystem::path folder;
    std::string certificateFile;
    KeyPointer key;
    CertificatePointer certificate;
    long nextSerial = 2;
    int issued = 0;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName) : state_(std::make_unique<State>()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelo-test-ca-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    state_->folder = pattern;

    state_->key = makeKey();
    state_->certificate = makeCertificate(state_->key.get(), commonName, 1);
    X509* raw = state_->certificate.get();
    check(X509_set_issuer_name(raw, X509_get_subject_name(raw)) == 1, "issuer");
    addExtension(raw, raw, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(raw, raw, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(raw, raw, NID_subject_key_identifier, "hash");
    check(X509_sign(raw, state_->key.get(), EVP_sha256()) > 0, "signing the CA");

    state_->certificateFile = (state_->folder / "ca.pem").string();
    std::FILE* file = openForWriting(state_->certificateFile);
    writeCertificate(file, raw);
    std::fclose(file);
}

TestCertificateAuthority::~TestCertificateAuthority() {
    std::error_code ignored;
    std::filesystem::remove_all(state_->folder, ignored);
}

const std::string& TestCertificateAuthority::certificateFile() const { return state_->certificateFile; }

TestCertificateAuthority::Issued TestCertificateAuthority::issue(const std::vector<std::string>& dnsNames,
                                                                 const std::vector<std::string>& ipAddresses) {
    check(!dnsNames.empty() || !ipAddresses.empty(), "issuing without a name");
    KeyPointer key = makeKey();
    const std::string commonName = dnsNames.empty() ? ipAddresses.front() : dnsNames.front();
    CertificatePointer certificate = makeCertificate(key.get(), commonName, state_->nextSerial++);
    X509* raw = certificate.get();
    X509* issuer = state_->certificate.get();
    check(X509_set_issuer_name(raw, X509_get_subject_name(issuer)) == 1, "issuer");
    std::string alternativeNames;
    for (const auto& name : dnsNames) alternativeNames += (alternativeNames.empty() ? "DNS:" : ",DNS:") + name;
    for (const auto& address : ipAddresses) alternativeNames += (alternativeNames.empty() ? "IP:" : ",IP:") + address;
    addExtension(raw, issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(raw, issuer, NID_key_usage, "critical,digitalSignature");
    addExtension(raw, issuer, NID_ext_key_usage, "serverAuth");
    addExtension(raw, issuer, NID_subject_alt_name, alternativeNames);
    addExtension(raw, issuer, NID_subject_key_identifier, "hash");
    addExtension(raw, issuer, NID_authority_key_identifier, "keyid:always");
    check(X509_sign(raw, state_->key.get(), EVP_sha256()) > 0, "signing a server certificate");

    const int number = ++state_->issued;
    Issued result;
    result.certificateFile = (state_->folder / ("server-" + std::to_string(number) + ".pem")).string();
    result.keyFile = (state_->folder / ("server-" + std::to_string(number) + "-key.pem")).string();
    std::FILE* file = openForWriting(result.certificateFile);
    writeCertificate(file, raw);
    writeCertificate(file, issuer);
    std::fclose(file);
    file = openForWriting(result.keyFile);
    const int written = PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
    check(written == 1, "writing a key");
    return result;
}

}  // namespace kelo::test
