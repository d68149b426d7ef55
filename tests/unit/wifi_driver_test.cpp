#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wifi_driver.h"

namespace {

// This machine has no radio "wifi0": every request is refused, whether the
// socket is usable or not, and nothing is reported as read.
TEST(WifiDriver, RequestsWithoutTheRadioFail)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    const int sockets[] = {sock, -1};
    const uint8_t frame[] = {0xFE, 0x42, 0x02, 0x00, 0x00, 0x01, 0x02, 0x02, 0x03};
    for (int s : sockets) {
        SCOPED_TRACE(s);
        EXPECT_LT(wifi_cfpoll_send(s, frame, sizeof(frame)), 0);
        uint32_t value = 0xA5A5A5A5;
        EXPECT_EQ(wifi_get_param(s, ATH_PARAM_CFP_SEND_LPR, &value), -1);
        EXPECT_EQ(value, 0xA5A5A5A5u);
    }
    close(sock);
}

}  // namespace
