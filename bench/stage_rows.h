// A block's microseconds stage by stage (tq_bench --stages): a build with
// TQ_STAGE_STAMPS has the program and both daemons add the monotonic clock
// at each point of a block's path to one shared file; a few sealed 4 MiB
// uploads give each stage's share.
#ifndef TQ_BENCH_STAGE_ROWS_H_
#define TQ_BENCH_STAGE_ROWS_H_

#include <string>

#include "bench/bench_station.h"
#include "platform/stage_stamps.h"

namespace tq::bench {

// The shared file of the stamps, mapped; the daemons find it through
// TQ_STAGE_FILE.
stages::StageFile* MapStageFile(const std::string& path);

// Uploads `large_file` (4 MiB) from this process through station a to b a
// few times and prints the stages; 2 when the build has no stamps.
int PrintStageRows(const Station& a, const Station& b, const std::string& large_file, stages::StageFile& file);

}  // namespace tq::bench

#endif  // TQ_BENCH_STAGE_ROWS_H_
