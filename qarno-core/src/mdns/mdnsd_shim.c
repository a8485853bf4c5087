/* The only translation unit that includes libmdnsd's headers (see
 * mdnsd_shim.h). */
#include "qarno-core/src/mdns/mdnsd_shim.h"

#include <libmdnsd/mdnsd.h>

#include <stdlib.h>
#include <string.h>

struct qarno_mdns_record {
  mdns_record_t* record; /* NULL once a conflict took it away */
  void* tag;
  qarno_mdnsd* owner;
  struct qarno_mdns_record* next;
};

struct qarno_mdnsd {
  mdns_daemon_t* daemon;
  qarno_mdns_answer_fn on_answer;
  qarno_mdns_conflict_fn on_conflict;
  void* context;
  struct qarno_mdns_record* records;
  /* The parser wants a zeroed buffer of the full size and a zeroed message;
   * both are kept here (about 200 KB) rather than on the stack. */
  unsigned char packet[QARNO_MDNS_MAX_PACKET];
  size_t packet_used;
  struct message in_message;
  struct message out_message;
};

static int on_libmdnsd_answer(mdns_answer_t* a, void* arg) {
  qarno_mdnsd* d = (qarno_mdnsd*)arg;
  qarno_mdns_answer out;
  memset(&out, 0, sizeof out);
  out.name = a->name;
  out.type = a->type;
  out.ttl = (uint32_t)a->ttl;
  out.rdata = a->rdata;
  out.rdlen = a->rdlen;
  out.ipv4_be = a->ip.s_addr;
  memcpy(out.ipv6, &a->ip6, sizeof out.ipv6);
  out.target = a->rdname;
  out.srv_port = a->srv.port;
  if (a->name != NULL) d->on_answer(&out, d->context);
  return 0;
}

static void on_libmdnsd_conflict(char* host, int type, void* arg) {
  (void)host;
  (void)type;
  struct qarno_mdns_record* r = (struct qarno_mdns_record*)arg;
  /* libmdnsd withdraws the record itself right after this call. */
  r->record = NULL;
  r->owner->on_conflict(r->tag, r->owner->context);
}

qarno_mdnsd* qarno_mdnsd_new(int frame, qarno_mdns_answer_fn on_answer, qarno_mdns_conflict_fn on_conflict,
                             void* context) {
  qarno_mdnsd* d = calloc(1, sizeof *d);
  if (d == NULL) return NULL;
  d->daemon = mdnsd_new(QCLASS_IN, frame);
  if (d->daemon == NULL) {
    free(d);
    return NULL;
  }
  d->on_answer = on_answer;
  d->on_conflict = on_conflict;
  d->context = context;
  return d;
}

void qarno_mdnsd_shutdown(qarno_mdnsd* d) { mdnsd_shutdown(d->daemon); }

void qarno_mdnsd_free(qarno_mdnsd* d) {
  if (d == NULL) return;
  mdnsd_free(d->daemon);
  struct qarno_mdns_record* r = d->records;
  while (r != NULL) {
    struct qarno_mdns_record* next = r->next;
    free(r);
    r = next;
  }
  free(d);
}

int qarno_mdnsd_input(qarno_mdnsd* d, const unsigned char* data, size_t len, uint32_t ipv4_be, uint16_t port_be) {
  if (len > sizeof d->packet) return 1;
  if (d->packet_used > len) memset(d->packet + len, 0, d->packet_used - len);
  memcpy(d->packet, data, len);
  d->packet_used = len;
  memset(&d->in_message, 0, sizeof d->in_message);
  if (message_parse(&d->in_message, d->packet) != 0) return 1;
  struct in_addr from;
  from.s_addr = ipv4_be;
  mdnsd_in(d->daemon, &d->in_message, from, port_be);
  return 0;
}

int qarno_mdnsd_output(qarno_mdnsd* d, unsigned char* out, size_t cap, uint32_t* ipv4_be, uint16_t* port_be) {
  struct in_addr to;
  unsigned short port = 0;
  memset(&d->out_message, 0, sizeof d->out_message);
  if (!mdnsd_out(d->daemon, &d->out_message, &to, &port)) return 0;
  int len = message_packet_len(&d->out_message);
  if (len <= 0 || (size_t)len > cap) return -1;
  memcpy(out, message_packet(&d->out_message), (size_t)len);
  *ipv4_be = to.s_addr;
  *port_be = port;
  return len;
}

