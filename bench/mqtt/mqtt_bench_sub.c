/*
 * mqtt_bench_sub.c - the subscriber of the mqtt bridge benchmark: counts the
 * messages of one run and timestamps the first and the last.
 *
 *   mqtt_bench_sub --port P --topic FILTER --qos Q --count N --tag T
 *                  [--length L] [--host H] [--status TOPIC] [--idle S] [--wait S]
 *                  [--deadline S]
 *
 * Subscribes FILTER at QoS Q (MQTT 5, receive maximum 65535) and, with
 * --status, TOPIC at QoS 1. Lines on standard output:
 *   "ready"                  both subscriptions are acknowledged
 *   "status <payload>"       a message on TOPIC
 *   "result key=value ..."   at the end: when N distinct messages of tag T
 *                            arrived, S idle seconds after the last one
 *                            (--idle, default 5), --wait seconds without a
 *                            first one (default 60), --deadline seconds
 *                            after the start (default 600), or at SIGTERM
 * Every payload starts with the run's tag and a sequence number
 * (mqtt_bench_payload.h): "distinct" counts sequence numbers below N seen at
 * least once, "dup" the repeats, "foreign" the rest; with --length,
 * "badlength" counts the payloads of another length. The first message's
 * topic, payload length, MQTT 5 user properties (props="k=v;k=v") and
 * content type (ctype=, "-" for none) are reported, so that the plain
 * publishers can send the same.
 */
#define _GNU_SOURCE
#include "mqtt_bench_common.h"

#include <signal.h>
#include <sys/resource.h>

static volatile sig_atomic_t g_stop;
static const char *g_filter, *g_status;
static int g_filterMid = -1, g_statusMid = -1, g_acks, g_wanted;
static unsigned g_count, g_tag;
static int g_length = -1; /* --length: the payload length every message should have */
static unsigned char *g_seen;
static uint64_t g_received, g_distinct, g_dup, g_foreign, g_bytes, g_badLength;
static double g_first, g_last;
static char g_topic[512], g_props[2048], g_contentType[256] = "-";
static int g_payloadLength = -1, g_otherProps;

static void on_stop(int sig)
{
    (void)sig;
    g_stop = 1;
}

static void on_subscribe(struct mosquitto *m, void *u, int mid, int n, const int *granted)
{
    (void)m;
    (void)u;
    (void)n;
    (void)granted;
    if (mid == g_filterMid || mid == g_statusMid) g_acks++;
    if (g_acks == g_wanted) {
        printf("ready\n");
        fflush(stdout);
        g_acks++;
    }
}

/* The first message's user properties as "k=v;k=v". */
static void keep_properties(const mosquitto_property *props)
{
    const mosquitto_property *p;
    size_t used = 0;
    for (p = props; p; p = mosquitto_property_next(p)) {
        char *name = NULL, *value = NULL;
        if (mosquitto_property_identifier(p) == MQTT_PROP_CONTENT_TYPE) {
            if (mosquitto_property_read_string(p, MQTT_PROP_CONTENT_TYPE, &value, false) && value && value[0] &&
                !strpbrk(value, " \t\r\n"))
                snprintf(g_contentType, sizeof g_contentType, "%s", value);
            free(value);
            g_otherProps++;
            continue;
        }
        if (mosquitto_property_identifier(p) != MQTT_PROP_USER_PROPERTY) {
            g_otherProps++;
            continue;
        }
        if (mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, false)) {
            int n = snprintf(g_props + used, sizeof g_props - used, "%s%s=%s", used ? ";" : "", name, value);
            if (n > 0 && (size_t)n < sizeof g_props - used) used += (size_t)n;
        }
        free(name);
        free(value);
    }
}

static void on_message(struct mosquitto *m, void *u, const struct mosquitto_message *msg,
                       const mosquitto_property *props)
{
    const double now = bench_now();
    const unsigned char *payload = (const unsigned char *)msg->payload;
    int64_t tag, sequence;
    (void)m;
    (void)u;
    if (g_status && strcmp(msg->topic, g_status) == 0) {
        printf("status %.*s\n", msg->payloadlen, msg->payload ? (const char *)msg->payload : "");
        fflush(stdout);
        return;
    }
    if (g_received == 0) {
        g_first = now;
        snprintf(g_topic, sizeof g_topic, "%s", msg->topic);
        g_payloadLength = msg->payloadlen;
        keep_properties(props);
    }
    g_last = now;
    g_received++;
    g_bytes += (uint64_t)msg->payloadlen;
    if (g_length >= 0 && msg->payloadlen != g_length) g_badLength++;
    if (msg->payloadlen < BENCH_HEADER || !payload) {
        g_foreign++;
        return;
    }
    tag = bench_hex8(payload);
    sequence = bench_hex8(payload + 8);
    if (tag != (int64_t)g_tag || sequence < 0 || sequence >= (int64_t)g_count) {
        g_foreign++;
    } else if (g_seen[sequence / 8] & (1u << (sequence % 8))) {
        g_dup++;
    } else {
        g_seen[sequence / 8] |= (unsigned char)(1u << (sequence % 8));
        g_distinct++;
    }
}

