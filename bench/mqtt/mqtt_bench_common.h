/*
 * mqtt_bench_common.h - what the benchmark's subscriber and plain publisher
 * share: the clock, the options and libmosquitto driven without a thread of
 * its own (mosquitto_socket + poll + mosquitto_loop_read/write/misc); the
 * payload's header is in mqtt_bench_payload.h.
 */
#ifndef MQTT_BENCH_COMMON_H
#define MQTT_BENCH_COMMON_H

#include "mqtt_bench_payload.h"

#include <errno.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static inline double bench_now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* "--name value" options: the value of `name`, or `fallback`. */
static inline const char *bench_option(int argc, char **argv, const char *name, const char *fallback)
{
    int i;
    for (i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

/* Waits at most timeout_ms for the socket, reads everything it has (not
 * one packet per poll: libmosquitto reads a packet per call), writes what
 * is queued and runs the library's housekeeping. 0 or a MOSQ_ERR_ code. */
static inline int bench_pump(struct mosquitto *m, int timeout_ms)
{
    struct pollfd p;
    int rc, k;
    p.fd = mosquitto_socket(m);
    if (p.fd < 0) return MOSQ_ERR_NO_CONN;
    p.events = (short)(POLLIN | (mosquitto_want_write(m) ? POLLOUT : 0));
    p.revents = 0;
    if (poll(&p, 1, timeout_ms) < 0 && errno != EINTR) return MOSQ_ERR_ERRNO;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        for (k = 0; k < 100000; k++) {
            errno = 0;
            rc = mosquitto_loop_read(m, 1);
            if (rc) return rc;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        }
    }
    if (mosquitto_want_write(m)) {
        rc = mosquitto_loop_write(m, 1);
        if (rc) return rc;
    }
    return mosquitto_loop_misc(m);
}

#endif