long qarno_mdnsd_sleep_ms(qarno_mdnsd* d) {
  struct timeval* tv = mdnsd_sleep(d->daemon);
  if (tv == NULL) return 1000;
  return (long)tv->tv_sec * 1000 + (long)((tv->tv_usec + 999) / 1000);
}

void qarno_mdnsd_query(qarno_mdnsd* d, const char* name, uint16_t type) {
  mdnsd_query(d->daemon, name, type, on_libmdnsd_answer, d);
  /* libmdnsd caches every record it hears, asked for or not, but a new query
   * only reports what arrives later, and it lists the cached records as known
   * answers, so their owner stays silent. Records announced before the query
   * started are therefore handed over from the cache here. The callback copies
   * what it needs, and no I/O runs during the walk, so the cache entries stay
   * valid throughout. */
  for (mdns_answer_t* a = mdnsd_list(d->daemon, name, type, NULL); a != NULL;
       a = mdnsd_list(d->daemon, name, type, a)) {
    on_libmdnsd_answer(a, d);
  }
}

static qarno_mdns_record* track(qarno_mdnsd* d, mdns_record_t* record, struct qarno_mdns_record* r) {
  if (record == NULL) {
    free(r);
    return NULL;
  }
  r->record = record;
  r->owner = d;
  r->next = d->records;
  d->records = r;
  return r;
}

qarno_mdns_record* qarno_mdnsd_shared(qarno_mdnsd* d, const char* name, uint16_t type, uint32_t ttl) {
  struct qarno_mdns_record* r = calloc(1, sizeof *r);
  if (r == NULL) return NULL;
  return track(d, mdnsd_shared(d->daemon, name, type, ttl), r);
}

qarno_mdns_record* qarno_mdnsd_unique(qarno_mdnsd* d, const char* name, uint16_t type, uint32_t ttl, void* tag) {
  struct qarno_mdns_record* r = calloc(1, sizeof *r);
  if (r == NULL) return NULL;
  r->tag = tag;
  return track(d, mdnsd_unique(d->daemon, name, type, ttl, on_libmdnsd_conflict, r), r);
}

void qarno_mdnsd_set_target(qarno_mdnsd* d, qarno_mdns_record* r, const char* name) {
  if (r->record != NULL) mdnsd_set_host(d->daemon, r->record, name);
}

void qarno_mdnsd_set_srv(qarno_mdnsd* d, qarno_mdns_record* r, uint16_t port, const char* host) {
  if (r->record == NULL) return;
  /* libmdnsd takes the name as a mutable pointer but only reads it. */
  char name[256];
  size_t n = strlen(host);
  if (n >= sizeof name) return;
  memcpy(name, host, n + 1);
  mdnsd_set_srv(d->daemon, r->record, 0, 0, port, name);
}

void qarno_mdnsd_set_raw(qarno_mdnsd* d, qarno_mdns_record* r, const unsigned char* data, uint16_t len) {
  if (r->record != NULL) mdnsd_set_raw(d->daemon, r->record, (const char*)data, len);
}

void qarno_mdnsd_set_ipv4(qarno_mdnsd* d, qarno_mdns_record* r, uint32_t ipv4_be) {
  if (r->record == NULL) return;
  struct in_addr a;
  a.s_addr = ipv4_be;
  mdnsd_set_ip(d->daemon, r->record, a);
}

void qarno_mdnsd_set_ipv6(qarno_mdnsd* d, qarno_mdns_record* r, const unsigned char ipv6[16]) {
  if (r->record == NULL) return;
  struct in6_addr a;
  memcpy(&a, ipv6, sizeof a);
  mdnsd_set_ipv6(d->daemon, r->record, a);
}

int qarno_mdnsd_record_alive(const qarno_mdns_record* r) { return r != NULL && r->record != NULL; }
