// A guest network driver on the booted console: the card's PHY comes up through the kernel, a frame
// leaves through the transmit ring and the LAN back end on 127.0.0.1, the test's peer echoes it, and
// it arrives through the receive ring, each with its interrupt on line 4.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

#include "tests/native/kernel/guest_console.h"

static int udp_loopback(uint16_t *port)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (struct sockaddr *)&a, sizeof a);
    socklen_t l = sizeof a;
    getsockname(s, (struct sockaddr *)&a, &l);
    *port = ntohs(a.sin_port);
    return s;
}

TEST(NvnetGuest, AFrameGoesOutAndItsEchoComesBackThroughTheRings)
{
    uint16_t peer_port, lan_port;
    int peer = udp_loopback(&peer_port);
    int spare = udp_loopback(&lan_port);   // a free port for the console, released just before the boot
    close(spare);
    std::thread echo([peer] {
        struct pollfd p = {peer, POLLIN, 0};
        while (poll(&p, 1, 20000) == 1) {
            uint8_t f[2048];
            struct sockaddr_in from = {};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(peer, f, sizeof f, 0, (struct sockaddr *)&from, &fl);
            if (n < 14 || (f[12] == 0x88 && f[13] == 0xB5))
                continue;   // hellos
            memcpy(f, f + 6, 6);
            memcpy(f + 6, "\x00\x50\xF2\x99\x99\x99", 6);
            sendto(peer, f, (size_t)n, 0, (struct sockaddr *)&from, fl);
            return;
        }
    });
    GuestConsole run = guest_console(OMBRIX_GUEST_NVNET_ISO, false,
                                     {"net=lan", "lanport=" + std::to_string(lan_port), "lanbind=127.0.0.1",
                                      "lanbcast=127.0.0.1", "lanpeers=127.0.0.1:" + std::to_string(peer_port),
                                      "dns=127.0.0.1", "kai=127.0.0.1"});
    shutdown(peer, SHUT_RDWR);
    echo.join();
    close(peer);
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "nvnet: link state 11",
                             "nvnet: PHY status 0004 then 0024, link interrupts 1",
                             "nvnet: sent 1 (descriptor flags 0001), received 1: 60 bytes, flags 0011, to 45:54 "
                             "from 99:99, payload echoed",
                             "guest: main returned 0",
                         }))
        << run.err;
}
