/* What the board's connections do when the cable comes back. */
#ifndef TCP_LINK_RESUME_H
#define TCP_LINK_RESUME_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sends at once what every connection holds (data and closes queued while
 * the cable was out, a retransmission of what the peer has not
 * acknowledged) and asks every peer to retransmit what it sent into the
 * outage. Without it a connection waits for its retransmission timer,
 * backed off by the outage to seconds, and one whose first send met the
 * pulled cable has no timer running at all and would wait for ever. Called
 * with the stack's core lock held, when the interface's link comes up. */
void tcp_link_resume(void);

#ifdef __cplusplus
}
#endif

#endif
