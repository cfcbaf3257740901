// The link model: transfers take their time on a full-speed link, and the world records the
// ideal time of what it served.
#include "usbk_host.h"

using namespace usbsimtest;

namespace {

class Link : public WorldTest {};

}  // namespace

TEST_F(Link, IdealTimeIsLatencyPlusBytesAtTheRate)
{
    ASSERT_EQ(KW_OK, kw_plug_port(1));
    const std::string id = PortId(1);
    ASSERT_EQ(KW_OK, kw_set_link(id.c_str(), KW_FULL_SPEED_RATE, KW_FULL_SPEED_LATENCY_US));
    Host h(id);
    ASSERT_TRUE(h.ok());
    std::vector<uint8_t> image = Pattern(4096, 1);
    uint64_t t0 = kw_now_us();
    ASSERT_TRUE(Download(h, image));  // begin, 2 blocks, end: 4 packets and 4 statuses
    uint64_t elapsed = kw_now_us() - t0;
    KW_LINK_STATS s;
    ASSERT_EQ(KW_OK, kw_link_stats(id.c_str(), &s));
    EXPECT_EQ(8u, s.transfers);
    EXPECT_EQ(24u + 2 * (24 + 2048) + 16, s.bytes_out);
    EXPECT_EQ(40u, s.bytes_in);
    uint64_t ideal = 8 * 1000 + (s.bytes_out + s.bytes_in);  // 1 byte a microsecond
    EXPECT_NEAR((double)ideal, (double)s.ideal_us, 2.0);
    EXPECT_GE(elapsed, s.ideal_us);  // never faster than the link

    KW_LINK_STATS all;
    kw_link_stats(nullptr, &all);
    EXPECT_EQ(s.bytes_out, all.bytes_out);
    kw_link_stats_reset(id.c_str());
    kw_link_stats(id.c_str(), &s);
    EXPECT_EQ(0u, s.transfers);
}

TEST_F(Link, InstantLinkServesWithoutIdealTime)
{
    ASSERT_EQ(KW_OK, kw_plug_port(1));
    Host h(PortId(1));
    ASSERT_TRUE(Download(h, Pattern(100, 2)));
    KW_LINK_STATS s;
    kw_link_stats(PortId(1).c_str(), &s);
    EXPECT_EQ(6u, s.transfers);
    EXPECT_EQ(0u, s.ideal_us);
}