int main(int argc, char **argv)
{
    const char *host = bench_option(argc, argv, "--host", "127.0.0.1");
    const int port = atoi(bench_option(argc, argv, "--port", "1883"));
    const int qos = atoi(bench_option(argc, argv, "--qos", "0"));
    const double idle = atof(bench_option(argc, argv, "--idle", "5"));
    const double wait = atof(bench_option(argc, argv, "--wait", "60"));
    const double deadline = atof(bench_option(argc, argv, "--deadline", "600"));
    const double start = bench_now();
    const char *why = "count";
    struct mosquitto *m;
    struct rusage ru;
    int rc;
    char id[64];

    g_filter = bench_option(argc, argv, "--topic", NULL);
    g_status = bench_option(argc, argv, "--status", NULL);
    g_count = (unsigned)strtoul(bench_option(argc, argv, "--count", "0"), NULL, 0);
    g_tag = (unsigned)strtoul(bench_option(argc, argv, "--tag", "0"), NULL, 0);
    g_length = atoi(bench_option(argc, argv, "--length", "-1"));
    if (!g_filter || g_count == 0) {
        fprintf(stderr, "usage: mqtt_bench_sub --port P --topic FILTER --qos Q --count N --tag T "
                        "[--length L] [--host H] [--status TOPIC] [--idle S] [--wait S] [--deadline S]\n");
        return 2;
    }
    g_seen = calloc(g_count / 8 + 1, 1);
    signal(SIGTERM, on_stop);
    signal(SIGINT, on_stop);
    signal(SIGPIPE, SIG_IGN);

    mosquitto_lib_init();
    snprintf(id, sizeof id, "dvrb-sub-%u", g_tag);
    m = mosquitto_new(id, true, NULL);
    if (!m || !g_seen) return 1;
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(m, MOSQ_OPT_RECEIVE_MAXIMUM, 65535);
    mosquitto_subscribe_callback_set(m, on_subscribe);
    mosquitto_message_v5_callback_set(m, on_message);
    rc = mosquitto_connect_bind_v5(m, host, port, 60, NULL, NULL);
    if (rc) {
        fprintf(stderr, "mqtt_bench_sub: connect to %s:%d: %s\n", host, port, mosquitto_strerror(rc));
        return 1;
    }
    g_wanted = g_status ? 2 : 1;
    mosquitto_subscribe_v5(m, &g_filterMid, g_filter, qos, 0, NULL);
    if (g_status) mosquitto_subscribe_v5(m, &g_statusMid, g_status, 1, 0, NULL);

    for (;;) {
        const double now = bench_now();
        if (g_distinct >= g_count) break;
        if (g_stop) { why = "signal"; break; }
        if (now - start > deadline) { why = "deadline"; break; }
        if (g_received == 0 && now - start > wait) { why = "nothing"; break; }
        if (g_received > 0 && now - g_last > idle) { why = "idle"; break; }
        rc = bench_pump(m, 100);
        if (rc && rc != MOSQ_ERR_NO_CONN) {
            fprintf(stderr, "mqtt_bench_sub: %s\n", mosquitto_strerror(rc));
            why = "lost";
            break;
        }
    }
    getrusage(RUSAGE_SELF, &ru);
    printf("result why=%s received=%llu distinct=%llu dup=%llu foreign=%llu badlength=%llu bytes=%llu first=%.6f "
           "last=%.6f cpu=%.3f payload=%d other_props=%d ctype=%s topic=%s props=%s\n",
           why, (unsigned long long)g_received, (unsigned long long)g_distinct, (unsigned long long)g_dup,
           (unsigned long long)g_foreign, (unsigned long long)g_badLength, (unsigned long long)g_bytes, g_first, g_last,
           (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
           g_payloadLength, g_otherProps, g_contentType, g_topic[0] ? g_topic : "-", g_props[0] ? g_props : "-");
    fflush(stdout);
    mosquitto_disconnect(m);
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    free(g_seen);
    return 0;
}
