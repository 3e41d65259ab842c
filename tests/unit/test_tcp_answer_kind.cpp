// How a TCP probe's queued ICMP error is taken: never as the target's answer.
#include "tracing/tcp_network.h"

#include <gtest/gtest.h>

namespace {

using tracing::AnswerKind;

TEST(TcpAnswerKind, ARoutersOrFirewallsIcmpIsNeverTheTargetsAnswer)
{
    struct Case {
        bool ipv6;
        uint8_t type;
        uint8_t code;
        std::optional<AnswerKind> kind;
    } cases[] = {
        {false, 11, 0, AnswerKind::TimeExceeded},
        {false, 11, 1, std::nullopt},  // reassembly time exceeded: no hop answered
        {false, 3, 3, AnswerKind::Unreachable},   // port unreachable: REJECT's default, not a RST
        {false, 3, 13, AnswerKind::Unreachable},  // administratively prohibited
        {false, 3, 1, AnswerKind::Unreachable},
        {false, 0, 0, std::nullopt},
        {false, 12, 0, std::nullopt},
        {true, 3, 0, AnswerKind::TimeExceeded},
        {true, 1, 4, AnswerKind::Unreachable},  // port unreachable
        {true, 1, 1, AnswerKind::Unreachable},
        {true, 11, 0, std::nullopt},  // IPv4's time exceeded number means nothing to ICMPv6
        {true, 129, 0, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tracing::TcpAnswerKind(c.ipv6, c.type, c.code), c.kind)
            << (c.ipv6 ? "v6 " : "v4 ") << int(c.type) << "/" << int(c.code);
}

}  // namespace
