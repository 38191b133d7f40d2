/* Connections resumed when the cable comes back. */
#include "tcp_link_resume.h"

#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

void tcp_link_resume(void)
{
    for (struct tcp_pcb *pcb = tcp_active_pcbs; pcb != NULL; pcb = pcb->next) {
        if (pcb->unacked != NULL) {
            /* Queues the unacknowledged segments again and sends them. */
            tcp_rexmit_rto(pcb);
        } else {
            /* An acknowledgement tells the peer the board is back; it goes
             * out with any data or close that is waiting. */
            tcp_ack_now(pcb);
            (void)tcp_output(pcb);
        }
    }
}
