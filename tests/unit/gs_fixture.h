#pragma once
// Fixture of the ground relay's unit tests.

#include "relay_fixture.h"

using GsTest = RelayTest;

#include "app_link.h"

// The application's end of the loopback link: the test holds port 9000, and
// the relay's socket has a local port the test can send to.
class GsAppTest : public GsTest {
protected:
    void SetUp() override
    {
        GsTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_EQ(usb_sock_open(), 0);
        if (local_port(usb_sock) == 0) {
            struct sockaddr_in any = inet_address("127.0.0.1", 0);
            ASSERT_EQ(::bind(usb_sock.load(), reinterpret_cast<struct sockaddr *>(&any), sizeof(any)),
                      0);
        }
        app = udp_bound("127.0.0.1", APP_PORT);
        ASSERT_GE(app, 0);
    }

    void TearDown() override
    {
        if (app >= 0)
            close(app);
        GsTest::TearDown();
    }

    // Sends one datagram to the relay as the application and lets the relay drain its socket.
    void deliver(const bytes &datagram)
    {
        struct sockaddr_in relay = inet_address("127.0.0.1", local_port(usb_sock));
        ASSERT_EQ(sendto(app, datagram.data(), datagram.size(), 0,
                         reinterpret_cast<struct sockaddr *>(&relay), sizeof(relay)),
                  static_cast<ssize_t>(datagram.size()));
        struct pollfd p = {usb_sock.load(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1);
        read_data_from_usb();
    }

    // The frame that the next type-0 message to the application carries, or nothing.
    std::optional<bytes> next_app_frame(int timeout_ms = 1000)
    {
        std::optional<bytes> msg = recv_datagram(app, timeout_ms);
        uint16_t len = 0;
        if (!msg || msg->size() < ZRCG_HEAD_LEN || zrcg_parse_head(msg->data(), &len) != 0 ||
            len != msg->size() || (*msg)[3] != 0)
            return std::nullopt;
        return bytes(msg->begin() + ZRCG_HEAD_LEN, msg->end());
    }

    int app = -1;
};
