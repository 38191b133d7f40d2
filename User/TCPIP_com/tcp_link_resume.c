/* Connections resumed when the cable comes back. */
#include "tcp_link_resume.h"

#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"

/* After the plug the board first has to find the gateway's hardware address
 * again (the interface went down with the cable), and holds only three
 * frames for it meanwhile: the acknowledgements wait until it is known. */
#define TCP_RESUME_ACK_DELAY_MS 50U

/* The peer may hold data of its own that met the pulled cable (a request),
 * and would wait for its retransmission timer, backed off to seconds. Three
 * duplicate acknowledgements are a peer's signal to retransmit at once (fast
 * retransmit). Runs as the stack's timeout, core lock held. */
static void ask_peers_to_retransmit(void *arg)
{
    (void)arg;
    for (struct tcp_pcb *pcb = tcp_active_pcbs; pcb != NULL; pcb = pcb->next) {
        for (int i = 0; i < 3; i++)
            (void)tcp_send_empty_ack(pcb);
    }
}

void tcp_link_resume(void)
{
    for (struct tcp_pcb *pcb = tcp_active_pcbs; pcb != NULL; pcb = pcb->next) {
        /* What the board holds: queued during the outage, or sent into it
         * and not acknowledged. */
        if (pcb->unacked != NULL)
            tcp_rexmit_rto(pcb);
        else
            (void)tcp_output(pcb);
    }
    sys_untimeout(ask_peers_to_retransmit, NULL);
    sys_timeout(TCP_RESUME_ACK_DELAY_MS, ask_peers_to_retransmit, NULL);
}
