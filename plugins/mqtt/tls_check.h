// tls_check.h - why the broker's certificate was refused, in words. Through
// libmosquitto OpenSSL says only "certificate verify failed", for a
// certificate signed by another CA, an expired one and one for another host
// alike; the library keeps the handshake's details to itself. So when it
// says that, the bridge makes one TLS handshake of its own with the broker,
// with the same CA file and host name check, and reads what OpenSSL found.
#ifndef DVR_MQTT_TLS_CHECK_H
#define DVR_MQTT_TLS_CHECK_H

#include "settings.h"

#include <atomic>
#include <string>

namespace mqtt {

// What is wrong with the certificate of the broker of `settings`, as a
// sentence: "the broker's certificate expired on 2026-12-01 10:00:00 UTC".
// Empty when the check finds nothing wrong (the library refused the
// certificate for a reason of its own), cannot reach the broker, or
// `closing` is set. On the worker thread: it takes at most about 2 s, and
// returns at once when `wakeFd` (the worker's eventfd, whose wakes it takes)
// wakes it for Close.
std::string CertificateProblem(const Settings &settings, const std::atomic<bool> &closing, int wakeFd);

}  // namespace mqtt

#endif
