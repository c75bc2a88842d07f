// The lowest layer of the network code: IPv4 UDP socket wrappers, the monotonic millisecond clock,
// random bytes, host:port texts and their resolution, and the machine's own IPv4 addresses ordered
// by how useful each is to a remote player. Nothing here logs.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

struct KnetLocalAddress {
  char address[16];  // dotted quad
  char name[128];    // interface name, "Unnamed interface" when it has none
};

// One interface address as the listing collects it (host-order address).
struct KnetIfaceEntry {
  uint32_t addr;
  char name[128];
  int default_route;
  int klass;
};

int knet_net_init();
int knet_socket_valid(int fd);
int knet_udp_socket();
void knet_socket_close(int* fd);
int knet_set_reuse_addr(int fd, int value);
int knet_set_broadcast(int fd, int flag);
int knet_set_recv_buffer(int fd, int bytes);
int knet_bind(int fd, const sockaddr_in* addr);
int knet_set_nonblocking(int fd);
// One datagram: its length (0 is a valid empty datagram), or -1; *would_block is 1 only when the
// queue was empty (EAGAIN).
int knet_recvfrom(int fd, void* buf, size_t cap, sockaddr_in* from, int* would_block);
int knet_sendto(int fd, const void* data, size_t len, const sockaddr_in* to);

uint64_t knet_now_ms();
void knet_sleep_us(uint32_t us);
// 1 when the socket reports input, error or hang-up within the time-out, 0 when not, -1 on failure.
int knet_wait_readable(int fd, int timeout_ms);
int knet_random_bytes(void* buf, size_t len);

// Splits "host:port" at its last ':'. An empty host gives "0.0.0.0"; the port must be decimal and at
// most 65535 (0 passes). host may be null or cap 0 when only the port is wanted.
int knet_parse_host_port(const char* text, char* host, size_t host_cap, uint16_t* port);
// A dotted IPv4 literal of exactly four decimal numbers 0..255 (host order out); false otherwise.
bool knet_parse_dotted_ipv4(const char* text, uint32_t* out);
// Copies a text cut to capacity less one, always terminated (nothing for capacity 0).
void knet_copy_text(char* dst, size_t cap, const char* src);

// An empty host, "0.0.0.0" or a dotted literal resolve without a look-up; other names through the
// resolver (IPv4, UDP).
int knet_resolve_ipv4(const char* host, uint16_t port, sockaddr_in* out);
// The same, waiting at most wait_ms for the resolver: a look-up not answered by then goes on in the
// background and a later call takes its answer. Answers are kept for a while (a name that does not
// resolve fails at once for some seconds), so a caller that asks each frame is never held longer.
int knet_resolve_ipv4_within(const char* host, uint16_t port, sockaddr_in* out, int wait_ms);

// Priority class of a host-order IPv4 address: 0 private, 1 shared (100.64/10), 2 other, 3 link-local,
// 4 loopback.
int knet_address_class(uint32_t addr);
// Ordering of the listing: default route first, then class, address and name.
int knet_iface_compare(const KnetIfaceEntry* a, const KnetIfaceEntry* b);
// Drops unusable entries (first octet 0, multicast and above), sets class and default-route flag
// against `default_addr` (0 for none) and sorts; returns the number kept.
size_t knet_sort_local_addresses(KnetIfaceEntry* entries, size_t count, uint32_t default_addr);
// Number of distinct usable addresses (may exceed cap; only cap entries are written), or -1.
int knet_list_local_addresses(KnetLocalAddress* out, int cap);
