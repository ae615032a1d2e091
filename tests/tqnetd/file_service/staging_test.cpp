// Staging file names: the upload's key comes back, no mail search matches.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/tqnetd/file_service/file_service_fixture.h"
#include "tqnetd/file_service/request_name.h"
#include "tqnetd/file_service/staging.h"

namespace tq::station {
namespace {

// Builds staging file names from a station and a mail name, parses them back to the same pair, and
// checks that mail searches pass over them.
TEST(StagingNameTest, KeyComesBackAndNoMailSearchMatchesIt) {
  // The keys include an empty station and one with bytes outside ASCII and a dash, which must
  // survive the round trip unchanged.
  const std::pair<std::string, std::string> keys[] = {
      {"PC01", "MLBOXFIL.00a"}, {"", "MLBOXFIL.FFF"}, {std::string("\x83\x81-x", 4), "mlboxfil.1"}};
  for (const auto& [station, name] : keys) {
    const std::string file_name = StagingFileName(station, name);
    std::string parsed_station, parsed_name;
    ASSERT_TRUE(ParseStagingFileName(file_name, parsed_station, parsed_name)) << file_name;
    EXPECT_EQ(parsed_station, station);
    EXPECT_EQ(parsed_name, name);
    EXPECT_FALSE(MatchesMailPattern(file_name));
    EXPECT_FALSE(StartsWithMailPrefix(file_name));
  }
  std::string station, name;
  EXPECT_FALSE(ParseStagingFileName("MLBOXFIL.000", station, name));
  // The prefix alone is not enough; the rest must parse as a key as well.
  EXPECT_FALSE(ParseStagingFileName(".tqstage-zz", station, name));
}

}  // namespace
}  // namespace tq::station
