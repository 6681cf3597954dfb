/*
 * mqtt_bench_pub.c - the plain publisher of the mqtt bridge benchmark: a
 * libmosquitto loop that publishes the same messages as the bridge does
 * (topic, payload size, QoS, MQTT 5 user properties) to the same broker, as
 * fast as the library and the broker take them: what an application that
 * talks to the broker directly gets.
 *
 *   mqtt_bench_pub --port P --topic TOPIC --qos Q --count N --length L --tag T
 *                  [--host H] [--props "k=v;k=v"] [--content-type TYPE] [--nodelay 0|1]
 *                  [--deadline S]
 *
 * Payloads as the benchmark's source plugin makes them: the tag and the
 * sequence number (mqtt_bench_payload.h), then 'x' bytes. The
 * library is driven on this thread (no mosquitto_loop_start): each publish
 * is written at once when the socket takes it, and the socket is read every
 * 16 messages for the acknowledgements. Ends when every message was written
 * (QoS 0) or acknowledged (QoS 1 and 2), then disconnects. Prints
 * "result published=N acked=N start=T seconds=S cpu=S", T the time of the
 * first publish (CLOCK_MONOTONIC seconds, the subscriber's clock). With
 * --nodelay 1 the socket is TCP_NODELAY (MOSQ_OPT_TCP_NODELAY), as the
 * bridge's is.
 */
#define _GNU_SOURCE
#include "mqtt_bench_common.h"

#include <signal.h>
#include <sys/resource.h>

static int g_connected = -1; /* -1: waiting; else the CONNACK reason code */
static unsigned long g_done; /* on_publish calls: written (QoS 0) or acknowledged */

static void on_connect(struct mosquitto *m, void *u, int rc, int flags, const mosquitto_property *p)
{
    (void)m;
    (void)u;
    (void)flags;
    (void)p;
    g_connected = rc;
}

static void on_publish(struct mosquitto *m, void *u, int mid, int reason, const mosquitto_property *p)
{
    (void)m;
    (void)u;
    (void)mid;
    (void)reason;
    (void)p;
    g_done++;
}

int main(int argc, char **argv)
{
    const char *host = bench_option(argc, argv, "--host", "127.0.0.1");
    const int port = atoi(bench_option(argc, argv, "--port", "1883"));
    const char *topic = bench_option(argc, argv, "--topic", NULL);
    const int qos = atoi(bench_option(argc, argv, "--qos", "0"));
    const unsigned long count = strtoul(bench_option(argc, argv, "--count", "0"), NULL, 0);
    const unsigned length = (unsigned)strtoul(bench_option(argc, argv, "--length", "200"), NULL, 0);
    const unsigned tag = (unsigned)strtoul(bench_option(argc, argv, "--tag", "0"), NULL, 0);
    const char *propText = bench_option(argc, argv, "--props", "");
    const char *contentType = bench_option(argc, argv, "--content-type", "");
    const int nodelay = atoi(bench_option(argc, argv, "--nodelay", "0"));
    const double deadline = bench_now() + atof(bench_option(argc, argv, "--deadline", "600"));
    mosquitto_property *props = NULL;
    struct mosquitto *m;
    struct rusage ru;
    unsigned char *payload;
    unsigned long i;
    double start, end;
    int rc, status = 0;
    char id[64];

    if (!topic || count == 0 || length < BENCH_HEADER) {
        fprintf(stderr, "usage: mqtt_bench_pub --port P --topic TOPIC --qos Q --count N --length L(>=%d) --tag T "
                        "[--host H] [--props \"k=v;k=v\"] [--content-type TYPE] [--nodelay 0|1] [--deadline S]\n",
                BENCH_HEADER);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    payload = malloc(length);
    if (!payload) return 1;
    memset(payload, 'x', length);
    /* The user properties, in the order given. */
    {
        char *copy = strdup(propText), *save = NULL, *item;
        for (item = strtok_r(copy, ";", &save); item; item = strtok_r(NULL, ";", &save)) {
            char *eq = strchr(item, '=');
            if (!eq) continue;
            *eq = 0;
            mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, item, eq + 1);
        }
        free(copy);
    }
    if (contentType[0]) mosquitto_property_add_string(&props, MQTT_PROP_CONTENT_TYPE, contentType);

    mosquitto_lib_init();
    snprintf(id, sizeof id, "dvrb-pub-%u", tag);
    m = mosquitto_new(id, true, NULL);
    if (!m) return 1;
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    if (nodelay) mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(m, on_connect);
    mosquitto_publish_v5_callback_set(m, on_publish);
    rc = mosquitto_connect_bind_v5(m, host, port, 60, NULL, NULL);
    if (rc) {
        fprintf(stderr, "mqtt_bench_pub: connect to %s:%d: %s\n", host, port, mosquitto_strerror(rc));
        return 1;
    }
    while (g_connected < 0 && bench_now() < deadline)
        if ((rc = bench_pump(m, 100)) != 0) break;
    if (g_connected != 0) {
        fprintf(stderr, "mqtt_bench_pub: not connected (%s)\n",
                g_connected > 0 ? mosquitto_reason_string(g_connected) : mosquitto_strerror(rc));
        return 1;
    }

    start = bench_now();
    for (i = 0; i < count; i++) {
        bench_header(payload, tag, (uint32_t)i);
        rc = mosquitto_publish_v5(m, NULL, topic, (int)length, payload, qos, false, props);
        if (rc) {
            fprintf(stderr, "mqtt_bench_pub: publish %lu: %s\n", i, mosquitto_strerror(rc));
            status = 1;
            break;
        }
        if (i % 16 == 15 && (rc = bench_pump(m, 0)) != 0) {
            fprintf(stderr, "mqtt_bench_pub: %s\n", mosquitto_strerror(rc));
            status = 1;
            break;
        }
    }
    while (status == 0 && g_done < count) {
        if (bench_now() > deadline) {
            fprintf(stderr, "mqtt_bench_pub: deadline with %lu of %lu done\n", g_done, count);
            status = 1;
            break;
        }
        if ((rc = bench_pump(m, 100)) != 0) {
            fprintf(stderr, "mqtt_bench_pub: %s\n", mosquitto_strerror(rc));
            status = 1;
        }
    }
    end = bench_now();
    getrusage(RUSAGE_SELF, &ru);
    printf("result published=%lu acked=%lu start=%.6f seconds=%.6f cpu=%.3f\n", i, g_done, start, end - start,
           (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6);
    fflush(stdout);
    mosquitto_disconnect_v5(m, 0, NULL);
    for (i = 0; i < 10 && mosquitto_want_write(m); i++) bench_pump(m, 10);
    mosquitto_destroy(m);
    mosquitto_property_free_all(&props);
    mosquitto_lib_cleanup();
    free(payload);
    return status;
}
