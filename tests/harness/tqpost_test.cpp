// The real program under the terminal, once the tree builds it.
#include <string>

#include <gtest/gtest.h>

#include "tests/harness/harness.h"

namespace tq::harness {
namespace {

constexpr char kBanner[] = " << TQ-NET System MAIL Utility TQPOST.EXE Ver 1.00 >>";
// "TQ-NET ドライバーが組み込まれていません。"
constexpr char kNoDriver[] =
    "TQ-NET \x83\x68\x83\x89\x83\x43\x83\x6f\x81\x5b\x82\xaa\x91\x67\x82\xdd\x8d\x9e\x82\xdc\x82\xea\x82\xc4\x82\xa2"
    "\x82\xdc\x82\xb9\x82\xf1\x81\x42";

class TqpostWithoutDriver : public ::testing::TestWithParam<bool> {};

TEST_P(TqpostWithoutDriver, ShowsTheBannerAndTheMissingDriverAndEndsWith255) {
  TQ_SKIP_UNLESS_BUILT("tqpost");
  StationLan lan({.stations = {"PC01"}});  // a station directory; no daemon runs
  auto session = lan.OpenTqpost(0, {}, {"TQNET_DEVICE=" + lan.Root() + "/missing.sock"}, GetParam());
  ASSERT_TRUE(session->WaitForTextAt(4, 1, kNoDriver));
  ASSERT_TRUE(session->WaitForExit());
  EXPECT_EQ(session->ExitCode(), 255) << session->Describe();
  // An empty line, the banner, an empty line, then the message.
  EXPECT_EQ(session->Screen().RowText(1), "") << session->Describe();
  EXPECT_EQ(session->Screen().RowText(2), kBanner) << session->Describe();
  EXPECT_EQ(session->Screen().RowText(3), "") << session->Describe();
}

INSTANTIATE_TEST_SUITE_P(Locales, TqpostWithoutDriver, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Utf8" : "C"); });

}  // namespace
}  // namespace tq::harness
