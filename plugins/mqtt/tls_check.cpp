// tls_check.cpp - see tls_check.h.
//
// The handshake: a non-blocking TCP connection to the broker, then
// SSL_connect with the CA file of the settings, SSL_VERIFY_PEER and the host
// name the bridge connects to in the verification parameters (as an IP
// address when it is one), SNI for a name. A verify callback keeps the first
// certificate that failed, with OpenSSL's error and depth. No client
// certificate: a TLS client checks the server's certificate when it gets
// it, before it sends its own. Every wait is a poll over the socket and the
// worker's eventfd within one deadline.
#include "tls_check.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mqtt {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kBudget = std::chrono::seconds(2);  // the connection and the handshake together

constexpr size_t kMaxNamesShown = 8;

// `bytes` with anything but printable ASCII as '?': the names come from the
// broker's certificate and end up in a log line.
std::string Printable(const unsigned char *bytes, size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i)
        text += bytes[i] >= 0x20 && bytes[i] < 0x7f ? static_cast<char>(bytes[i]) : '?';
    return text;
}

// 2026-12-01 10:00:00 UTC
std::string Date(const ASN1_TIME *time) {
    tm when{};
    if (!time || ASN1_TIME_to_tm(time, &when) != 1) return "an unreadable date";
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", when.tm_year + 1900, when.tm_mon + 1,
                  when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
    return text;
}

// CN=test-ca,O=Example (RFC 2253).
std::string NameText(const X509_NAME *name) {
    if (!name) return "an unnamed certificate";
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio) return "?";
    std::string text;
    if (X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253) >= 0) {
        char *data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        if (data && length > 0)
            text = Printable(reinterpret_cast<const unsigned char *>(data), static_cast<size_t>(length));
    }
    BIO_free(bio);
    return text.empty() ? "an empty name" : text;
}

// The host names and addresses the certificate is for: its subject
// alternative names, or its common names when it has none of those.
std::vector<std::string> HostNames(X509 *certificate) {
    std::vector<std::string> names;
    auto *alternatives =
        static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; alternatives && i < sk_GENERAL_NAME_num(alternatives); ++i) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(alternatives, i);
        if (name->type == GEN_DNS) {
            const ASN1_IA5STRING *dns = name->d.dNSName;
            names.push_back(Printable(ASN1_STRING_get0_data(dns), static_cast<size_t>(ASN1_STRING_length(dns))));
        } else if (name->type == GEN_IPADD) {
            const ASN1_OCTET_STRING *ip = name->d.iPAddress;
            const int length = ASN1_STRING_length(ip);
            char text[INET6_ADDRSTRLEN] = "?";
            if (length == 4 || length == 16)
                inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), text, sizeof text);
            names.push_back(text);
        }
    }
    GENERAL_NAMES_free(alternatives);
    if (names.empty()) {
        const X509_NAME *subject = X509_get_subject_name(certificate);
        for (int at = -1; (at = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) >= 0;) {
            const ASN1_STRING *cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
            names.push_back(Printable(ASN1_STRING_get0_data(cn), static_cast<size_t>(ASN1_STRING_length(cn))));
        }
    }
    return names;
}

std::string NotForHost(X509 *leaf, const std::string &host) {
    const std::vector<std::string> names = HostNames(leaf);
    std::string list;
    for (size_t i = 0; i < names.size() && i < kMaxNamesShown; ++i) list += (i ? ", " : "") + names[i];
    if (names.size() > kMaxNamesShown) list += ", ...";
    return "the broker's certificate does not name the host " + host +
           (names.empty() ? std::string(" (it names no host)") : " (it names " + list + ")");
}

// What OpenSSL found wrong first: its error, the depth in the chain, the
// certificate there and the chain's first (the broker's own).
struct Finding {
    int error = X509_V_OK;
    int depth = 0;
    X509 *failed = nullptr;
    X509 *leaf = nullptr;
    ~Finding() {
        X509_free(failed);
        X509_free(leaf);
    }
};

int Record(int ok, X509_STORE_CTX *store) {
    auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto *finding = ssl ? static_cast<Finding *>(SSL_get_app_data(ssl)) : nullptr;
    if (!ok && finding && finding->error == X509_V_OK) {
        finding->error = X509_STORE_CTX_get_error(store);
        if (finding->error == X509_V_OK) finding->error = X509_V_ERR_UNSPECIFIED;
        finding->depth = X509_STORE_CTX_get_error_depth(store);
        if ((finding->failed = X509_STORE_CTX_get_current_cert(store))) X509_up_ref(finding->failed);
        if ((finding->leaf = X509_STORE_CTX_get0_cert(store))) X509_up_ref(finding->leaf);
    }
    return ok;
}

