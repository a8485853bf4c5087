#pragma once
/* A C interface over libmdnsd that C++ can include: libmdnsd's own headers
 * use `class` as an identifier and need a config.h, so only mdnsd_shim.c
 * includes them.
 *
 * Not thread-safe: every call on one daemon, and every callback it makes,
 * happens on the one thread that drives it. Callbacks must not call back into
 * the daemon (libmdnsd is iterating its tables when it calls them); they
 * record what they need and the caller acts once the call has returned. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  QARNO_MDNS_TYPE_A = 1,
  QARNO_MDNS_TYPE_PTR = 12,
  QARNO_MDNS_TYPE_TXT = 16,
  QARNO_MDNS_TYPE_AAAA = 28,
  QARNO_MDNS_TYPE_SRV = 33,
};

/* Largest datagram libmdnsd's parser accepts; the shim keeps its own zeroed
 * buffer of this size as the parser requires. */
#define QARNO_MDNS_MAX_PACKET 65535

/* One answer as libmdnsd reports it; every pointer is valid only during the
 * callback. `ttl` 0 means the record expired or was withdrawn. */
typedef struct qarno_mdns_answer {
  const char* name;
  uint16_t type;
  uint32_t ttl;
  const unsigned char* rdata; /* raw record data (TXT) */
  uint16_t rdlen;
  uint32_t ipv4_be;          /* A, network byte order */
  unsigned char ipv6[16];    /* AAAA */
  const char* target;        /* PTR/SRV target name, or NULL */
  uint16_t srv_port;         /* SRV, host byte order */
} qarno_mdns_answer;

typedef void (*qarno_mdns_answer_fn)(const qarno_mdns_answer* answer, void* context);
/* `record_tag` is the tag given to qarno_mdnsd_unique. After this callback the
 * record is gone from the daemon; the shim turns later calls on it into
 * no-ops. */
typedef void (*qarno_mdns_conflict_fn)(void* record_tag, void* context);

typedef struct qarno_mdnsd qarno_mdnsd;
typedef struct qarno_mdns_record qarno_mdns_record;

/* A daemon for class IN whose outgoing messages stay within `frame` bytes;
 * NULL when out of memory. */
qarno_mdnsd* qarno_mdnsd_new(int frame, qarno_mdns_answer_fn on_answer, qarno_mdns_conflict_fn on_conflict,
                             void* context);
/* Frees the daemon with its records; call qarno_mdnsd_shutdown and drain the
 * goodbye messages first where they should be sent. */
void qarno_mdnsd_free(qarno_mdnsd* d);
/* Marks every published record for a goodbye (TTL 0) message. */
void qarno_mdnsd_shutdown(qarno_mdnsd* d);

/* Hands one received datagram to the daemon. The caller has checked that it
 * is a structurally sound DNS message no longer than QARNO_MDNS_MAX_PACKET.
 * `ipv4_be` and `port_be` are the sender's, in network byte order.
 * Returns 0 when the message was taken, non-zero when it could not be parsed. */
int qarno_mdnsd_input(qarno_mdnsd* d, const unsigned char* data, size_t len, uint32_t ipv4_be, uint16_t port_be);

/* Takes the next datagram the daemon wants sent: copies it into `out`
 * (at most `cap` bytes) and returns its length, 0 when nothing is due, or -1
 * when a message did not fit (it is dropped). */
int qarno_mdnsd_output(qarno_mdnsd* d, unsigned char* out, size_t cap, uint32_t* ipv4_be, uint16_t* port_be);

/* Milliseconds until qarno_mdnsd_output must be called again. */
long qarno_mdnsd_sleep_ms(qarno_mdnsd* d);

/* Starts a query for `name`/`type`; answers, and later changes and expiries
 * of what was answered, go to the daemon's answer callback. libmdnsd sends the
 * question three times (at 0, 1 and 3 s) and never again, and asking again
 * does not restart that. There is deliberately no way to withdraw a query:
 * libmdnsd 0.12 crashes when one is withdrawn (mdnsd_query with a NULL
 * answer), so a query, once started, stays for the daemon's life. */
void qarno_mdnsd_query(qarno_mdnsd* d, const char* name, uint16_t type);

/* Published records. They live until qarno_mdnsd_free; NULL when out of
 * memory. */
qarno_mdns_record* qarno_mdnsd_shared(qarno_mdnsd* d, const char* name, uint16_t type, uint32_t ttl);
qarno_mdns_record* qarno_mdnsd_unique(qarno_mdnsd* d, const char* name, uint16_t type, uint32_t ttl, void* tag);
void qarno_mdnsd_set_target(qarno_mdnsd* d, qarno_mdns_record* r, const char* name); /* PTR */
void qarno_mdnsd_set_srv(qarno_mdnsd* d, qarno_mdns_record* r, uint16_t port, const char* host);
void qarno_mdnsd_set_raw(qarno_mdnsd* d, qarno_mdns_record* r, const unsigned char* data, uint16_t len); /* TXT */
void qarno_mdnsd_set_ipv4(qarno_mdnsd* d, qarno_mdns_record* r, uint32_t ipv4_be);
void qarno_mdnsd_set_ipv6(qarno_mdnsd* d, qarno_mdns_record* r, const unsigned char ipv6[16]);
/* 0 once a conflict took the record away, else 1. */
int qarno_mdnsd_record_alive(const qarno_mdns_record* r);

#ifdef __cplusplus
}
#endif
