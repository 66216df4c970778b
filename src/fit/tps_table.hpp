#pragma once
#include <map>
#include <mutex>
#include <string>

#include "app/settings.hpp"

namespace sx {

// The measured-speed table, process-wide: model path to [measured, estimated]
// tokens per second. Seeded from the tps_records setting at start-up, replaced
// by record_tps, emptied when the manual GPU changes.
struct TpsTable {
  std::mutex mu;
  std::map<std::string, TpsRecord> records;
};

TpsTable& tps_table();

}  // namespace sx
