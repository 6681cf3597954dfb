/*
 * mqtt_bench_payload.h - the header of every payload of the mqtt bridge
 * benchmark, made by the source plugin (in the core), the plain publisher
 * and the driver (for mosquitto_pub -l), read by the subscriber.
 */
#ifndef MQTT_BENCH_PAYLOAD_H
#define MQTT_BENCH_PAYLOAD_H

#include <stdint.h>

/* Every payload starts with BENCH_HEADER hex digits: the run's tag and the
 * message's sequence number, 8 lower-case digits each; 'x' bytes follow.
 * Text, so that mosquitto_pub -l (one message a line) can send it too. */
#define BENCH_HEADER 16

static inline void bench_header(unsigned char *payload, uint32_t tag, uint32_t sequence)
{
    static const char digits[] = "0123456789abcdef";
    int i;
    for (i = 7; i >= 0; i--) {
        payload[i] = (unsigned char)digits[tag & 0xf];
        payload[8 + i] = (unsigned char)digits[sequence & 0xf];
        tag >>= 4;
        sequence >>= 4;
    }
}

/* The 8 hex digits at `text` as a number; -1 when they are not 8 digits. */
static inline int64_t bench_hex8(const unsigned char *text)
{
    uint32_t value = 0;
    int i;
    for (i = 0; i < 8; i++) {
        const unsigned char c = text[i];
        if (c >= '0' && c <= '9') value = value << 4 | (uint32_t)(c - '0');
        else if (c >= 'a' && c <= 'f') value = value << 4 | (uint32_t)(c - 'a' + 10);
        else return -1;
    }
    return (int64_t)value;
}

#endif
