// tqnetd: the station daemon of one machine of the LAN.
#include <cstdio>
#include <string>

#include "tqnetd/options.h"
#include "tqnetd/station.h"
#include "tqnetd/operator/status_command.h"

int main(int argc, char** argv) {
  // Operator commands are handled before the options are parsed, so they never reach ParseOptions
  // or create a Station.
  if (tq::station::IsOperatorCommand(argc, argv)) return tq::station::RunOperatorCommand(argc, argv);
  tq::station::StationOptions options;
  std::string error;
  // The exit status tells the failures apart: 2 for options that do not parse, 1 for a station
  // that cannot start.
  if (!tq::station::ParseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "tqnetd: %s\nTry 'tqnetd --help'.\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(tq::station::UsageText(), stdout);
    return 0;
  }
  tq::station::Station station(std::move(options));
  if (!station.Start(error)) {
    std::fprintf(stderr, "tqnetd: %s\n", error.c_str());
    return 1;
  }
  station.Run();
  return 0;
}