// The sentence for what OpenSSL refused.
std::string Explain(const Finding &finding, const Settings &settings) {
    X509 *failed = finding.failed ? finding.failed : finding.leaf;
    const std::string reason = X509_verify_cert_error_string(finding.error);
    const std::string whose = finding.depth <= 0 || !failed
                                  ? std::string("the broker's certificate")
                                  : "the certificate " + NameText(X509_get_subject_name(failed)) +
                                        " in the broker's chain";
    switch (finding.error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return whose + " expired on " + Date(failed ? X509_get0_notAfter(failed) : nullptr);
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return whose + " is not valid before " + Date(failed ? X509_get0_notBefore(failed) : nullptr);
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: {
        std::string issuer;
        if (failed) {
            issuer = finding.depth <= 0 ? "; it is issued by "
                                        : "; its chain goes up to " + NameText(X509_get_subject_name(failed)) +
                                              ", issued by ";
            issuer += NameText(X509_get_issuer_name(failed));
        }
        return "the broker's certificate is not signed by the CA in " + settings.caFile + " (" + reason + issuer + ")";
    }
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        if (finding.leaf) return NotForHost(finding.leaf, settings.host);
        break;
    default:
        break;
    }
    return whose + " is refused: " + reason;
}

bool IsAddress(const std::string &host) {
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// Waits for `events` on `fd` until `deadline`; false at the deadline, on
// Close, or on an error of the poll.
bool WaitFor(int fd, short events, Clock::time_point deadline, const std::atomic<bool> &closing, int wakeFd) {
    for (;;) {
        if (closing.load()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, wakeFd >= 0 ? 2 : 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) return false;
        if (wakeFd >= 0 && (fds[1].revents & POLLIN)) {
            // Close, or data for a connection there is not: the worker
            // looks at everything again after the check.
            uint64_t count;
            const ssize_t got = ::read(wakeFd, &count, sizeof count);
            (void)got;
        }
        if (fds[0].revents) return true;
    }
}

// A TCP connection to the broker within the deadline; -1 without one.
int Connect(const Settings &settings, Clock::time_point deadline, const std::atomic<bool> &closing, int wakeFd) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (getaddrinfo(settings.host.c_str(), std::to_string(settings.port).c_str(), &hints, &found) != 0) return -1;
    int connected = -1;
    for (addrinfo *at = found; at && connected < 0; at = at->ai_next) {
        const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, at->ai_addr, at->ai_addrlen) == 0 ||
            (errno == EINPROGRESS && WaitFor(fd, POLLOUT, deadline, closing, wakeFd))) {
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) connected = fd;
        }
        if (connected != fd) ::close(fd);
    }
    freeaddrinfo(found);
    return connected;
}

struct Socket {
    int fd;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// SIGPIPE held back on this thread while it lives (OpenSSL writes to the
// socket with write()), and one that came meanwhile taken.
class NoSigpipe {
public:
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~NoSigpipe() {
        const timespec now{0, 0};
        if (!sigismember(&old_, SIGPIPE))
            while (sigtimedwait(&pipe_, nullptr, &now) > 0) {
            }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    NoSigpipe(const NoSigpipe &) = delete;
    NoSigpipe &operator=(const NoSigpipe &) = delete;

private:
    sigset_t pipe_, old_;
};

}  // namespace

std::string CertificateProblem(const Settings &settings, const std::atomic<bool> &closing, int wakeFd) {
    if (!settings.tls || !settings.verify || closing.load()) return std::string();
    const Clock::time_point deadline = Clock::now() + kBudget;
    const NoSigpipe noSigpipe;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (!context || SSL_CTX_load_verify_locations(context.get(), settings.caFile.c_str(), nullptr) != 1)
        return std::string();
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, &Record);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), &SSL_free);
    if (!ssl) return std::string();
    Finding finding;
    SSL_set_app_data(ssl.get(), &finding);
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl.get());
    if (IsAddress(settings.host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, settings.host.c_str()) != 1) return std::string();
    } else if (X509_VERIFY_PARAM_set1_host(param, settings.host.c_str(), settings.host.size()) != 1 ||
               SSL_set_tlsext_host_name(ssl.get(), settings.host.c_str()) != 1) {
        return std::string();
    }
    const Socket socket{Connect(settings, deadline, closing, wakeFd)};
    const int fd = socket.fd;
    if (fd < 0 || SSL_set_fd(ssl.get(), fd) != 1) return std::string();
    for (;;) {
        ERR_clear_error();
        const int done = SSL_connect(ssl.get());
        if (done == 1) return std::string();  // nothing wrong here: the library's reason stands
        const int error = SSL_get_error(ssl.get(), done);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!WaitFor(fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, closing, wakeFd))
                return std::string();
            continue;
        }
        break;
    }
    ERR_clear_error();
    if (finding.error == X509_V_OK) return std::string();
    return Explain(finding, settings);
}

}  // namespace mqtt
