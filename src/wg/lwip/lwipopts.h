/* lwIP's options for the tunnel's in-process TCP/IP stack: no operating system layer (every
 * call comes from the netstack strand), IPv4 only, TCP and UDP, bare IP interfaces with no
 * link layer, and TCP windows large enough for a fast path with a long round trip. */
#ifndef HALVARAN_LWIPOPTS_H
#define HALVARAN_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_TIMERS 1

#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_ICMP 1
#define LWIP_RAW 0
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0 /* the tunnel has its own resolver client */
#define LWIP_SINGLE_NETIF 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0
#define IP_REASSEMBLY 1
#define IP_FRAG 0
#define IPV6_FRAG_COPYHEADER 1

/* Memory from the C library: pools grow with the connections instead of a fixed arena. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define MEMP_NUM_TCP_PCB 1024
#define MEMP_NUM_TCP_SEG 65535
#define MEMP_NUM_UDP_PCB 16
#define MEMP_NUM_REASSDATA 16
#define PBUF_POOL_SIZE 1024
#define MEMP_NUM_SYS_TIMEOUT 16

/* TCP: MSS for a 1420-byte tunnel MTU; 1 MiB windows with window scaling. */
/* <netinet/tcp.h> names a socket option TCP_MSS; lwIP's setting of the same name wins in
 * the files that include both. */
#ifdef TCP_MSS
#undef TCP_MSS
#endif
#define TCP_MSS 1380
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 5
#define TCP_WND (1024 * 1024)
#define TCP_SND_BUF (1024 * 1024)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF) / TCP_MSS)
#define TCP_SNDLOWAT (16 * TCP_MSS)
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 2)
#define TCP_OVERSIZE TCP_MSS
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_BYTES (2 * 1024 * 1024)
#define TCP_LISTEN_BACKLOG 0
#define LWIP_TCP_KEEPALIVE 1
/* lwIP keeps its retransmission timer in ticks of twice this interval and never lets it fall
 * below three ticks. At the default 250 ms that is 1.5 s for every lost segment, however
 * short the round trip, and a path that drops now and then (a peer whose socket buffer
 * overflows) crawls. 25 ms ticks give a floor of 150 ms, close to other stacks' 200 ms,
 * and a delayed acknowledgement of at most 25 ms. */
#define TCP_TMR_INTERVAL 25
/* Selective acknowledgements: offered in our SYN, so the far end tells which segments it
 * holds (read by the tunnel's own recovery, wg/tcp_recovery.h), and sent for what arrives
 * out of order, so the far end's sender recovers quickly too. */
#define LWIP_TCP_SACK_OUT 1
#define LWIP_CALLBACK_API 1

/* Packets reach the stack only after WireGuard has authenticated them, so checking their
 * checksums again buys nothing; outgoing checksums are still computed. */
#define CHECKSUM_CHECK_IP 0
#define CHECKSUM_CHECK_UDP 0
#define CHECKSUM_CHECK_TCP 0
#define CHECKSUM_CHECK_ICMP 0
#define LWIP_CHECKSUM_ON_COPY 1

#define LWIP_STATS 0
#define LWIP_PROVIDE_ERRNO 0
#define LWIP_ERRNO_STDINCLUDE 1

/* Initial sequence numbers, ports and the like come from the system's random source. */
#ifdef __cplusplus
extern "C" {
#endif
unsigned int halvaran_lwip_rand(void);
#ifdef __cplusplus
}
#endif
#define LWIP_RAND() ((u32_t)halvaran_lwip_rand())
/* lwIP's own initial sequence numbers are a counter from a fixed start, the same in every
 * run; they come from the same random source instead. */
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) ((u32_t)halvaran_lwip_rand())

#endif
